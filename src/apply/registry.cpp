/*
 * Builds the strategy table once, on first use, and finds entries in it by exact, case-sensitive
 * name.
 */
#include "apply/registry.hpp"

#include <array>

namespace ulvane::apply {

std::span<const StrategyEntry> Strategies() {
  // One line per strategy.
  static const std::array<StrategyEntry, 3> kEntries{
      RecreateEntry(),
      BlueGreenEntry(),
      RollingEntry(),
  };
  return kEntries;
}

Result<const StrategyEntry*> FindStrategy(std::string_view name) {
  for (const StrategyEntry& e : Strategies()) {
    // The table is static, so this pointer stays valid until the program ends.
    if (e.Name == name) return &e;
  }
  return Fail(Errorf("unknown deployment strategy: {}", name));
}

}  // namespace ulvane::apply
