#include "apply/recreate_strategy.hpp"

#include <algorithm>
#include <utility>

#include "apply/health.hpp"
#include "base/format.hpp"

namespace ulvane::apply {
namespace {

using std::chrono::seconds;

// The action lists of phases 1 and 4, each action with its position in the plan.
struct IndexedList {
  std::vector<InstanceAction> actions;
  std::vector<std::size_t> planIndex;
};

// Records a phase's outcomes: every success in list order, and the first failure in list order,
// which ends the phase. Successes after a failure are recorded as well, and so is every failed
// creation whose outcome is unknown (UnknownOutcomes), so a rollback undoes every creation the
// phase made.
std::optional<ActionResult> recordOutcomes(std::vector<ActionResult>& results, const IndexedList& list,
                                           ExecutionResult& out, const auto& onSuccess) {
  std::optional<ActionResult> firstFailure;
  for (std::size_t k = 0; k < results.size(); ++k) {
    ActionResult& r = results[k];
    r.InstanceIndex = list.planIndex[k];
    if (r.Success) {
      onSuccess(r);
      out.CompletedActions.push_back(std::move(r));
      continue;
    }
    if (r.OutcomeUnknown) out.UnknownOutcomes.push_back(r);
    if (!firstFailure) {
      firstFailure = r;
      out.FailedActions.push_back(std::move(r));
    }
  }
  return firstFailure;
}

// The instance actions `steps` takes in `phase`, as `type` with `reason`.
IndexedList instanceList(const DeploymentPlan& plan, const std::vector<ExecutionStep>& steps, int phase,
                         ActionType type, std::string_view reason) {
  IndexedList list;
  for (const ExecutionStep& step : steps) {
    if (step.Phase != phase || step.IsPause() || !step.InstanceIndex) continue;
    InstanceAction a = plan.InstanceActions[*step.InstanceIndex];
    a.Type = type;
    a.Reason = std::string(reason);
    list.actions.push_back(std::move(a));
    list.planIndex.push_back(*step.InstanceIndex);
  }
  return list;
}

bool appStepIn(const std::vector<ExecutionStep>& steps, int phase) {
  return std::ranges::any_of(steps, [phase](const ExecutionStep& s) {
    return s.Phase == phase && !s.IsPause() && !s.InstanceIndex;
  });
}

std::optional<Duration> pauseIn(const std::vector<ExecutionStep>& steps, int phase) {
  for (const ExecutionStep& s : steps) {
    if (s.Phase == phase && s.IsPause()) return s.Pause;
  }
  return std::nullopt;
}

const AppState& desiredApp(const DeploymentPlan& plan) {
  static const AppState kEmpty;
  return plan.AppAction.Desired ? *plan.AppAction.Desired : kEmpty;
}

}  // namespace

Duration RecreateStrategy::EstimateDuration(const DeploymentPlan& plan) const {
  const auto n = static_cast<Duration::rep>(plan.InstanceActions.size());
  const bool parallel = config_.ParallelOperations;
  Duration total{};
  if (n > 0) total += parallel ? Duration(seconds(30)) : n * Duration(seconds(30));
  if (plan.AppAction.Type == ActionType::Update) total += seconds(30);
  if (n > 0) total += parallel ? Duration(seconds(120)) : n * Duration(seconds(120));
  total += config_.HealthCheckTimeout;
  total += config_.MaxRetries * config_.RetryDelay;
  return total;
}

Result<void> RecreateStrategy::Validate(const DeploymentPlan& /*plan*/) const {
  return Ok();
}

std::vector<ExecutionStep> RecreateStrategy::Steps(const DeploymentPlan& plan) const {
  std::vector<ExecutionStep> steps;
  auto add = [&steps](int phase, ActionType type, std::optional<std::size_t> instance, Duration pause) {
    steps.push_back(type == ActionType::None ? PauseStep(phase, pause) : ActionStep(phase, type, instance));
  };
  for (std::size_t i = 0; i < plan.InstanceActions.size(); ++i) {
    const ActionType t = plan.InstanceActions[i].Type;
    // "CREATE" instances do not exist yet.
    if (t == ActionType::Update || t == ActionType::None) add(1, ActionType::Delete, i, {});
  }
  if (!steps.empty() && profile_.PauseAfterInstanceDeletion)
    add(1, ActionType::None, std::nullopt, *profile_.PauseAfterInstanceDeletion);
  if (plan.AppAction.Type == ActionType::Update) add(2, ActionType::Delete, std::nullopt, {});
  if (plan.AppAction.Type != ActionType::None) add(3, ActionType::Create, std::nullopt, {});
  for (std::size_t i = 0; i < plan.InstanceActions.size(); ++i) add(4, ActionType::Create, i, {});
  if (config_.WaitForHealthy) {
    for (std::size_t i = 0; i < plan.InstanceActions.size(); ++i) steps.push_back(WaitStep(5, i));
  }
  return steps;
}

Outcome<ExecutionResult> RecreateStrategy::Execute(const Context& ctx, const DeploymentPlan& plan,
                                                   const config::UlvaneConfig& document,
                                                   const std::string& manifestContent) const {
  const Clock::time_point start = Clock::now();
  logf("Starting recreate deployment strategy for: {}", plan.ConfigName);
  ExecutionResult result;
  result.Plan = &plan;

  auto fail = [&](Error err) {
    result.Error = err;
    result.Duration = Clock::now() - start;
    return Outcome<ExecutionResult>{std::move(result), std::move(err)};
  };

  if (auto r = deleteExistingInstances(ctx, plan, document, result); !r) return fail(r.error());
  if (auto r = deleteExistingApp(ctx, plan, document, result); !r) return fail(r.error());
  if (auto r = createApp(ctx, plan, document, manifestContent, result); !r) return fail(r.error());
  if (auto r = createInstances(ctx, plan, document, result); !r) return fail(r.error());
  if (auto r = healthCheck(ctx, plan); !r) return fail(r.error());

  result.Success = result.FailedActions.empty();
  result.Duration = Clock::now() - start;
  logf("Recreate deployment completed successfully in {}", result.Duration);
  return Outcome<ExecutionResult>{std::move(result), std::nullopt};
}

Result<void> RecreateStrategy::deleteExistingInstances(const Context& ctx, const DeploymentPlan& plan,
                                                       const config::UlvaneConfig& document,
                                                       ExecutionResult& result) const {
  logf("Phase 1: Deleting existing instances");
  const std::vector<ExecutionStep> steps = Steps(plan);
  IndexedList list =
      instanceList(plan, steps, 1, ActionType::Delete, "Recreate strategy: deleting for recreation");
  if (list.actions.empty()) {
    logf("No existing instances to delete");
    return Ok();
  }

  if (profile_.BackupBeforeDelete) {
    logf("Backing up {} existing instances before deletion", list.actions.size());
    for (std::size_t k = 0; k < list.actions.size(); ++k) {
      const InstanceAction& a = list.actions[k];
      const Clock::time_point started = Clock::now();
      Result<InstanceBackup> backup = backupInstanceWithRetry(ctx, a, document);
      if (!backup) {
        // What cannot be restored is not deleted: the phase ends before its first deletion.
        logf("Failed to backup instance {} before deletion: {}", a.InstanceName, backup.error());
        result.FailedActions.push_back(ActionResult{.Type = ActionType::Delete,
                                                    .Target = a.InstanceName,
                                                    .Success = false,
                                                    .Error = backup.error(),
                                                    .Duration = Clock::now() - started,
                                                    .Details = {},
                                                    .InstanceIndex = list.planIndex[k]});
        return Fail(
            Wrapf(backup.error(), "failed to backup instance {} before deletion: {}", a.InstanceName));
      }
      backup->InstanceIndex = list.planIndex[k];
      result.DeletedInstancesBackup.push_back(std::move(*backup));
      logf("Backed up instance: {}", a.InstanceName);
    }
  }

  std::vector<ActionResult> results = executeInstanceActionsWithRetry(ctx, list.actions, "delete", document);
  const std::size_t count = results.size();
  std::optional<ActionResult> failed = recordOutcomes(
      results, list, result, [&](const ActionResult& r) { logf("Deleted instance: {}", r.Target); });
  if (failed) return Fail(Wrapf(*failed->Error, "failed to delete instance {}: {}", failed->Target));
  logf("Phase 1 complete: deleted {} instances", count);

  if (std::optional<Duration> pause = pauseIn(steps, 1)) {
    logf("Waiting {} for namespace termination to complete...", *pause);
    const Activity waiting(config_.Activities, fmt::format("waiting {} for namespace termination", *pause));
    if (auto waited = SleepFor(ctx, *pause); !waited) return waited;
  }
  return Ok();
}

Result<void> RecreateStrategy::deleteExistingApp(const Context& ctx, const DeploymentPlan& plan,
                                                 const config::UlvaneConfig& document,
                                                 ExecutionResult& result) const {
  if (!appStepIn(Steps(plan), 2)) {
    logf("Phase 2: No app deletion needed (new app)");
    return Ok();
  }
  logf("Phase 2: Deleting existing application");
  const AppState& desired = desiredApp(plan);
  ActionResult deletion;
  deletion.Type = ActionType::Delete;
  deletion.Target = desired.Name;
  if (profile_.BackupBeforeDelete) {
    logf("Backing up existing app before deletion");
    Result<AppBackup> backup = backupAppWithRetry(ctx, plan, document);
    if (!backup) {
      logf("Failed to backup app before deletion: {}", backup.error());
      deletion.Error = backup.error();
      result.FailedActions.push_back(std::move(deletion));
      return Fail(Wrap(backup.error(), "failed to backup app before deletion"));
    }
    result.DeletedAppBackup = std::move(*backup);
    logf("Backed up app: {}", desired.Name);
  }

  const Activity activity(
      config_.Activities,
      fmt::format("deleting app {}/{} version {}", desired.Organization, desired.Name, desired.Version));
  sdk::AppKey key{.Organization = desired.Organization, .Name = desired.Name, .Version = desired.Version};
  if (auto r = client_->DeleteApp(ctx, key, desired.Region); !r) {
    deletion.Error = r.error();
    result.FailedActions.push_back(std::move(deletion));
    return Fail(Wrap(r.error(), "failed to delete app"));
  }
  deletion.Success = true;
  deletion.Details = fmt::format("Deleted app {}", desired.Name);
  result.CompletedActions.push_back(std::move(deletion));
  logf("Phase 2 complete: deleted existing application");
  return Ok();
}

Result<void> RecreateStrategy::createApp(const Context& ctx, const DeploymentPlan& plan,
                                         const config::UlvaneConfig& document,
                                         const std::string& manifestContent, ExecutionResult& result) const {
  if (!appStepIn(Steps(plan), 3)) {
    logf("Phase 3: No app creation needed");
    return Ok();
  }
  logf("Phase 3: Creating application");
  AppAction create = plan.AppAction;
  create.Type = ActionType::Create;
  create.Reason = "Recreate strategy: creating app";
  ActionResult r = executeAppActionWithRetry(ctx, create, document, manifestContent);
  if (!r.Success) {
    Error err = Wrap(*r.Error, "failed to create app");
    if (r.OutcomeUnknown) result.UnknownOutcomes.push_back(r);
    result.FailedActions.push_back(std::move(r));
    return Fail(std::move(err));
  }
  result.CompletedActions.push_back(std::move(r));
  logf("Phase 3 complete: app created successfully");
  return Ok();
}

Result<void> RecreateStrategy::createInstances(const Context& ctx, const DeploymentPlan& plan,
                                               const config::UlvaneConfig& document,
                                               ExecutionResult& result) const {
  logf("Phase 4: Creating new instances");
  IndexedList list =
      instanceList(plan, Steps(plan), 4, ActionType::Create, "Recreate strategy: creating new instance");
  if (list.actions.empty()) {
    logf("No instances to create");
    return Ok();
  }
  std::vector<ActionResult> results = executeInstanceActionsWithRetry(ctx, list.actions, "create", document);
  const std::size_t count = results.size();
  std::optional<ActionResult> failed = recordOutcomes(
      results, list, result, [&](const ActionResult& r) { logf("Created instance: {}", r.Target); });
  if (failed) return Fail(Wrapf(*failed->Error, "failed to create instance {}: {}", failed->Target));
  logf("Phase 4 complete: created {} instances", count);
  return Ok();
}

Result<void> RecreateStrategy::healthCheck(const Context& ctx, const DeploymentPlan& plan) const {
  if (plan.InstanceActions.empty()) return Ok();
  logf("Phase 5: Performing health checks");
  if (!config_.WaitForHealthy) {
    logf("Phase 5 complete: health check passed (no wait)");
    return Ok();
  }
  const HealthChecker checker(client_, config_, profile_, logger_);
  const AppState& app = desiredApp(plan);
  std::vector<HealthTarget> targets;
  for (const InstanceAction& a : plan.InstanceActions) {
    targets.push_back(HealthTarget{
        .Key = sdk::AppInstanceKey{.Organization = app.Organization,
                                   .Name = a.InstanceName,
                                   .CloudletKey = {.Organization = a.Target.CloudletOrg,
                                                   .Name = a.Target.CloudletName}},
        .App = sdk::AppKey{.Organization = app.Organization, .Name = app.Name, .Version = app.Version},
        .Region = a.Target.Region});
  }
  if (auto r =
          checker.WaitAllReady(ctx, targets, config_.ParallelOperations ? kMaxParallelInstanceActions : 1);
      !r) {
    logf("Phase 5 failed: {}", r.error());
    return Fail(Wrap(r.error(), "health check failed"));
  }
  logf("Phase 5 complete: {} instances are Ready", plan.InstanceActions.size());
  return Ok();
}

}  // namespace ulvane::apply
