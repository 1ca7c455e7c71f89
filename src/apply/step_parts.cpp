/*
 * Derives target lists, positions, regions, retirement steps, an estimate and warnings from a
 * finished plan, without calling the platform or changing the plan. Targets and positions are
 * indices into InstanceActions and Lineage.Versions, so they mean something only beside the plan
 * they were read from. AddAppRetirements appends to the caller's list, so the steps that retire
 * instances have to be in that list before it is called.
 */
#include "apply/step_parts.hpp"

#include <algorithm>

#include "apply/health.hpp"
#include "base/bounded_work.hpp"
#include "base/format.hpp"

namespace ulvane::apply {

// The result is grouped by version: two versions with two instances and one give (0,0), (0,1),
// (1,0) as Version and OldInstance. Instances on other cloudlets are only a number in the plan, so
// they get no target.
std::vector<StepTarget> OldTargets(const DeploymentPlan& plan) {
  std::vector<StepTarget> out;
  for (std::size_t v = 0; v < plan.Lineage.Versions.size(); ++v) {
    const auto& instances = plan.Lineage.Versions[v].Instances;
    for (std::size_t i = 0; i < instances.size(); ++i)
      out.push_back(StepTarget{.Instance = instances[i].TargetIndex, .Version = v, .OldInstance = i});
  }
  return out;
}

std::vector<StepTarget> OldTargetsOn(const DeploymentPlan& plan, std::size_t instance) {
  std::vector<StepTarget> out;
  for (const StepTarget& t : OldTargets(plan)) {
    // Filtering the full list keeps both indices as they are in the plan; renumbering them here
    // would point a step at another instance.
    if (t.Instance == instance) out.push_back(t);
  }
  return out;
}

std::vector<std::size_t> PositionsOf(const DeploymentPlan& plan, std::initializer_list<ActionType> types,
                                     const std::optional<std::vector<std::size_t>>& among) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < plan.InstanceActions.size(); ++i) {
    // `among` is a filter, not an order: {3, 1} still gives 1 before 3. An empty list selects
    // nothing, while no list at all selects from the whole plan.
    if (among && std::ranges::find(*among, i) == among->end()) continue;
    if (std::ranges::find(types, plan.InstanceActions[i].Type) != types.end()) out.push_back(i);
  }
  return out;
}

std::vector<std::string> AppRegionsOf(const DeploymentPlan& plan, std::initializer_list<ActionType> types) {
  const auto wanted = [&](const AppAction& a) { return std::ranges::find(types, a.Type) != types.end(); };
  // With one region the app step carries "" even when the app's state names its region.
  if (!plan.MultiRegion())
    return wanted(plan.AppAction) ? std::vector<std::string>{""} : std::vector<std::string>{};
  std::vector<std::string> out;
  for (const AppAction* a : plan.AppActions()) {
    const std::string region = DeploymentPlan::RegionOf(*a);
    // A region's app action alone is not enough: without an instance action in that region, it
    // gets no app step.
    const bool held = std::ranges::any_of(plan.InstanceActions,
                                          [&](const InstanceAction& i) { return i.Target.Region == region; });
    if (wanted(*a) && held) out.push_back(region);
  }
  return out;
}

std::vector<std::size_t> MustBeReady(const DeploymentPlan& plan, const std::vector<std::size_t>& among) {
  std::vector<std::size_t> out;
  for (std::size_t i : among) {
    // at() throws for a position outside the plan, so `among` must come from this same plan.
    const InstanceAction& a = plan.InstanceActions.at(i);
    const bool created = a.Type == ActionType::Create || a.Type == ActionType::Update;
    // An instance counts as not Ready only when the platform has it and its state is not Healthy.
    // One that is absent gets in through its creation, and an untouched Healthy one is left out.
    const bool notReady =
        a.Current && a.Current->Exists && ClassifyState(a.Current->State) != Health::Healthy;
    if (created || notReady) out.push_back(i);
  }
  return out;
}

void AddAppRetirements(const DeploymentPlan& plan, int phase, std::vector<Step>& steps, bool keeps) {
  for (std::size_t v = 0; v < plan.Lineage.Versions.size(); ++v) {
    const OtherVersion& version = plan.Lineage.Versions[v];
    Step s;
    // Only the count elsewhere decides. A version with no instances here and none elsewhere still
    // has its app retired.
    if (version.InstancesElsewhere > 0) {
      // Deleting it would break its instances on the cloudlets this file does not name.
      s = LogStep(phase,
                  fmt::format("Keeping application {} version {}: {} of its instances remain on other "
                              "cloudlets",
                              version.App.Key.Name, version.App.Key.Version, version.InstancesElsewhere));
      s.Version = v;  // whose line it is: the waves keep it with that version's region
    } else {
      s.Kind = StepKind::RetireApp;
      s.Phase = phase;
      s.Version = v;
      s.Joins = true;  // its instances' retirements end first
    }
    // Set on both kinds of step, so the log line follows the same failure rule as the retirements
    // around it.
    s.Keeps = keeps;
    steps.push_back(std::move(s));
  }
}

// Stops at the first region whose app is updated, so the message lists that region's changes only;
// nullopt means no objection.
std::optional<Error> RefuseSameVersionAppChange(const DeploymentPlan& plan, std::string_view strategy) {
  for (const AppAction* action : plan.AppActions()) {
    // A Create passes, because the platform does not yet hold an app under that version.
    if (action->Type != ActionType::Update || !action->Desired) continue;
    const AppState& app = *action->Desired;
    const std::string where = plan.MultiRegion() ? fmt::format(" in region {}", app.Region) : "";
    return Errorf(
        "application {} version {}{} has changed ({}) but keeps its version: the platform holds one app per "
        "version, so the {} strategy cannot change it without an outage; raise appVersion in the file to "
        "update without an outage, or choose deploymentStrategy: recreate",
        app.Name, app.Version, where, FormatList(action->Changes), strategy);
  }
  return std::nullopt;
}

// Adds the steps up as if they ran one after another, also those marked Alongside. With the
// default settings, an app creation, one round of instance creations and a health wait give 30 +
// 120 + 300 s, plus 50 s for retries: 500 s.
Duration EstimateFromSteps(const DeploymentPlan& /*plan*/, const std::vector<Step>& steps,
                           const StepSettings& s) {
  using std::chrono::seconds;
  const auto rounds = [](std::size_t n) {
    // Division rounded up: were the bound 5, 11 targets would give (11 + 4) / 5 = 3 rounds, and no
    // targets give 0.
    return static_cast<Duration::rep>((n + kMaxInFlight - 1) / kMaxInFlight);
  };
  Duration total{};
  for (const Step& step : steps) {
    switch (step.Kind) {
      case StepKind::CreateApp:
      case StepKind::DeleteApp:
      case StepKind::RetireApp:
        total += seconds(30);
        break;
      case StepKind::CreateInstances:
        total += rounds(step.Targets.size()) * Duration(seconds(120));
        break;
      case StepKind::DeleteInstances:
      case StepKind::RetireInstances:
        total += rounds(step.Targets.size()) * Duration(seconds(30));
        break;
      case StepKind::WaitHealthy:
        // The whole timeout is counted once per step, however many targets it waits for, and not
        // at all without targets.
        if (!step.Targets.empty()) total += s.Config.HealthCheckTimeout;
        break;
      case StepKind::Pause:
      case StepKind::Hold:
        total += step.Pause;
        break;
      case StepKind::Log:
      case StepKind::BackupApp:
      case StepKind::BackupInstances:
      case StepKind::ReadAhead:
        break;
    }
  }
  // The retry allowance is added once for the run, not per step, so even an empty step list gets
  // it.
  return total + s.Config.MaxRetries * s.Config.RetryDelay;
}

std::vector<std::string> OtherVersionWarnings(const DeploymentPlan& plan, std::string_view file) {
  std::vector<std::string> out;
  const std::string app = plan.AppAction.Desired ? plan.AppAction.Desired->Name : plan.ConfigName;
  for (const OtherVersion& v : plan.Lineage.Versions) {
    // A version that runs only on other cloudlets needs no warning here.
    if (v.Instances.empty()) continue;
    std::vector<std::size_t> targets;
    for (const OtherInstance& i : v.Instances) {
      // Counts cloudlets, not instances: target indices 0, 0 and 2 are reported as 2.
      if (std::ranges::find(targets, i.TargetIndex) == targets.end()) targets.push_back(i.TargetIndex);
    }
    const std::string where = plan.MultiRegion() ? fmt::format(" in region {}", v.Region) : "";
    out.push_back(
        fmt::format("version {} of {} stays running on {} of this file's cloudlets{}; blue-green or rolling "
                    "retire it, or "
                    "remove it with `ulvane delete -f {} --app-version {}`",
                    v.App.Key.Version, app, targets.size(), where, file, v.App.Key.Version));
  }
  return out;
}

}  // namespace ulvane::apply
