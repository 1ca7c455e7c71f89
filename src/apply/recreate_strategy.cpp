// The recreate strategy: deletes the instances that exist (and the app when it changed), then
// creates the app and every instance afresh, in five fixed phases:
//   1. delete the existing instances ("UPDATE"/"NONE" actions), in parallel, after the profile's
//      backups, then the profile's pause;
//   2. delete the app when its action is "UPDATE" (once, no retry), after its backup;
//   3. create the app when its action is not "NONE";
//   4. create every instance, in parallel;
//   5. health check (logs only; with WaitForHealthy every instance must become Ready).
// A failure is undone by the resource manager. Every log line starts with "[RecreateStrategy] ".
#include <fmt/format.h>

#include "apply/registry.hpp"
#include "apply/step_parts.hpp"

namespace ulvane::apply {
namespace {

using std::chrono::seconds;

std::vector<Step> recreateSteps(const DeploymentPlan& plan, const StepSettings& s) {
  std::vector<Step> steps;
  const EngineProfile& profile = s.Profile;
  // "CREATE" instances do not exist yet.
  const std::vector<StepTarget> existing =
      PlanTargets(PositionsOf(plan, {ActionType::Update, ActionType::None}));
  steps.push_back(LogStep(1, "Phase 1: Deleting existing instances"));
  if (existing.empty()) {
    steps.push_back(LogStep(1, "No existing instances to delete"));
  } else {
    if (profile.BackupBeforeDelete) {
      Step backup = InstanceStep(StepKind::BackupInstances, 1, existing);
      backup.Announce = fmt::format("Backing up {} existing instances before deletion", existing.size());
      backup.EachDone = "Backed up instance: ";
      steps.push_back(std::move(backup));
    }
    Step deletion = InstanceStep(StepKind::DeleteInstances, 1, existing);
    deletion.EachDone = "Deleted instance: ";
    deletion.Done = fmt::format("Phase 1 complete: deleted {} instances", existing.size());
    steps.push_back(std::move(deletion));
    if (profile.PauseAfterInstanceDeletion)
      steps.push_back(PauseStep(1, *profile.PauseAfterInstanceDeletion));
  }

  if (plan.AppAction.Type == ActionType::Update) {
    steps.push_back(LogStep(2, "Phase 2: Deleting existing application"));
    if (profile.BackupBeforeDelete) {
      Step backup;
      backup.Kind = StepKind::BackupApp;
      backup.Phase = 2;
      backup.Announce = "Backing up existing app before deletion";
      backup.EachDone = "Backed up app: ";
      steps.push_back(std::move(backup));
    }
    Step deletion;
    deletion.Kind = StepKind::DeleteApp;
    deletion.Phase = 2;
    deletion.Done = "Phase 2 complete: deleted existing application";
    steps.push_back(std::move(deletion));
  } else {
    steps.push_back(LogStep(2, "Phase 2: No app deletion needed (new app)"));
  }

  if (const std::vector<std::string> regions = AppRegionsOf(plan, {ActionType::Create, ActionType::Update});
      !regions.empty()) {
    steps.push_back(LogStep(3, "Phase 3: Creating application"));
    for (const std::string& region : regions) {
      Step creation;
      creation.Kind = StepKind::CreateApp;
      creation.Phase = 3;
      creation.Region = region;
      creation.Done = region.empty()
                          ? std::string("Phase 3 complete: app created successfully")
                          : fmt::format("Phase 3 complete: app created successfully in region {}", region);
      steps.push_back(std::move(creation));
    }
  } else {
    steps.push_back(LogStep(3, "Phase 3: No app creation needed"));
  }

  std::vector<std::size_t> all;
  for (std::size_t i = 0; i < plan.InstanceActions.size(); ++i) all.push_back(i);
  steps.push_back(LogStep(4, "Phase 4: Creating new instances"));
  if (all.empty()) {
    steps.push_back(LogStep(4, "No instances to create"));
    return steps;
  }
  Step creation = InstanceStep(StepKind::CreateInstances, 4, PlanTargets(all));
  creation.EachDone = "Created instance: ";
  creation.Done = fmt::format("Phase 4 complete: created {} instances", all.size());
  steps.push_back(std::move(creation));

  steps.push_back(LogStep(5, "Phase 5: Performing health checks"));
  if (!s.Config.WaitForHealthy) {
    steps.push_back(LogStep(5, "Phase 5 complete: health check passed (no wait)"));
    return steps;
  }
  Step wait = InstanceStep(StepKind::WaitHealthy, 5, PlanTargets(all));
  wait.Done = fmt::format("Phase 5 complete: {} instances are Ready", all.size());
  wait.FailedLine = "Phase 5 failed: ";
  steps.push_back(std::move(wait));
  return steps;
}

// Delete term (30 s in parallel, else 30 s per instance action; 0 without instance actions),
// 30 s when the app action is "UPDATE", create term (120 s, or 120 s per instance action),
// HealthCheckTimeout, MaxRetries × RetryDelay.
Duration recreateEstimate(const DeploymentPlan& plan, const std::vector<Step>& /*steps*/,
                          const StepSettings& s) {
  const auto n = static_cast<Duration::rep>(plan.InstanceActions.size());
  const bool parallel = s.Config.ParallelOperations;
  Duration total{};
  if (n > 0) total += parallel ? Duration(seconds(30)) : n * Duration(seconds(30));
  if (plan.AppAction.Type == ActionType::Update) total += seconds(30);
  if (n > 0) total += parallel ? Duration(seconds(120)) : n * Duration(seconds(120));
  total += s.Config.HealthCheckTimeout;
  total += s.Config.MaxRetries * s.Config.RetryDelay;
  return total;
}

// What the plan's own counts do not say: unchanged instances are deleted too, the app is deleted
// and re-created, and without backups nothing deleted comes back.
std::vector<std::string> recreateWarnings(const DeploymentPlan& plan, const std::vector<Step>& steps,
                                          const StepSettings& s, std::string_view file) {
  std::vector<std::string> out = OtherVersionWarnings(plan, file);
  std::size_t recreated = 0;
  std::size_t unchanged = 0;
  bool appRecreated = false;
  for (const ExecutionStep& step : Flatten(steps)) {
    if (step.Type != ActionType::Delete) continue;
    if (!step.InstanceIndex) {
      appRecreated = true;
      continue;
    }
    ++recreated;
    if (plan.InstanceActions[*step.InstanceIndex].Type == ActionType::None) ++unchanged;
  }
  if (recreated > 0) {
    const std::string without = unchanged > 0 ? fmt::format(" ({} of them without changes)", unchanged) : "";
    out.push_back(fmt::format(
        "Recreate strategy: {} instance(s) will be deleted and re-created{}; each cloudlet is without the "
        "app in between",
        recreated, without));
  }
  if (appRecreated) {
    const std::string app = plan.AppAction.Desired ? plan.AppAction.Desired->Name : plan.ConfigName;
    out.push_back(fmt::format("Recreate strategy: application '{}' will be deleted and re-created", app));
  }
  // Without backups a rollback can only undo creations: what the run deletes stays deleted.
  if (!s.Profile.RestoreOnRollback && (recreated > 0 || appRecreated)) {
    const std::string what = recreated > 0 && appRecreated
                                 ? fmt::format("the {} instance(s) and the application", recreated)
                             : recreated > 0 ? fmt::format("the {} instance(s)", recreated)
                                             : std::string("the application");
    out.push_back(fmt::format(
        "Rollback cannot put back {} this run deletes ({}): should the run fail, they stay deleted", what,
        s.Profile.NoRestoreReason));
  }
  return out;
}

}  // namespace

StrategyEntry RecreateEntry() {
  return StrategyEntry{.Name = "recreate",
                       .LogPrefix = "[RecreateStrategy] ",
                       .RetiresOtherVersions = false,
                       .ReplacesPlanEstimate = false,
                       .Steps = recreateSteps,
                       .Refusal = [](const DeploymentPlan&) { return std::optional<Error>(); },
                       .Warnings = recreateWarnings,
                       .Estimate = recreateEstimate};
}

}  // namespace ulvane::apply
