/*
 * Runs a deployment plan through a strategy and undoes the run when it fails. ApplyDeployment is a
 * chain of gates: prerequisites, strategy creation and strategy validation can each end the call
 * through refused() before Execute is called. After Execute the strategy's own result is worked on
 * by reference, so the outcome of the rollback is written into the object that goes back to the
 * caller. RollbackDeployment uses the same undo runner on a result handed in from outside, without
 * a document to read from.
 */
#include "apply/manager.hpp"

#include <algorithm>
#include <utility>

#include "apply/executor.hpp"
#include "apply/strategy.hpp"
#include "base/format.hpp"

namespace ulvane::apply {
namespace {

// A run that was stopped (interrupted) still rolls back, but not forever.
constexpr Duration kRollbackLimitAfterStop = std::chrono::minutes(10);

// The members are set in the constructor and no method here writes them. What varies from run to
// run sits in locals, such as the adjusted copy of strategyConfig_ in ApplyDeployment.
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
    // Without a logger the text is not formatted either, but the caller's arguments are still
    // evaluated, EstimateDuration for example.
    if (logger_) logger_->Log("[ResourceManager] " + fmt::format(format, std::forward<Args>(args)...));
  }

  // The undo of the journal, with this manager's log prefix.
  ActionRunner undoRunner() const {
    // Hands over strategyConfig_ as the manager received it, not the copy in which ApplyDeployment
    // sets ParallelOperations and RollbackOnFail.
    return ActionRunner(client_, strategyConfig_, profile_, logger_, "[ResourceManager] ");
  }

  std::shared_ptr<UlvaneClientInterface> client_;
  int parallelLimit_;
  bool rollbackOnFail_;
  LoggerPtr logger_;
  StrategyConfig strategyConfig_;
  EngineProfile profile_;
};

// A result of the steps before the strategy runs: nothing done, the step's error inside.
Outcome<ExecutionResult> refused(const DeploymentPlan& plan, const Error& cause, std::string_view step) {
  ExecutionResult result;
  // The result keeps a plain pointer to the caller's plan, so the plan must outlive the result.
  result.Plan = &plan;
  result.Error = Wrap(cause, step);
  return Outcome<ExecutionResult>{std::move(result), cause};
}

}  // namespace

ResourceManagerOption WithLogger(LoggerPtr logger) {
  // The assignment copies the captured logger instead of moving it, so one option can be applied
  // to several managers.
  return [logger = std::move(logger)](ResourceManagerOptions& o) { o.Logger = logger; };
}

std::unique_ptr<ResourceManagerInterface> NewResourceManager(
    std::shared_ptr<UlvaneClientInterface> client, EngineProfile profile,
    const std::vector<ResourceManagerOption>& options) {
  ResourceManagerOptions opts;
  for (const ResourceManagerOption& option : options) {
    // Calling an empty std::function throws std::bad_function_call, so an empty option is skipped.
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
  // The limit turns into a flag: 1, 0 or a negative number gives false, 2 or more gives true.
  config.ParallelOperations = parallelLimit_ > 1;
  config.RollbackOnFail = rollbackOnFail_;
  StrategyFactory factory(client_, config, logger_, profile_);
  auto strategy = factory.CreateStrategy(strategyName);
  if (!strategy) return refused(plan, strategy.error(), "failed to create deployment strategy");
  if (auto r = (*strategy)->Validate(plan); !r) return refused(plan, r.error(), "strategy validation failed");
  logf("Estimated deployment duration: {}", (*strategy)->EstimateDuration(plan));

  Outcome<ExecutionResult> run = (*strategy)->Execute(ctx, plan, document, manifestContent);
  // A reference, not a copy: the rollback fields set below land in run, which is what the caller
  // gets back.
  ExecutionResult& result = run.Value;
  // Strategies that keep two versions side by side settle their own failures.
  if (run.Err && rollbackOnFail_ && !result.FailureSettled) {
    logf("Deployment failed, attempting rollback...");
    // The clean-up child ignores a stop, or every rollback call would fail at once; an abort
    // still ends it. Without a stop it is the run's context itself.
    result.RollbackAttempted = true;
    const Context cleanup = ctx.ForCleanup(kRollbackLimitAfterStop);
    result.RollbackFailures =
        UndoJournal(cleanup, undoRunner(), result,
                    UndoReader{.Document = &document, .ManifestContent = &manifestContent});
    if (!result.RollbackFailures.empty()) {
      logf("Rollback failed: {}", RollbackError(result.RollbackFailures));
    } else {
      // RollbackAttempted was set before the undo began. These two are set only when the list of
      // failures is empty, so one failed step out of five leaves them untouched.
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
  // The plan is checked before the client, so an empty plan without a client is reported as an
  // empty plan.
  if (plan.IsEmpty()) return Fail("deployment plan is empty - no actions to perform");
  if (!client_) return Fail("Ulvane client is not configured");
  logf("Prerequisites validation passed");
  return Ok();
}

Result<void> UlvaneResourceManager::RollbackDeployment(const Context& ctx, const ExecutionResult& result) {
  // The caller's result is const, so the undo gets a copy. Anything written to that copy is
  // dropped; the caller learns of the outcome through the failures alone.
  ExecutionResult copy = result;
  std::vector<RollbackFailure> failures = UndoJournal(ctx, undoRunner(), copy, std::nullopt);
  if (!failures.empty()) return Fail(RollbackError(failures));
  return Ok();
}

}  // namespace ulvane::apply
