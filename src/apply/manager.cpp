#include "apply/manager.hpp"

#include <algorithm>
#include <utility>

#include "apply/read_back.hpp"
#include "apply/strategy.hpp"
#include "base/format.hpp"

namespace ulvane::apply {
namespace {

// A run that was stopped (interrupted) still rolls back, but not forever.
constexpr Duration kRollbackLimitAfterStop = std::chrono::minutes(10);

class UlvaneResourceManager : public ResourceManagerInterface {
 public:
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
  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) const {
    if (logger_) logger_->Log("[ResourceManager] " + fmt::format(format, std::forward<Args>(args)...));
  }

  // Reads back a creation whose outcome is unknown; none: nothing to read it back with.
  using Settler = std::function<Result<ReadBack>(const ActionResult&)>;
  // Undoes the run's creations, those whose outcome is unknown once `settle` found them to be
  // this run's, and restores what it deleted; returns what could not be put back.
  std::vector<RollbackFailure> rollback(const Context& ctx, const ExecutionResult& result,
                                        const Settler& settle);
  // The failure of a creation's undo, or of learning its outcome.
  RollbackFailure creationFailure(const ActionResult& action, const DeploymentPlan& plan, Error err,
                                  std::string_view reason) const;
  // What the run deleted and the profile cannot restore, one entry each.
  void listUnrestorable(const ExecutionResult& result, std::vector<RollbackFailure>& failures) const;
  // Phase 2: re-creates from their backups what the run deleted, adding what fails to `failures`.
  void restoreDeleted(const Context& ctx, const ExecutionResult& result,
                      std::vector<RollbackFailure>& failures);
  Result<void> rollbackCreateAction(const Context& ctx, const ActionResult& action,
                                    const DeploymentPlan& plan);
  Result<void> rollbackInstance(const Context& ctx, const InstanceAction& action, const DeploymentPlan& plan);
  Result<void> rollbackApp(const Context& ctx, const DeploymentPlan& plan);
  Result<void> restoreApp(const Context& ctx, const AppBackup& backup);
  // A restore refused as already existing after an attempt without an answer: restored when the
  // resource reads back as its backup holds it.
  bool restoredAfterLostAnswer(const Error& err, bool earlierUnanswered, std::string_view name,
                               const std::function<Result<ReadBack>()>& readBack) const;
  Result<void> restoreInstance(const Context& ctx, const InstanceBackup& backup);

  std::shared_ptr<UlvaneClientInterface> client_;
  int parallelLimit_;
  bool rollbackOnFail_;
  LoggerPtr logger_;
  StrategyConfig strategyConfig_;
  EngineProfile profile_;
};

const AppState& desiredApp(const DeploymentPlan& plan) {
  static const AppState kEmpty;
  return plan.AppAction.Desired ? *plan.AppAction.Desired : kEmpty;
}

// The instance action a completed instance result belongs to; none for the app. Every instance
// of a plan has the same name, so the result's own index decides; a result without one (not made
// by the strategy) falls back to the first instance action of that name.
const InstanceAction* instanceActionOf(const ActionResult& action, const DeploymentPlan& plan) {
  if (action.InstanceIndex && *action.InstanceIndex < plan.InstanceActions.size() &&
      plan.InstanceActions[*action.InstanceIndex].InstanceName == action.Target) {
    return &plan.InstanceActions[*action.InstanceIndex];
  }
  for (const InstanceAction& a : plan.InstanceActions) {
    if (a.InstanceName == action.Target) return &a;
  }
  return nullptr;
}

// Whether the run deleted what `backup` is a copy of: only that is restored, for re-creating
// what is still there would fail and report a loss that did not happen.
bool deletedByRun(const ExecutionResult& result, const InstanceBackup& backup) {
  return std::ranges::any_of(result.CompletedActions, [&](const ActionResult& a) {
    if (a.Type != ActionType::Delete || !a.Success || a.Target != backup.Instance.Key.Name) return false;
    return !a.InstanceIndex || !backup.InstanceIndex || *a.InstanceIndex == *backup.InstanceIndex;
  });
}

bool deletedByRun(const ExecutionResult& result, const AppBackup& backup) {
  return std::ranges::any_of(result.CompletedActions, [&](const ActionResult& a) {
    return a.Type == ActionType::Delete && a.Success && !a.InstanceIndex && a.Target == backup.App.Key.Name;
  });
}

// A result of the steps before the strategy runs: nothing done, the step's error inside.
Outcome<ExecutionResult> refused(const DeploymentPlan& plan, const Error& cause, std::string_view step) {
  ExecutionResult result;
  result.Plan = &plan;
  result.Error = Wrap(cause, step);
  return Outcome<ExecutionResult>{std::move(result), cause};
}

Error rollbackError(const std::vector<RollbackFailure>& failures) {
  std::vector<Error> errors;
  errors.reserve(failures.size());
  for (const RollbackFailure& f : failures) errors.push_back(f.Error);
  return Errorf("rollback encountered {} errors: {}", errors.size(), FormatErrors(errors));
}

}  // namespace

ResourceManagerOption WithLogger(LoggerPtr logger) {
  return [logger = std::move(logger)](ResourceManagerOptions& o) { o.Logger = logger; };
}

std::unique_ptr<ResourceManagerInterface> NewResourceManager(
    std::shared_ptr<UlvaneClientInterface> client, EngineProfile profile,
    const std::vector<ResourceManagerOption>& options) {
  ResourceManagerOptions opts;
  for (const ResourceManagerOption& option : options) {
    if (option) option(opts);
  }
  return std::make_unique<UlvaneResourceManager>(std::move(client), profile, opts);
}

Outcome<ExecutionResult> UlvaneResourceManager::ApplyDeployment(const Context& ctx,
                                                                const DeploymentPlan& plan,
                                                                const config::UlvaneConfig& document,
                                                                const std::string& manifestContent) {
  logf("Starting deployment: {}", plan.ConfigName);
  if (auto r = ValidatePrerequisites(ctx, plan); !r)
    return refused(plan, r.error(), "prerequisites validation failed");

  const std::string strategyName = document.Spec.GetDeploymentStrategy();
  logf("Using deployment strategy: {}", strategyName);
  StrategyConfig config = strategyConfig_;
  config.ParallelOperations = parallelLimit_ > 1;
  config.RollbackOnFail = rollbackOnFail_;
  StrategyFactory factory(client_, config, logger_, profile_);
  auto strategy = factory.CreateStrategy(strategyName);
  if (!strategy) return refused(plan, strategy.error(), "failed to create deployment strategy");
  if (auto r = (*strategy)->Validate(plan); !r) return refused(plan, r.error(), "strategy validation failed");
  logf("Estimated deployment duration: {}", (*strategy)->EstimateDuration(plan));

  Outcome<ExecutionResult> run = (*strategy)->Execute(ctx, plan, document, manifestContent);
  ExecutionResult& result = run.Value;
  // Strategies that keep two versions side by side settle their own failures.
  if (run.Err && rollbackOnFail_ && !result.FailureSettled) {
    logf("Deployment failed, attempting rollback...");
    // The clean-up child ignores a stop, or every rollback call would fail at once; an abort
    // still ends it. Without a stop it is the run's context itself.
    result.RollbackAttempted = true;
    const Context cleanup = ctx.ForCleanup(kRollbackLimitAfterStop);
    const Settler settle = [&](const ActionResult& action) -> Result<ReadBack> {
      if (const InstanceAction* inst = instanceActionOf(action, plan))
        return ReadBackInstance(*client_, cleanup, document, *inst);
      return ReadBackApp(*client_, cleanup, plan.AppAction, manifestContent);
    };
    result.RollbackFailures = rollback(cleanup, result, settle);
    if (!result.RollbackFailures.empty()) {
      logf("Rollback failed: {}", rollbackError(result.RollbackFailures));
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
  if (plan.IsEmpty()) return Fail("deployment plan is empty - no actions to perform");
  if (!client_) return Fail("Ulvane client is not configured");
  logf("Prerequisites validation passed");
  return Ok();
}

Result<void> UlvaneResourceManager::RollbackDeployment(const Context& ctx, const ExecutionResult& result) {
  std::vector<RollbackFailure> failures = rollback(ctx, result, nullptr);
  if (!failures.empty()) return Fail(rollbackError(failures));
  return Ok();
}

RollbackFailure UlvaneResourceManager::creationFailure(const ActionResult& action, const DeploymentPlan& plan,
                                                       Error err, std::string_view reason) const {
  if (const InstanceAction* inst = instanceActionOf(action, plan)) {
    return RollbackFailure{.Resource = "instance",
                           .Target = action.Target,
                           .Cloudlet = sdk::CloudletKey{.Organization = inst->Target.CloudletOrg,
                                                        .Name = inst->Target.CloudletName},
                           .Region = inst->Target.Region,
                           .Error = std::move(err),
                           .Reason = std::string(reason)};
  }
  return RollbackFailure{.Resource = "app",
                         .Target = action.Target,
                         .Cloudlet = std::nullopt,
                         .Region = desiredApp(plan).Region,
                         .Error = std::move(err),
                         .Reason = std::string(reason)};
}

std::vector<RollbackFailure> UlvaneResourceManager::rollback(const Context& ctx,
                                                             const ExecutionResult& result,
                                                             const Settler& settle) {
  static const DeploymentPlan kNoPlan;
  const DeploymentPlan& plan = result.Plan ? *result.Plan : kNoPlan;
  logf("Starting rollback for deployment: {}", plan.ConfigName);
  if (profile_.RestoreOnRollback) logf("Phase 1: Rolling back created resources");

  // What the run created, newest first, with the creations whose outcome nobody learned; the
  // instances go before the app, which the platform does not delete while instances use it.
  struct Undo {
    const ActionResult* action;
    bool unknown;
  };
  std::vector<Undo> undo;
  for (auto it = result.CompletedActions.rbegin(); it != result.CompletedActions.rend(); ++it) {
    if (it->Type == ActionType::Create) undo.push_back({&*it, false});
  }
  for (const ActionResult& a : result.UnknownOutcomes) undo.push_back({&a, true});
  std::ranges::stable_partition(undo,
                                [&](const Undo& u) { return instanceActionOf(*u.action, plan) != nullptr; });

  std::vector<RollbackFailure> failures;
  for (const Undo& u : undo) {
    const ActionResult& action = *u.action;
    if (u.unknown) {
      Result<ReadBack> found =
          settle ? settle(action) : Result<ReadBack>(Fail("nothing to read it back with"));
      if (!found) {
        Error err = Wrapf(found.error(), "outcome unknown: the creation of {} could not be read back: {}",
                          action.Target);
        logf("Outcome of the creation of {} unknown: {}", action.Target, found.error());
        failures.push_back(creationFailure(action, plan, std::move(err), kReasonOutcomeUnknown));
        continue;
      }
      if (found->kind == ReadBack::Kind::Absent) {
        logf("{} was not created: nothing to roll back", action.Target);
        continue;
      }
      if (found->kind == ReadBack::Kind::Differs) {
        logf("{} exists but not as this run asked ({}): not this run's creation, left as it is",
             action.Target, found->differences);
        continue;
      }
      logf("{} exists as this run asked: its creation was carried out although its answer was lost",
           action.Target);
    }
    if (auto r = rollbackCreateAction(ctx, action, plan); !r) {
      failures.push_back(
          creationFailure(action, plan, Wrapf(r.error(), "failed to rollback {}: {}", action.Target), ""));
    } else {
      logf("Successfully rolled back: {}", action.Target);
    }
  }

  if (profile_.RestoreOnRollback) {
    restoreDeleted(ctx, result, failures);
  } else {
    listUnrestorable(result, failures);
  }
  if (failures.empty()) logf("Rollback completed successfully");
  return failures;
}

void UlvaneResourceManager::listUnrestorable(const ExecutionResult& result,
                                             std::vector<RollbackFailure>& failures) const {
  static const DeploymentPlan kNoPlan;
  const DeploymentPlan& plan = result.Plan ? *result.Plan : kNoPlan;
  for (const ActionResult& a : result.CompletedActions) {
    if (a.Type != ActionType::Delete || !a.Success) continue;
    Error err = Errorf("{} was deleted and is not restored: {}", a.Target, profile_.NoRestoreReason);
    logf("Not restoring {}: {}", a.Target, profile_.NoRestoreReason);
    if (a.InstanceIndex && *a.InstanceIndex < plan.InstanceActions.size()) {
      const InstanceAction& inst = plan.InstanceActions[*a.InstanceIndex];
      failures.push_back(RollbackFailure{.Resource = "instance",
                                         .Target = a.Target,
                                         .Cloudlet = sdk::CloudletKey{.Organization = inst.Target.CloudletOrg,
                                                                      .Name = inst.Target.CloudletName},
                                         .Region = inst.Target.Region,
                                         .Error = std::move(err),
                                         .Reason = std::string(kReasonNotRestored)});
    } else {
      failures.push_back(RollbackFailure{.Resource = a.InstanceIndex ? "instance" : "app",
                                         .Target = a.Target,
                                         .Cloudlet = std::nullopt,
                                         .Region = desiredApp(plan).Region,
                                         .Error = std::move(err),
                                         .Reason = std::string(kReasonNotRestored)});
    }
  }
}

void UlvaneResourceManager::restoreDeleted(const Context& ctx, const ExecutionResult& result,
                                           std::vector<RollbackFailure>& failures) {
  const bool restoreApp = result.DeletedAppBackup && deletedByRun(result, *result.DeletedAppBackup);
  std::vector<const InstanceBackup*> instances;
  for (const InstanceBackup& backup : result.DeletedInstancesBackup) {
    if (deletedByRun(result, backup)) {
      instances.push_back(&backup);
    } else {
      const sdk::CloudletKey& c = backup.Instance.Key.CloudletKey;
      logf("Not restoring instance {} on {}:{}: this run did not delete it", backup.Instance.Key.Name,
           c.Organization, c.Name);
    }
  }
  if (result.DeletedAppBackup && !restoreApp)
    logf("Not restoring app {}: this run did not delete it", result.DeletedAppBackup->App.Key.Name);

  if (restoreApp || !instances.empty()) {
    logf("Phase 2: Restoring deleted resources");
    if (restoreApp) {
      const AppBackup& backup = *result.DeletedAppBackup;
      if (auto r = this->restoreApp(ctx, backup); !r) {
        failures.push_back(RollbackFailure{.Resource = "app",
                                           .Target = backup.App.Key.Name,
                                           .Cloudlet = std::nullopt,
                                           .Region = backup.Region,
                                           .Error = Wrap(r.error(), "failed to restore app"),
                                           .Reason = {}});
        logf("Failed to restore app: {}", r.error());
      } else {
        logf("Successfully restored app: {}", backup.App.Key.Name);
      }
    }
    for (const InstanceBackup* backup : instances) {
      const sdk::AppInstanceKey& key = backup->Instance.Key;
      if (auto r = restoreInstance(ctx, *backup); !r) {
        failures.push_back(
            RollbackFailure{.Resource = "instance",
                            .Target = key.Name,
                            .Cloudlet = key.CloudletKey,
                            .Region = backup->Region,
                            .Error = Wrapf(r.error(), "failed to restore instance {}: {}", key.Name),
                            .Reason = {}});
        logf("Failed to restore instance {}: {}", key.Name, r.error());
      } else {
        logf("Successfully restored instance: {}", key.Name);
      }
    }
  }
}

Result<void> UlvaneResourceManager::rollbackCreateAction(const Context& ctx, const ActionResult& action,
                                                         const DeploymentPlan& plan) {
  if (action.Type != ActionType::Create) return Ok();
  if (!client_) return Fail("Ulvane client is not configured");
  const Activity activity(strategyConfig_.Activities,
                          fmt::format("rolling back the creation of {}", action.Target));
  if (const InstanceAction* inst = instanceActionOf(action, plan)) return rollbackInstance(ctx, *inst, plan);
  return rollbackApp(ctx, plan);
}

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

bool UlvaneResourceManager::restoredAfterLostAnswer(const Error& err, bool earlierUnanswered,
                                                    std::string_view name,
                                                    const std::function<Result<ReadBack>()>& readBack) const {
  if (!ExistsAfterLostAnswer(err, earlierUnanswered)) return false;
  Result<ReadBack> found = readBack();
  if (!found || found->kind != ReadBack::Kind::Matches) return false;
  logf("{} exists as its backup holds it: the platform carried out a restore whose answer was lost", name);
  return true;
}

Result<void> UlvaneResourceManager::restoreApp(const Context& ctx, const AppBackup& backup) {
  const sdk::App& old = backup.App;
  logf("Restoring app: {}/{} version {}", old.Key.Organization, old.Key.Name, old.Key.Version);
  if (!client_) return Fail(Wrap(Error("Ulvane client is not configured"), "failed to restore app"));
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
  if (auto r = client_->CreateApp(ctx, input); !r) {
    if (!restoredAfterLostAnswer(r.error(), false, old.Key.Name,
                                 [&] { return ReadBackApp(*client_, ctx, old, backup.Region); })) {
      return Fail(Wrap(r.error(), "failed to restore app"));
    }
  }
  logf("Successfully restored app: {}", old.Key.Name);
  return Ok();
}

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

  const int maxRetries = std::max(profile_.RestoreMaxRetries, 0);
  std::optional<Error> lastErr;
  bool unanswered = false;
  for (int attempt = 0; attempt <= maxRetries; ++attempt) {
    if (attempt > 0) {
      logf("Retrying instance restore {} (attempt {}/{})", name, attempt, maxRetries);
      if (auto waited = SleepFor(ctx, profile_.RestoreRetryDelay); !waited) return waited;
    }
    Result<void> r = client_->CreateAppInstance(ctx, input);
    if (r || restoredAfterLostAnswer(r.error(), unanswered, name,
                                     [&] { return ReadBackInstance(*client_, ctx, old, backup.Region); })) {
      logf("Successfully restored instance: {}", name);
      return Ok();
    }
    unanswered = unanswered || MayHaveBeenCarriedOut(r.error());
    lastErr = r.error();
    if (!IsRetryableError(lastErr, profile_)) {
      logf("Failed to restore instance {}: {} (non-retryable error, giving up)", name, *lastErr);
      return Fail(Wrap(*lastErr, "failed to restore instance"));
    }
    if (attempt < maxRetries) logf("Failed to restore instance {}: {} (will retry)", name, *lastErr);
  }
  return Fail(Wrapf(*lastErr, "failed to restore instance after {} attempts: {}", maxRetries + 1));
}

}  // namespace ulvane::apply
