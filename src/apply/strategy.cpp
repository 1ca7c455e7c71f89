#include "apply/strategy.hpp"

#include "apply/blue_green_strategy.hpp"
#include "apply/recreate_strategy.hpp"
#include "apply/rolling_strategy.hpp"

namespace ulvane::apply {

Result<void> StrategyAvailable(const std::string& name) {
  if (name == kStrategyRecreate || name == kStrategyBlueGreen || name == kStrategyRolling) return Ok();
  return Fail(Errorf("unknown deployment strategy: {}", name));
}

Result<std::unique_ptr<DeploymentStrategyExecutor>> StrategyFactory::CreateStrategy(
    const std::string& name) const {
  if (auto available = StrategyAvailable(name); !available) return Fail(available.error());
  if (name == kStrategyBlueGreen)
    return std::make_unique<BlueGreenStrategy>(client_, config_, logger_, profile_);
  if (name == kStrategyRolling) return std::make_unique<RollingStrategy>(client_, config_, logger_, profile_);
  return std::make_unique<RecreateStrategy>(client_, config_, logger_, profile_);
}

}  // namespace ulvane::apply
