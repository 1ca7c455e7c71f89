/*
 * Turns a strategy name into an executor, with the name check kept as a function of its own.
 */
#include "apply/strategy.hpp"

#include "apply/recreate_strategy.hpp"

namespace ulvane::apply {

Result<void> StrategyAvailable(const std::string& name) {
  if (name == kStrategyRecreate) return Ok();
  if (name == kStrategyBlueGreen) return Fail("blue-green strategy not yet implemented");
  if (name == kStrategyRolling) return Fail("rolling strategy not yet implemented");
  return Fail(Errorf("unknown deployment strategy: {}", name));
}

Result<std::unique_ptr<DeploymentStrategyExecutor>> StrategyFactory::CreateStrategy(
    const std::string& name) const {
  // Past this check the name can only be "recreate", so the next line needs no second comparison.
  if (auto available = StrategyAvailable(name); !available) return Fail(available.error());
  return std::make_unique<RecreateStrategy>(client_, config_, logger_, profile_);
}

}  // namespace ulvane::apply
