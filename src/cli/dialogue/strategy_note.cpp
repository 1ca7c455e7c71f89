/*
 * Words the strategy line: the name comes from GetDeploymentStrategy() either way, and an empty
 * field changes only the stated origin.
 */
#include "cli/dialogue/strategy_note.hpp"

#include <fmt/format.h>

namespace ulvane::cli {

std::string StrategyNote(const config::Spec& spec) {
  if (spec.DeploymentStrategy.empty())
    return fmt::format("Strategy: {} (the default: deploymentStrategy not set)",
                       spec.GetDeploymentStrategy());
  return fmt::format("Strategy: {} (deploymentStrategy)", spec.GetDeploymentStrategy());
}

}  // namespace ulvane::cli
