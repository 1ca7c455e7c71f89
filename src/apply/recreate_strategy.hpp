#pragma once
// The recreate strategy: deletes the instances that exist (and the app when it changed), then
// creates the app and every instance afresh, in five fixed phases:
//   1. delete the existing instances ("UPDATE"/"NONE" actions), in parallel;
//   2. delete the app when its action is "UPDATE" (once, no retry);
//   3. create the app when its action is not "NONE";
//   4. create every instance, in parallel;
//   5. health check (logs only; with WaitForHealthy every created instance must become Ready).
// Every log line starts with "[RecreateStrategy] ". With the profile's BackupBeforeDelete the app
// and instances are read back before they are deleted so that a rollback can restore them; a
// phase whose backup cannot be read (after the actions' retries) ends with an error before it
// deletes anything.
//
// The strategy keeps no state between calls; the client and the logger are called from up to
// five worker threads at once during phases 1 and 4, everything else runs on the caller's thread.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apply/read_back.hpp"
#include "apply/strategy.hpp"
#include "apply/types.hpp"

namespace ulvane::apply {

// Most instance actions of one list that run at once, whatever the settings.
inline constexpr std::size_t kMaxParallelInstanceActions = 5;

class RecreateStrategy : public DeploymentStrategyExecutor {
 public:
  // `logPrefix` starts every log line; the other strategies, which run their single actions
  // through this one, give their own.
  RecreateStrategy(std::shared_ptr<UlvaneClientInterface> client, StrategyConfig config, LoggerPtr logger,
                   EngineProfile profile, std::string logPrefix = "[RecreateStrategy] ")
      : client_(std::move(client)),
        config_(config),
        logger_(std::move(logger)),
        profile_(profile),
        logPrefix_(std::move(logPrefix)) {}

  // Delete term (30 s in parallel, else 30 s per instance action; 0 without instance actions),
  // 30 s when the app action is "UPDATE", create term (120 s, or 120 s per instance action),
  // HealthCheckTimeout, MaxRetries × RetryDelay.
  Duration EstimateDuration(const DeploymentPlan& plan) const override;

  // CompletedActions in the order: instance deletions (plan order), app deletion, app creation,
  // instance creations (plan order). In phases 1 and 4 every action of the list runs to its end;
  // every success is recorded and the first failure in list order is recorded and ends the run
  // with "failed to delete instance %s: %w" / "failed to create instance %s: %w". Every instance
  // result carries its InstanceIndex in the plan.
  Outcome<ExecutionResult> Execute(const Context& ctx, const DeploymentPlan& plan,
                                   const config::UlvaneConfig& document,
                                   const std::string& manifestContent) const override;

  DeploymentStrategy GetName() const override { return DeploymentStrategy(kStrategyRecreate); }

  // Always succeeds.
  Result<void> Validate(const DeploymentPlan& plan) const override;

  // Phase 1: a deletion per "UPDATE"/"NONE" instance action (plan order), then the profile's
  // pause when there is one; phase 2: the app's deletion when its action is "UPDATE"; phase 3:
  // its creation unless "NONE"; phase 4: a creation per instance action. Execute runs these.
  std::vector<ExecutionStep> Steps(const DeploymentPlan& plan) const override;

  // The single actions below are the engine's own building blocks, public so that they can be
  // exercised one at a time.

  // One result per action, in the order of `actions`, whatever the completion order. With
  // ParallelOperations and two or more actions, a pool of at most five worker threads takes the
  // actions in list order; otherwise they run one after the other on the caller's thread. A
  // failure never stops the others. `operation` ("delete"/"create") only enters log lines.
  std::vector<ActionResult> executeInstanceActionsWithRetry(const Context& ctx,
                                                            const std::vector<InstanceAction>& actions,
                                                            std::string_view operation,
                                                            const config::UlvaneConfig& document) const;
  // Up to MaxRetries + 1 attempts, RetryDelay apart. Errors: the context's own error when it ends
  // during a pause; "non-retryable error: %w"; "failed after %d attempts: %w".
  ActionResult executeInstanceActionWithRetry(const Context& ctx, const InstanceAction& action,
                                              std::string_view operation,
                                              const config::UlvaneConfig& document) const;
  // The app creation with the same retry loop.
  ActionResult executeAppActionWithRetry(const Context& ctx, const AppAction& action,
                                         const config::UlvaneConfig& document,
                                         const std::string& manifestContent) const;

  // One platform call each. "failed to create instance: %w", "failed to delete instance: %w",
  // "failed to create application: %w".
  Result<void> createInstance(const Context& ctx, const config::UlvaneConfig& document,
                              const InstanceAction& action) const;
  Result<void> deleteInstance(const Context& ctx, const InstanceAction& action) const;
  Result<void> updateApplication(const Context& ctx, const AppAction& action,
                                 const config::UlvaneConfig& document,
                                 const std::string& manifestContent) const;

  // Reads only. "failed to fetch app for backup: %w", "failed to fetch instance for backup: %w".
  Result<AppBackup> backupApp(const Context& ctx, const DeploymentPlan& plan,
                              const config::UlvaneConfig& document) const;
  Result<InstanceBackup> backupInstance(const Context& ctx, const InstanceAction& action,
                                        const config::UlvaneConfig& document) const;
  // The backups under the retry loop of the actions; an absent resource is not asked for again.
  // Errors as the loop's: "failed after %d attempts: %w", "non-retryable error: %w", the
  // context's own.
  Result<AppBackup> backupAppWithRetry(const Context& ctx, const DeploymentPlan& plan,
                                       const config::UlvaneConfig& document) const;
  Result<InstanceBackup> backupInstanceWithRetry(const Context& ctx, const InstanceAction& action,
                                                 const config::UlvaneConfig& document) const;

 private:
  // The loop both kinds of action share: up to MaxRetries + 1 calls of `attempt`, RetryDelay
  // apart; progress lines read "Retrying RETRYING (attempt n/max)" and "Failed to FAILING: ...".
  // Fills Success, Error and Duration. With `absenceIsFinal` an error saying that the resource
  // does not exist ends the loop as a non-retryable one.
  ActionResult withRetry(const Context& ctx, std::string_view retrying, std::string_view failing,
                         const Activity& activity, const std::function<Result<void>()>& attempt,
                         bool absenceIsFinal = false) const;
  // A backup read under withRetry, absence final: the value, or the loop's error.
  template <typename Backup>
  Result<Backup> readWithRetry(const Context& ctx, std::string_view retrying, std::string_view failing,
                               const Activity& activity, const std::function<Result<Backup>()>& read) const;

  // One creation attempt's outcome, settled: a refusal as already existing that follows an
  // attempt without an answer (`unanswered`, kept across the attempts of one action, or one the
  // transport retried) reads the resource back with `readBack`; when it is what this run asked
  // for, the creation is this run's (success), otherwise the refusal stands. A failed read-back
  // is returned, so the attempt may be repeated. `unanswered` becomes true once any attempt may
  // have been carried out. `what` names the resource in the log ("Instance NAME on ORG:CLOUDLET").
  Result<void> settleCreation(Result<void> attempt, bool& unanswered, std::string_view what,
                              const std::function<Result<ReadBack>()>& readBack) const;

  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) const {
    if (logger_) logger_->Log(logPrefix_ + fmt::format(format, std::forward<Args>(args)...));
  }

  Result<void> deleteExistingInstances(const Context& ctx, const DeploymentPlan& plan,
                                       const config::UlvaneConfig& document, ExecutionResult& result) const;
  Result<void> deleteExistingApp(const Context& ctx, const DeploymentPlan& plan,
                                 const config::UlvaneConfig& document, ExecutionResult& result) const;
  Result<void> createApp(const Context& ctx, const DeploymentPlan& plan, const config::UlvaneConfig& document,
                         const std::string& manifestContent, ExecutionResult& result) const;
  Result<void> createInstances(const Context& ctx, const DeploymentPlan& plan,
                               const config::UlvaneConfig& document, ExecutionResult& result) const;
  // Logs only; with WaitForHealthy every created instance is checked by the health component,
  // and the first that is not healthy ("health check failed: %w") fails the run.
  Result<void> healthCheck(const Context& ctx, const DeploymentPlan& plan) const;

  std::shared_ptr<UlvaneClientInterface> client_;
  StrategyConfig config_;
  LoggerPtr logger_;
  EngineProfile profile_;
  std::string logPrefix_;
};

}  // namespace ulvane::apply
