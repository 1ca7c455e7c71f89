#pragma once
// What executing a plan would really do, told before it runs: the steps of the document's
// strategy, the warnings that say what the plan's own counts do not (the recreate strategy deletes
// instances that have no changes), and whether the strategy can run at all. Computed from the same
// checks and step list that the resource manager and the strategy execute, so preview and run
// cannot disagree. Pure: no platform call.
#include <optional>
#include <string>
#include <vector>

#include "apply/strategy.hpp"
#include "apply/types.hpp"

namespace ulvane::apply {

struct ExecutionPreview {
  // The strategy cannot run: the error ApplyDeployment would return for this plan.
  std::optional<ulvane::Error> Refusal;
  // In the order they would be carried out; empty for an empty plan (nothing runs) and with a
  // Refusal.
  std::vector<ExecutionStep> Steps;
  // For the plan's warnings block, after the planner's own.
  std::vector<std::string> Warnings;
  // blue-green and rolling: the strategy's own estimate, health waits included, which stands for
  // the planner's (that knows nothing of waits).
  std::optional<Duration> Estimate;
};

// `config` gives the settings that shape the steps (rolling's batch, recreate's health waits);
// `file` names the deployment file in the advice of the warnings.
ExecutionPreview PreviewExecution(const DeploymentPlan& plan, const config::UlvaneConfig& document,
                                  const EngineProfile& profile, const StrategyConfig& config = {},
                                  std::string_view file = "FILE");

}  // namespace ulvane::apply
