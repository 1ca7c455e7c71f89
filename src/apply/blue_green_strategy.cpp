// The blue-green strategy: the new version starts beside the old one on every cloudlet, and the
// old one is retired only once every instance of the new version is healthy.
//   1. create the new app (when its action is "CREATE");
//   2. create every new instance, five at once;
//   3. wait until all of them, and every instance of the file's version the planner found not
//      Ready, are healthy;
//   4. retire the old versions' instances on the document's cloudlets, five at once;
//   5. retire each old app that no longer has an instance, at once (a refusal while its instances
//      are still being terminated is retried).
// A failure or an interrupt before phase 4 is undone and leaves the old version untouched. A
// failure in phases 4-5 leaves the new, healthy version serving and reports what of the old one
// remains; a later run retires the rest. It needs a new appVersion: a change of the app or of an
// instance under the same version is refused before anything changes. Log lines start with
// "[BlueGreenStrategy] ".
#include <algorithm>

#include <fmt/format.h>

#include "apply/registry.hpp"
#include "apply/step_parts.hpp"
#include "base/bounded_work.hpp"
#include "base/format.hpp"

namespace ulvane::apply {
namespace {

constexpr std::string_view kName = "blue-green";
constexpr std::string_view kBeforeRetirement = "Deployment failed before the old version was touched: ";

std::vector<Step> blueGreenSteps(const DeploymentPlan& plan, const StepSettings& /*s*/) {
  std::vector<Step> steps;
  for (const std::string& region : AppRegionsOf(plan, {ActionType::Create})) {
    const AppAction& action = plan.AppActionIn(region);
    Step app;
    app.Kind = StepKind::CreateApp;
    app.Phase = 1;
    app.Region = region;
    if (action.Desired)
      app.Announce =
          fmt::format("Creating application {} version {}", action.Desired->Name, action.Desired->Version);
    if (!region.empty()) app.Announce += fmt::format(" in region {}", region);
    app.FailedLine = kBeforeRetirement;
    steps.push_back(std::move(app));
  }
  std::vector<std::size_t> all;
  for (std::size_t i = 0; i < plan.InstanceActions.size(); ++i) all.push_back(i);
  const std::vector<std::size_t> created = PositionsOf(plan, {ActionType::Create});
  Step creation = InstanceStep(StepKind::CreateInstances, 2, PlanTargets(created));
  creation.Announce = fmt::format("Phase 2: Creating {} new instances", created.size());
  creation.FailedLine = kBeforeRetirement;
  steps.push_back(std::move(creation));
  const std::vector<std::size_t> ready = MustBeReady(plan, all);
  Step wait = InstanceStep(StepKind::WaitHealthy, 3, PlanTargets(ready));
  wait.Announce = fmt::format("Phase 3: Waiting for {} new instances to be Ready", ready.size());
  wait.FailedLine = kBeforeRetirement;
  steps.push_back(std::move(wait));

  const std::vector<StepTarget> old = OldTargets(plan);
  Step retire = InstanceStep(StepKind::RetireInstances, 4, old);
  retire.Announce = fmt::format("Phase 4: Retiring {} instances of the old version(s)", old.size());
  retire.Keeps = true;
  steps.push_back(std::move(retire));
  Step apps = LogStep(5, "Phase 5: Retiring old applications");
  apps.Keeps = true;
  steps.push_back(std::move(apps));
  AddAppRetirements(plan, 5, steps, /*keeps=*/true);
  return steps;
}

std::optional<Error> blueGreenRefusal(const DeploymentPlan& plan) {
  if (auto refusal = RefuseSameVersionAppChange(plan, kName)) return refusal;
  for (const InstanceAction& a : plan.InstanceActions) {
    if (a.Type != ActionType::Update) continue;
    return Errorf(
        "instance {} on {}:{} has changed ({}) but keeps its version: the blue-green strategy needs a new "
        "appVersion to start beside the running one; raise appVersion in the file, or choose "
        "deploymentStrategy: rolling or recreate",
        a.InstanceName, a.Target.CloudletOrg, a.Target.CloudletName, FormatList(a.Changes));
  }
  return std::nullopt;
}

}  // namespace

// What blue-green and rolling will do, in the words of the plan's warnings block.
std::vector<std::string> SideBySideWarnings(const DeploymentPlan& plan, const std::vector<Step>& steps,
                                            const StepSettings& s, bool rolling) {
  if (steps.empty()) return {};
  std::size_t creates = 0;
  std::size_t waits = 0;
  std::size_t retiredInstances = 0;
  std::size_t retiredApps = 0;
  std::size_t deletions = 0;
  for (const ExecutionStep& e : Flatten(steps)) {
    if (e.Wait) ++waits;
    if (e.Type == ActionType::Create && e.InstanceIndex) ++creates;
    if (e.Type != ActionType::Delete) continue;
    if (e.OldVersion) {
      e.OldInstance ? ++retiredInstances : ++retiredApps;
    } else if (e.InstanceIndex) {
      ++deletions;
    }
  }
  std::vector<std::string> versions;
  for (const OtherVersion& v : plan.Lineage.Versions) {
    // A version may stand in several regions: named once.
    if ((!v.Instances.empty() || v.InstancesElsewhere == 0) &&
        std::ranges::find(versions, v.App.Key.Version) == versions.end())
      versions.push_back(v.App.Key.Version);
  }
  const std::string old = versions.empty() ? "" : fmt::format(" of version {}", fmt::join(versions, ", "));
  const Duration timeout = s.Config.HealthCheckTimeout;
  if (!rolling) {
    return {fmt::format(
        "Blue-green strategy: {} new instance(s) start beside the running ones and must all be Ready (health "
        "check up to {}) before {} old instance(s){} and {} old app(s) are retired; a failure before that "
        "removes what this run created",
        creates, FormatDuration(timeout), retiredInstances, old, retiredApps)};
  }
  const int batch = std::clamp(s.Config.BatchSize, 1, static_cast<int>(kMaxInFlight));
  std::string what = fmt::format("Rolling strategy: {} cloudlet(s) at a time, in file order", batch);
  if (deletions > 0)
    what += fmt::format("; {} instance(s) of this version are deleted and re-created one batch at a time",
                        deletions);
  what += fmt::format("; {} new instance(s) must be Ready (health check up to {} each batch)", waits,
                      FormatDuration(timeout));
  if (retiredInstances + retiredApps > 0)
    what += fmt::format(" before {} old instance(s){} on their cloudlet are retired, then {} old app(s)",
                        retiredInstances, old, retiredApps);
  return {std::move(what)};
}

StrategyEntry BlueGreenEntry() {
  return StrategyEntry{
      .Name = kName,
      .LogPrefix = "[BlueGreenStrategy] ",
      .RetiresOtherVersions = true,
      .ReplacesPlanEstimate = true,
      .Steps = blueGreenSteps,
      .Refusal = blueGreenRefusal,
      .Warnings = [](const DeploymentPlan& plan, const std::vector<Step>& steps, const StepSettings& s,
                     std::string_view) { return SideBySideWarnings(plan, steps, s, false); },
      .Estimate = EstimateFromSteps};
}

}  // namespace ulvane::apply
