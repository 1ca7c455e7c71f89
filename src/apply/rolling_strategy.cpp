// The rolling strategy: one batch of cloudlets at a time (BatchSize, 1 to 5; one by default), in
// document order, so every other cloudlet keeps serving while a batch changes.
//   - A new appVersion: create the new app; for each batch create the new instances, wait until
//     they (and any instance of the new version found not Ready) are healthy, then retire the old
//     versions' instances there (read back first with the profile's BackupBeforeDelete); at the
//     end retire each old app that has no instance left. A failure at batch k undoes the whole
//     run: the old instances come back (and are Ready) before the new ones beside them go.
//   - The same version, only instance changes (flavor, new cloudlets): for each changed cloudlet
//     (backed up first with the profile's BackupBeforeDelete) delete, pause, create, wait until
//     healthy. A failure restores that batch and stops; earlier cloudlets keep their instance.
//   - The same version with a change of the app: refused before anything changes.
// A batch's retirement runs alongside the next batch's creation and health wait (the old
// instances there go only after the new ones beside them are Ready, and the next retirement waits
// for it); with backups, the old instances are read ahead, up to kMaxInFlight at a time, while the
// batches that retire them are still starting.
// Log lines start with "[RollingStrategy] ".
#include <algorithm>

#include <fmt/format.h>

#include "apply/registry.hpp"
#include "apply/step_parts.hpp"
#include "base/bounded_work.hpp"

namespace ulvane::apply {
namespace {

constexpr std::string_view kName = "rolling";

// The plan positions each batch changes, in document order.
std::vector<std::vector<std::size_t>> batches(const DeploymentPlan& plan, const StepSettings& s) {
  const auto size =
      static_cast<std::size_t>(std::clamp(s.Config.BatchSize, 1, static_cast<int>(kMaxInFlight)));
  std::vector<std::vector<std::size_t>> out;
  std::vector<std::size_t> current;
  for (std::size_t i = 0; i < plan.InstanceActions.size(); ++i) {
    const bool changes = plan.InstanceActions[i].Type != ActionType::None || !OldTargetsOn(plan, i).empty() ||
                         !MustBeReady(plan, {i}).empty();
    if (!changes) continue;
    current.push_back(i);
    if (current.size() == size) out.push_back(std::exchange(current, {}));
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// The old versions' instances on a batch's cloudlets.
std::vector<StepTarget> oldOn(const DeploymentPlan& plan, const std::vector<std::size_t>& batch) {
  std::vector<StepTarget> old;
  for (std::size_t i : batch) {
    for (const StepTarget& t : OldTargetsOn(plan, i)) old.push_back(t);
  }
  return old;
}

std::vector<Step> rollingSteps(const DeploymentPlan& plan, const StepSettings& s) {
  std::vector<Step> steps;
  const std::vector<std::string> creations = AppRegionsOf(plan, {ActionType::Create});
  const bool newVersion = std::ranges::any_of(
      plan.AppActions(), [](const AppAction* a) { return a->Type == ActionType::Create; });
  for (const std::string& region : creations) {
    Step app;
    app.Kind = StepKind::CreateApp;
    app.Phase = 1;
    app.Region = region;
    steps.push_back(std::move(app));
  }
  const std::vector<std::vector<std::size_t>> all = batches(plan, s);
  // Overlapping needs more than one operation in flight.
  const bool overlap = s.Config.ParallelOperations;
  std::size_t readThrough = 0;  // the batches whose old instances are read ahead
  int phase = 1;
  for (std::size_t b = 0; b < all.size(); ++b) {
    const std::vector<std::size_t>& batch = all[b];
    ++phase;
    const std::size_t first = steps.size();
    Step heading =
        LogStep(phase, fmt::format("Batch {}/{}: {} cloudlet(s)", b + 1, all.size(), batch.size()));
    // A new version undoes the whole run (every cloudlet gets its old instance back); an update of
    // the same version only this batch, for the earlier ones are healthy and serving.
    heading.Checkpoint = !newVersion;
    steps.push_back(std::move(heading));
    if (overlap && s.Profile.BackupBeforeDelete && b >= readThrough) {
      // This batch's old instances and the next batches', while they fit in one round of reads.
      std::vector<StepTarget> ahead = oldOn(plan, batch);
      readThrough = b + 1;
      while (readThrough < all.size()) {
        const std::vector<StepTarget> next = oldOn(plan, all[readThrough]);
        if (ahead.size() + next.size() > kMaxInFlight) break;
        ahead.insert(ahead.end(), next.begin(), next.end());
        ++readThrough;
      }
      if (!ahead.empty()) steps.push_back(InstanceStep(StepKind::ReadAhead, phase, std::move(ahead)));
    }
    const std::vector<StepTarget> updates = PlanTargets(PositionsOf(plan, {ActionType::Update}, batch));
    if (!updates.empty()) {
      if (s.Profile.BackupBeforeDelete)
        steps.push_back(InstanceStep(StepKind::BackupInstances, phase, updates));
      steps.push_back(InstanceStep(StepKind::DeleteInstances, phase, updates));
      if (s.Profile.PauseAfterInstanceDeletion)
        steps.push_back(PauseStep(phase, *s.Profile.PauseAfterInstanceDeletion));
    }
    const std::vector<std::size_t> created =
        PositionsOf(plan, {ActionType::Create, ActionType::Update}, batch);
    if (!created.empty())
      steps.push_back(InstanceStep(StepKind::CreateInstances, phase, PlanTargets(created)));
    const std::vector<std::size_t> ready = MustBeReady(plan, batch);
    if (!ready.empty()) steps.push_back(InstanceStep(StepKind::WaitHealthy, phase, PlanTargets(ready)));
    const std::vector<StepTarget> old = oldOn(plan, batch);
    if (!old.empty()) {
      if (s.Profile.BackupBeforeDelete) {
        Step backup = InstanceStep(StepKind::BackupInstances, phase, old);
        backup.Joins = true;  // what was read ahead
        steps.push_back(std::move(backup));
      }
      Step retire = InstanceStep(StepKind::RetireInstances, phase, old);
      retire.Joins = true;  // one batch's retirement at a time
      // The last one has nothing to overlap but the old app, which needs it done.
      retire.Alongside = overlap && b + 1 < all.size();
      steps.push_back(std::move(retire));
    }
    for (std::size_t k = first; k < steps.size(); ++k)
      steps[k].FailedLine = fmt::format("Batch {} failed: ", b + 1);
  }
  // Every cloudlet runs the new version by now: a failure to retire an app leaves it serving.
  AddAppRetirements(plan, phase + 1, steps, /*keeps=*/true);
  return steps;
}

std::optional<Error> rollingRefusal(const DeploymentPlan& plan) {
  return RefuseSameVersionAppChange(plan, kName);
}

}  // namespace

StrategyEntry RollingEntry() {
  return StrategyEntry{
      .Name = kName,
      .LogPrefix = "[RollingStrategy] ",
      .RetiresOtherVersions = true,
      .ReplacesPlanEstimate = true,
      .Steps = rollingSteps,
      .Refusal = rollingRefusal,
      .Warnings = [](const DeploymentPlan& plan, const std::vector<Step>& steps, const StepSettings& s,
                     std::string_view) { return SideBySideWarnings(plan, steps, s, true); },
      .Estimate = EstimateFromSteps};
}

}  // namespace ulvane::apply
