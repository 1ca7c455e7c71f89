/*
 * Binds one registry entry to its settings and a runner. Plan is the common source: the estimate
 * and the execution both build their steps through it from the same plan and settings. Validate is
 * a separate call, to be made before Execute by a caller that wants refusals first.
 */
#include "apply/strategy.hpp"

#include "apply/executor.hpp"
#include "apply/waves.hpp"

namespace ulvane::apply {

// Only the entry's address is kept, so the entry must outlive this object.
DeploymentStrategyExecutor::DeploymentStrategyExecutor(const StrategyEntry& entry,
                                                       std::shared_ptr<UlvaneClientInterface> client,
                                                       StrategyConfig config, LoggerPtr logger,
                                                       EngineProfile profile)
    : entry_(&entry),
      settings_{.Profile = profile, .Config = config},
      runner_(std::move(client), config, profile, std::move(logger), std::string(entry.LogPrefix)) {}

std::vector<Step> DeploymentStrategyExecutor::Plan(const DeploymentPlan& plan) const {
  return StepsInWaves(*entry_, plan, settings_).Steps;
}

Duration DeploymentStrategyExecutor::EstimateDuration(const DeploymentPlan& plan) const {
  const std::vector<Step> steps = Plan(plan);
  // value_or evaluates its argument first, so the entry's own estimate runs even when
  // StepsEstimate supplies the answer.
  return StepsEstimate(*entry_, plan, steps, settings_).value_or(entry_->Estimate(plan, steps, settings_));
}

Result<void> DeploymentStrategyExecutor::Validate(const DeploymentPlan& plan) const {
  // The entry's refusal comes first, so its message wins when the waves would be refused too.
  if (auto refusal = entry_->Refusal(plan)) return Fail(*refusal);
  if (auto refusal = WaveRefusal(*entry_, plan, settings_)) return Fail(*refusal);
  return Ok();
}

Outcome<ExecutionResult> DeploymentStrategyExecutor::Execute(const Context& ctx, const DeploymentPlan& plan,
                                                             const config::UlvaneConfig& document,
                                                             const std::string& manifestContent) const {
  return ExecuteSteps(ctx, *entry_, Plan(plan), runner_, plan, document, manifestContent);
}

Result<void> StrategyAvailable(const std::string& name) {
  if (auto found = FindStrategy(name); !found) return Fail(found.error());
  return Ok();
}

Result<std::unique_ptr<DeploymentStrategyExecutor>> StrategyFactory::CreateStrategy(
    const std::string& name) const {
  auto found = FindStrategy(name);
  if (!found) return Fail(found.error());
  // The first star opens the Result, the second follows the pointer in it. The client and logger
  // are copied, so one factory can make several strategies.
  return std::make_unique<DeploymentStrategyExecutor>(**found, client_, config_, logger_, profile_);
}

}  // namespace ulvane::apply
