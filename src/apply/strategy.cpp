#include "apply/strategy.hpp"

#include "apply/recreate_strategy.hpp"

namespace ulvane::apply {

Result<std::unique_ptr<DeploymentStrategyExecutor>> StrategyFactory::CreateStrategy(
    const std::string& name) const {
  if (name == kStrategyRecreate)
    return std::make_unique<RecreateStrategy>(client_, config_, logger_, profile_);
  if (name == kStrategyBlueGreen) return Fail("blue-green strategy not yet implemented");
  if (name == kStrategyRolling) return Fail("rolling strategy not yet implemented");
  return Fail(Errorf("unknown deployment strategy: {}", name));
}

}  // namespace ulvane::apply
