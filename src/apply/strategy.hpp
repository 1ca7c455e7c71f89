#pragma once
// A strategy as the resource manager runs it: a registry entry bound to a client, the settings
// and a logger. Its steps come from the entry, and the executor carries them out.
#include <memory>
#include <string>
#include <vector>

#include "apply/registry.hpp"
#include "apply/runner.hpp"
#include "apply/steps.hpp"
#include "apply/types.hpp"

namespace ulvane::apply {

class DeploymentStrategyExecutor {
 public:
  DeploymentStrategyExecutor(const StrategyEntry& entry, std::shared_ptr<UlvaneClientInterface> client,
                             StrategyConfig config, LoggerPtr logger, EngineProfile profile);

  // Pure estimate, no platform call.
  Duration EstimateDuration(const DeploymentPlan& plan) const;
  // Always returns a result, also together with an error.
  Outcome<ExecutionResult> Execute(const Context& ctx, const DeploymentPlan& plan,
                                   const config::UlvaneConfig& document,
                                   const std::string& manifestContent) const;
  DeploymentStrategy GetName() const { return DeploymentStrategy(entry_->Name); }
  // The entry's refusal.
  Result<void> Validate(const DeploymentPlan& plan) const;
  // The steps Execute runs for `plan`; pure.
  std::vector<Step> Plan(const DeploymentPlan& plan) const;
  // Their changes, waits and pauses, one target each, in order.
  std::vector<ExecutionStep> Steps(const DeploymentPlan& plan) const { return Flatten(Plan(plan)); }
  const StrategyEntry& Entry() const { return *entry_; }

 private:
  const StrategyEntry* entry_;
  StepSettings settings_;
  ActionRunner runner_;
};

class StrategyFactory {
 public:
  StrategyFactory(std::shared_ptr<UlvaneClientInterface> client, StrategyConfig config, LoggerPtr logger,
                  EngineProfile profile)
      : client_(std::move(client)), config_(config), logger_(std::move(logger)), profile_(profile) {}

  // A registered name (compared exactly) gives that strategy; otherwise "unknown deployment
  // strategy: %s".
  Result<std::unique_ptr<DeploymentStrategyExecutor>> CreateStrategy(const std::string& name) const;

 private:
  std::shared_ptr<UlvaneClientInterface> client_;
  StrategyConfig config_;
  LoggerPtr logger_;
  EngineProfile profile_;
};

// Whether a strategy of this name can run: a registered one can; otherwise "unknown deployment
// strategy: %s".
Result<void> StrategyAvailable(const std::string& name);

}  // namespace ulvane::apply
