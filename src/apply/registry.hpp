#pragma once
// The strategies, one entry each: what a document's deploymentStrategy names. Validation, the
// planner, the preview, the estimate, the executor and status read this table; nothing else
// compares strategy names. A new strategy is one file (its entry function) and one line in
// registry.cpp.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apply/steps.hpp"
#include "apply/types.hpp"

namespace ulvane::apply {

// What shapes a strategy's steps besides the plan.
struct StepSettings {
  EngineProfile Profile;
  StrategyConfig Config;
};

struct StrategyEntry {
  std::string_view Name;
  // Log lines start with this ("[RecreateStrategy] ").
  std::string_view LogPrefix;
  // It starts the new version beside the old ones and retires them: the planner reads the other
  // versions for it (a failed read is an error), and they count as part of the plan.
  bool RetiresOtherVersions = false;
  // Its Estimate stands for the planner's in the plan (which knows nothing of health waits).
  bool ReplacesPlanEstimate = false;
  // The steps that carry out the plan, in order.
  std::function<std::vector<Step>(const DeploymentPlan&, const StepSettings&)> Steps;
  // Why the plan cannot be carried out without an outage; none: it can.
  std::function<std::optional<Error>(const DeploymentPlan&)> Refusal;
  // The plan's warnings about what the steps do; `file` names the deployment file in advice.
  std::function<std::vector<std::string>(const DeploymentPlan&, const std::vector<Step>&, const StepSettings&,
                                         std::string_view file)>
      Warnings;
  // How long the steps may take; pure.
  std::function<Duration(const DeploymentPlan&, const std::vector<Step>&, const StepSettings&)> Estimate;
};

// Every strategy, in the order documents list them.
std::span<const StrategyEntry> Strategies();
// The entry of that exact name; none: "unknown deployment strategy: %s".
Result<const StrategyEntry*> FindStrategy(std::string_view name);

// The entries, each in its own file.
StrategyEntry RecreateEntry();
StrategyEntry BlueGreenEntry();
StrategyEntry RollingEntry();

}  // namespace ulvane::apply
