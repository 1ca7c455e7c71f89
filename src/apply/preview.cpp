#include "apply/preview.hpp"

#include <fmt/format.h>

namespace ulvane::apply {

ExecutionPreview PreviewExecution(const DeploymentPlan& plan, const config::UlvaneConfig& document,
                                  const EngineProfile& profile) {
  ExecutionPreview preview;
  // The manager runs no strategy for an empty plan.
  if (plan.IsEmpty()) return preview;
  const std::string name = document.Spec.GetDeploymentStrategy();
  // A strategy that only reports its steps needs neither client nor logger.
  auto strategy = StrategyFactory(nullptr, StrategyConfig{}, nullptr, profile).CreateStrategy(name);
  if (!strategy) {
    preview.Refusal = strategy.error();
    preview.Warnings.push_back(fmt::format(
        "{}: this plan cannot be carried out (only the recreate strategy can run); apply stops before it "
        "asks",
        strategy.error().Message()));
    return preview;
  }
  preview.Steps = (*strategy)->Steps(plan);

  std::size_t recreated = 0;
  std::size_t unchanged = 0;
  bool appRecreated = false;
  for (const ExecutionStep& step : preview.Steps) {
    if (step.Type != ActionType::Delete) continue;
    if (!step.InstanceIndex) {
      appRecreated = true;
      continue;
    }
    ++recreated;
    if (plan.InstanceActions[*step.InstanceIndex].Type == ActionType::None) ++unchanged;
  }
  if (recreated > 0) {
    const std::string without = unchanged > 0 ? fmt::format(" ({} of them without changes)", unchanged) : "";
    preview.Warnings.push_back(fmt::format(
        "Recreate strategy: {} instance(s) will be deleted and re-created{}; each cloudlet is without the "
        "app in between",
        recreated, without));
  }
  if (appRecreated) {
    const std::string app = plan.AppAction.Desired ? plan.AppAction.Desired->Name : plan.ConfigName;
    preview.Warnings.push_back(
        fmt::format("Recreate strategy: application '{}' will be deleted and re-created", app));
  }
  // Without backups a rollback can only undo creations: what the run deletes stays deleted.
  if (!profile.RestoreOnRollback && (recreated > 0 || appRecreated)) {
    const std::string what = recreated > 0 && appRecreated
                                 ? fmt::format("the {} instance(s) and the application", recreated)
                             : recreated > 0 ? fmt::format("the {} instance(s)", recreated)
                                             : std::string("the application");
    preview.Warnings.push_back(fmt::format(
        "Rollback cannot put back {} this run deletes ({}): should the run fail, they stay deleted", what,
        profile.NoRestoreReason));
  }
  return preview;
}

}  // namespace ulvane::apply
