/*
 * Runs a deployment plan through a strategy and undoes the work when the run fails.
 * ApplyDeployment checks the plan and client, builds and validates the strategy, executes it, and
 * on an error hands the strategy's own result to RollbackDeployment. That result is the only link
 * between the two: its completed actions say what to delete, its backups say what to re-create,
 * and its plan pointer supplies the keys. The plan must therefore stay alive as long as the result
 * is used. Rollback first deletes creations in reverse order, then restores the app before its
 * instances.
 */
#include "apply/manager.hpp"

#include <utility>

#include "apply/strategy.hpp"
#include "base/format.hpp"

namespace ulvane::apply {
namespace {

// A run that was stopped (interrupted) still rolls back, but not forever.
constexpr Duration kRollbackLimitAfterStop = std::chrono::minutes(10);

class UlvaneResourceManager : public ResourceManagerInterface {
 public:
  // Copies what it needs out of `options`, so the caller's object may go away afterwards. A null
  // client is accepted here and turned into an error later by ValidatePrerequisites and the
  // rollback helpers.
  UlvaneResourceManager(std::shared_ptr<UlvaneClientInterface> client, EngineProfile profile,
                        const ResourceManagerOptions& options)
      : client_(std::move(client)),
        parallelLimit_(options.ParallelLimit),
        rollbackOnFail_(options.RollbackOnFail),
        logger_(options.Logger),
        strategyConfig_(options.StrategyConfig),
        profile_(profile) {}

  Outcome<ExecutionResult> ApplyDeployment(const Context& ctx, const DeploymentPlan& plan,
                                           const config::UlvaneConfig& document,
                                           const std::string& manifestContent) override;
  Result<void> RollbackDeployment(const Context& ctx, const ExecutionResult& result) override;
  Result<void> ValidatePrerequisites(const Context& ctx, const DeploymentPlan& plan) override;

 private:
  // Does nothing without a logger, and then the message is not even formatted. The format string
  // is checked against the arguments at compile time.
  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) const {
    if (logger_) logger_->Log("[ResourceManager] " + fmt::format(format, std::forward<Args>(args)...));
  }

  Result<void> rollbackCreateAction(const Context& ctx, const ActionResult& action,
                                    const DeploymentPlan& plan);
  Result<void> rollbackInstance(const Context& ctx, const InstanceAction& action, const DeploymentPlan& plan);
  Result<void> rollbackApp(const Context& ctx, const DeploymentPlan& plan);
  Result<void> restoreApp(const Context& ctx, const AppBackup& backup);
  Result<void> restoreInstance(const Context& ctx, const InstanceBackup& backup);

  std::shared_ptr<UlvaneClientInterface> client_;
  // Used here only as a switch: a value above 1 turns on parallel operations in the strategy's
  // configuration.
  int parallelLimit_;
  bool rollbackOnFail_;
  LoggerPtr logger_;
  // The base configuration. ApplyDeployment adjusts a copy of it, and rollback takes its
  // Activities from it.
  StrategyConfig strategyConfig_;
  // Decides whether deleted resources are restored, how often and how far apart instance restores
  // are retried, and which errors count as retryable.
  EngineProfile profile_;
};

// Returns a reference, either into the plan or to a static empty state, so callers need no check
// for a missing desired app. The static object keeps the reference valid after the call.
const AppState& desiredApp(const DeploymentPlan& plan) {
  static const AppState kEmpty;
  return plan.AppAction.Desired ? *plan.AppAction.Desired : kEmpty;
}

// A result of the steps before the strategy runs: nothing done, the step's error inside.
Outcome<ExecutionResult> refused(const DeploymentPlan& plan, const Error& cause, std::string_view step) {
  ExecutionResult result;
  // Only the address is stored, so the result must not be used after the caller's plan is gone.
  result.Plan = &plan;
  result.Error = Wrap(cause, step);
  return Outcome<ExecutionResult>{std::move(result), cause};
}

}  // namespace

ResourceManagerOption WithLogger(LoggerPtr logger) {
  // The logger is copied out of the closure, not moved, so the same option can be applied to more
  // than one manager.
  return [logger = std::move(logger)](ResourceManagerOptions& o) { o.Logger = logger; };
}

std::unique_ptr<ResourceManagerInterface> NewResourceManager(
    std::shared_ptr<UlvaneClientInterface> client, EngineProfile profile,
    const std::vector<ResourceManagerOption>& options) {
  ResourceManagerOptions opts;
  for (const ResourceManagerOption& option : options) {
    // An empty std::function would throw when called, so it is skipped. Options run in order, and
    // a later one overwrites what an earlier one set.
    if (option) option(opts);
  }
  return std::make_unique<UlvaneResourceManager>(std::move(client), profile, opts);
}

Outcome<ExecutionResult> UlvaneResourceManager::ApplyDeployment(const Context& ctx,
                                                                const DeploymentPlan& plan,
                                                                const config::UlvaneConfig& document,
                                                                const std::string& manifestContent) {
  logf("Starting deployment: {}", plan.ConfigName);
  // Comes first so that an empty plan or a null client is refused before the client is handed to
  // the strategy factory.
  if (auto r = ValidatePrerequisites(ctx, plan); !r)
    return refused(plan, r.error(), "prerequisites validation failed");

  const std::string strategyName = document.Spec.GetDeploymentStrategy();
  logf("Using deployment strategy: {}", strategyName);
  // A copy, so that setting ParallelOperations for this run leaves the stored configuration as it
  // was. A limit of 1 gives false, a limit of 4 gives true.
  StrategyConfig config = strategyConfig_;
  config.ParallelOperations = parallelLimit_ > 1;
  StrategyFactory factory(client_, config, logger_, profile_);
  auto strategy = factory.CreateStrategy(strategyName);
  if (!strategy) return refused(plan, strategy.error(), "failed to create deployment strategy");
  if (auto r = (*strategy)->Validate(plan); !r) return refused(plan, r.error(), "strategy validation failed");
  logf("Estimated deployment duration: {}", (*strategy)->EstimateDuration(plan));

  Outcome<ExecutionResult> run = (*strategy)->Execute(ctx, plan, document, manifestContent);
  // A reference into `run`, so the rollback flags set below are part of what is returned.
  ExecutionResult& result = run.Value;
  // Only an error from Execute leads here. The refusals above return earlier, when the strategy
  // has not yet been executed and there is nothing to undo.
  if (run.Err && rollbackOnFail_) {
    logf("Deployment failed, attempting rollback...");
    // The clean-up child ignores a stop, or every rollback call would fail at once; an abort
    // still ends it. Without a stop it is the run's context itself.
    if (auto rb = RollbackDeployment(ctx.ForCleanup(kRollbackLimitAfterStop), result); !rb) {
      // The rollback error goes to the log only; run.Err keeps the reason why the deployment
      // itself failed.
      logf("Rollback failed: {}", rb.error());
    } else {
      result.RollbackPerformed = true;
      result.RollbackSuccess = true;
    }
  }
  if (result.Success) logf("Deployment completed successfully in {}", result.Duration);
  return run;
}

Result<void> UlvaneResourceManager::ValidatePrerequisites(const Context& /*ctx*/,
                                                          const DeploymentPlan& plan) {
  logf("Validating deployment prerequisites for: {}", plan.ConfigName);
  // The plan is checked before the client, so an empty plan with a null client is reported as an
  // empty plan.
  if (plan.IsEmpty()) return Fail("deployment plan is empty - no actions to perform");
  if (!client_) return Fail("Ulvane client is not configured");
  logf("Prerequisites validation passed");
  return Ok();
}

// Collects errors instead of stopping at the first, so one resource that can't be deleted does not
// keep the others from being cleaned up or restored.
Result<void> UlvaneResourceManager::RollbackDeployment(const Context& ctx, const ExecutionResult& result) {
  // Stands in when the result carries no plan, so that the code below can read a plan without
  // checking for null.
  static const DeploymentPlan kNoPlan;
  const DeploymentPlan& plan = result.Plan ? *result.Plan : kNoPlan;
  logf("Starting rollback for deployment: {}", plan.ConfigName);
  if (profile_.RestoreOnRollback) logf("Phase 1: Rolling back created resources");

  std::vector<Error> errors;
  // Walks backwards so that what was created last is deleted first. If an app was recorded before
  // the instances that run on it, the instances are gone by the time the app is deleted.
  for (auto it = result.CompletedActions.rbegin(); it != result.CompletedActions.rend(); ++it) {
    // Completed updates are passed over: this loop deletes creations and does not put earlier
    // settings back.
    if (it->Type != ActionType::Create) continue;
    if (auto r = rollbackCreateAction(ctx, *it, plan); !r) {
      errors.push_back(Wrapf(r.error(), "failed to rollback {}: {}", it->Target));
    } else {
      logf("Successfully rolled back: {}", it->Target);
    }
  }

  if (profile_.RestoreOnRollback && (result.DeletedAppBackup || !result.DeletedInstancesBackup.empty())) {
    logf("Phase 2: Restoring deleted resources");
    // The app goes first because an instance is re-created with the key of the app it belongs to.
    // If this fails, the instances are still tried.
    if (result.DeletedAppBackup) {
      if (auto r = restoreApp(ctx, *result.DeletedAppBackup); !r) {
        errors.push_back(Wrap(r.error(), "failed to restore app"));
        logf("Failed to restore app: {}", r.error());
      } else {
        logf("Successfully restored app: {}", result.DeletedAppBackup->App.Key.Name);
      }
    }
    for (const InstanceBackup& backup : result.DeletedInstancesBackup) {
      const std::string& name = backup.Instance.Key.Name;
      if (auto r = restoreInstance(ctx, backup); !r) {
        errors.push_back(Wrapf(r.error(), "failed to restore instance {}: {}", name));
        logf("Failed to restore instance {}: {}", name, r.error());
      } else {
        logf("Successfully restored instance: {}", name);
      }
    }
  }

  // Errors of both phases are counted together: one failed deletion and two failed restores give
  // "rollback encountered 3 errors", followed by the list.
  if (!errors.empty())
    return Fail(Errorf("rollback encountered {} errors: {}", errors.size(), FormatErrors(errors)));
  logf("Rollback completed successfully");
  return Ok();
}

// Finds out what a completed creation made by matching its target name against the plan's instance
// actions, then deletes that instance or, without a match, the app.
Result<void> UlvaneResourceManager::rollbackCreateAction(const Context& ctx, const ActionResult& action,
                                                         const DeploymentPlan& plan) {
  if (action.Type != ActionType::Create) return Ok();
  if (!client_) return Fail("Ulvane client is not configured");
  // A named local, so it lasts until the delete call chosen below has returned.
  const Activity activity(strategyConfig_.Activities,
                          fmt::format("rolling back the creation of {}", action.Target));
  // Every instance of a plan has the same name, so the creation's own index decides which
  // target it went to; a result without one (not made by the strategy) falls back to the first
  // instance action of that name.
  if (action.InstanceIndex && *action.InstanceIndex < plan.InstanceActions.size() &&
      plan.InstanceActions[*action.InstanceIndex].InstanceName == action.Target) {
    // The index alone is not enough: it must lie within the plan and the name there must agree
    // with the target, otherwise the search by name below takes over.
    return rollbackInstance(ctx, plan.InstanceActions[*action.InstanceIndex], plan);
  }
  for (const InstanceAction& a : plan.InstanceActions) {
    if (a.InstanceName == action.Target) return rollbackInstance(ctx, a, plan);
  }
  // No instance action has this name, so the creation is taken to be that of the app.
  return rollbackApp(ctx, plan);
}

// Rebuilds the key from the plan: the organization comes from the desired app, while cloudlet and
// region come from the action's target. The cloudlet is what tells apart instances that share a
// name.
Result<void> UlvaneResourceManager::rollbackInstance(const Context& ctx, const InstanceAction& action,
                                                     const DeploymentPlan& plan) {
  sdk::AppInstanceKey key{
      .Organization = desiredApp(plan).Organization,
      .Name = action.InstanceName,
      .CloudletKey =
          sdk::CloudletKey{.Organization = action.Target.CloudletOrg, .Name = action.Target.CloudletName},
  };
  return client_->DeleteAppInstance(ctx, key, action.Target.Region);
}

Result<void> UlvaneResourceManager::rollbackApp(const Context& ctx, const DeploymentPlan& plan) {
  const AppState& desired = desiredApp(plan);
  return client_->DeleteApp(
      ctx,
      sdk::AppKey{.Organization = desired.Organization, .Name = desired.Name, .Version = desired.Version},
      desired.Region);
}

// Re-creates the app from its backup with one call. Unlike restoreInstance it does not retry, so a
// temporary error is final here.
Result<void> UlvaneResourceManager::restoreApp(const Context& ctx, const AppBackup& backup) {
  const sdk::App& old = backup.App;
  logf("Restoring app: {}/{} version {}", old.Key.Organization, old.Key.Name, old.Key.Version);
  if (!client_) return Fail(Wrap(Error("Ulvane client is not configured"), "failed to restore app"));
  // Fields are copied one by one, so only those named below are carried over from the backup. A
  // new app setting that must survive a rollback has to be added here.
  sdk::NewAppInput input;
  input.Region = backup.Region;
  input.App.Key = old.Key;
  input.App.Deployment = old.Deployment;
  input.App.ImageType = old.ImageType;
  input.App.ImagePath = old.ImagePath;
  input.App.AllowServerless = old.AllowServerless;
  input.App.DefaultFlavor = old.DefaultFlavor;
  input.App.ServerlessConfig = old.ServerlessConfig;
  input.App.DeploymentManifest = old.DeploymentManifest;
  input.App.DeploymentGenerator = old.DeploymentGenerator;
  input.App.RequiredOutboundConnections = old.RequiredOutboundConnections;
  if (auto r = client_->CreateApp(ctx, input); !r) return Fail(Wrap(r.error(), "failed to restore app"));
  logf("Successfully restored app: {}", old.Key.Name);
  return Ok();
}

// Re-creates an instance and repeats the call while the error counts as retryable, waiting
// RestoreRetryDelay between tries.
Result<void> UlvaneResourceManager::restoreInstance(const Context& ctx, const InstanceBackup& backup) {
  const sdk::AppInstance& old = backup.Instance;
  const std::string& name = old.Key.Name;
  logf("Restoring instance: {} on {}:{}", name, old.Key.CloudletKey.Organization, old.Key.CloudletKey.Name);
  sdk::NewAppInstanceInput input;
  input.Region = backup.Region;
  input.AppInst.Key = old.Key;
  input.AppInst.AppKey = old.AppKey;
  input.AppInst.Flavor = old.Flavor;
  if (!client_) return Fail(Wrap(Error("Ulvane client is not configured"), "failed to restore instance"));

  // A negative setting is treated as zero retries. This guarantees at least one pass through the
  // loop, which the dereference of lastErr at the end relies on.
  const int maxRetries = std::max(profile_.RestoreMaxRetries, 0);
  std::optional<Error> lastErr;
  // Attempt 0 is the first try and the rest are retries. With maxRetries at 3 there are up to four
  // calls and three waits, the log shows retries 1/3 to 3/3, and the final error says "after 4
  // attempts".
  for (int attempt = 0; attempt <= maxRetries; ++attempt) {
    if (attempt > 0) {
      logf("Retrying instance restore {} (attempt {}/{})", name, attempt, maxRetries);
      // If the wait is cut short, its own error is returned at once and not the last create error.
      if (auto waited = SleepFor(ctx, profile_.RestoreRetryDelay); !waited) return waited;
    }
    Result<void> r = client_->CreateAppInstance(ctx, input);
    if (r) {
      logf("Successfully restored instance: {}", name);
      return Ok();
    }
    lastErr = r.error();
    // An error that a repeat would not cure ends the loop early, without spending the remaining
    // delays.
    if (!IsRetryableError(lastErr, profile_)) {
      logf("Failed to restore instance {}: {} (non-retryable error, giving up)", name, *lastErr);
      return Fail(Wrap(*lastErr, "failed to restore instance"));
    }
    // Left out on the last pass, where no further try follows.
    if (attempt < maxRetries) logf("Failed to restore instance {}: {} (will retry)", name, *lastErr);
  }
  return Fail(Wrapf(*lastErr, "failed to restore instance after {} attempts: {}", maxRetries + 1));
}

}  // namespace ulvane::apply
