#pragma once
// What executing a plan would really do, told before it runs: the steps of the document's
// strategy, the warnings that say what the plan's own counts do not, and whether the strategy
// can run at all. Read off the very step list the executor runs, so preview and run cannot
// disagree. Pure: no platform call.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apply/steps.hpp"
#include "apply/types.hpp"

namespace ulvane::apply {

struct ExecutionPreview {
  // The strategy cannot run: the error ApplyDeployment would return for this plan.
  std::optional<ulvane::Error> Refusal;
  // The step list the executor runs; empty for an empty plan (nothing runs) and with a Refusal.
  std::vector<Step> Plan;
  // Its changes, waits and pauses, one target each, in order.
  std::vector<ExecutionStep> Steps;
  // For the plan's warnings block, after the planner's own.
  std::vector<std::string> Warnings;
  // The strategy's own estimate where it stands for the planner's (health waits included).
  std::optional<Duration> Estimate;
  // The plan's lines about the waves of the file's rollout; none without waves.
  std::vector<std::string> WaveLines;
  // The waves, and how many of them the platform shows done; none without waves.
  std::optional<config::RolloutPlan> Rollout;
  std::size_t WavesDone = 0;
  // The run ends at a manual pause: what to say once it did, and after which wave (from 0).
  std::optional<std::string> Paused;
  std::optional<std::size_t> PausedAfter;
};

// `config` gives the settings that shape the steps (rolling's batch, recreate's health waits);
// `file` names the deployment file in the advice of the warnings.
ExecutionPreview PreviewExecution(const DeploymentPlan& plan, const config::UlvaneConfig& document,
                                  const EngineProfile& profile, const StrategyConfig& config = {},
                                  std::string_view file = "FILE");

// The plan the front end shows, confirms and runs: the planner's, with the strategy's estimate
// (and the summary that prints it) where the strategy gives one, and its preview.
struct FinalPlan {
  std::shared_ptr<const DeploymentPlan> Plan;
  ExecutionPreview Preview;
};
FinalPlan FinishPlan(std::shared_ptr<const DeploymentPlan> planned, const config::UlvaneConfig& document,
                     const EngineProfile& profile, const StrategyConfig& config = {},
                     std::string_view file = "FILE");

}  // namespace ulvane::apply
