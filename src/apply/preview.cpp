#include "apply/preview.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "apply/planner.hpp"
#include "base/format.hpp"

namespace ulvane::apply {
namespace {

// The recreate strategy leaves other versions alone: say where they keep running, and how to
// retire them.
void otherVersionWarnings(const DeploymentPlan& plan, std::string_view file, ExecutionPreview& preview) {
  const std::string app = plan.AppAction.Desired ? plan.AppAction.Desired->Name : plan.ConfigName;
  for (const OtherVersion& v : plan.Lineage.Versions) {
    if (v.Instances.empty()) continue;
    std::vector<std::size_t> targets;
    for (const OtherInstance& i : v.Instances) {
      if (std::ranges::find(targets, i.TargetIndex) == targets.end()) targets.push_back(i.TargetIndex);
    }
    preview.Warnings.push_back(fmt::format(
        "version {} of {} stays running on {} of this file's cloudlets; blue-green or rolling retire it, or "
        "remove it with `ulvane delete -f {} --app-version {}`",
        v.App.Key.Version, app, targets.size(), file, v.App.Key.Version));
  }
}

// What blue-green and rolling will do, in the words of the plan's warnings block.
void sideBySideWarnings(const DeploymentPlan& plan, const std::string& name, const StrategyConfig& config,
                        ExecutionPreview& preview) {
  std::size_t creates = 0;
  std::size_t waits = 0;
  std::size_t retiredInstances = 0;
  std::size_t retiredApps = 0;
  std::size_t deletions = 0;
  for (const ExecutionStep& s : preview.Steps) {
    if (s.Wait) ++waits;
    if (s.Type == ActionType::Create && s.InstanceIndex) ++creates;
    if (s.Type != ActionType::Delete) continue;
    if (s.OldVersion) {
      s.OldInstance ? ++retiredInstances : ++retiredApps;
    } else if (s.InstanceIndex) {
      ++deletions;
    }
  }
  std::vector<std::string> versions;
  for (const OtherVersion& v : plan.Lineage.Versions) {
    if (!v.Instances.empty() || v.InstancesElsewhere == 0) versions.push_back(v.App.Key.Version);
  }
  const std::string old = versions.empty() ? "" : fmt::format(" of version {}", fmt::join(versions, ", "));
  if (name == kStrategyBlueGreen) {
    preview.Warnings.push_back(fmt::format(
        "Blue-green strategy: {} new instance(s) start beside the running ones and must all be Ready (health "
        "check up to {}) before {} old instance(s){} and {} old app(s) are retired; a failure before that "
        "removes what this run created",
        creates, FormatDuration(config.HealthCheckTimeout), retiredInstances, old, retiredApps));
    return;
  }
  const int batch = std::clamp(config.BatchSize, 1, 5);
  std::string what = fmt::format("Rolling strategy: {} cloudlet(s) at a time, in file order", batch);
  if (deletions > 0)
    what += fmt::format("; {} instance(s) of this version are deleted and re-created one batch at a time",
                        deletions);
  what += fmt::format("; {} new instance(s) must be Ready (health check up to {} each batch)", waits,
                      FormatDuration(config.HealthCheckTimeout));
  if (retiredInstances + retiredApps > 0)
    what += fmt::format(" before {} old instance(s){} on their cloudlet are retired, then {} old app(s)",
                        retiredInstances, old, retiredApps);
  preview.Warnings.push_back(std::move(what));
}

}  // namespace

ExecutionPreview PreviewExecution(const DeploymentPlan& plan, const config::UlvaneConfig& document,
                                  const EngineProfile& profile, const StrategyConfig& config,
                                  std::string_view file) {
  ExecutionPreview preview;
  const std::string name = document.Spec.GetDeploymentStrategy();
  if (!RetiresOtherVersions(name)) otherVersionWarnings(plan, file, preview);
  // The manager runs no strategy for an empty plan.
  if (plan.IsEmpty()) return preview;
  // A strategy that only reports its steps needs neither client nor logger.
  auto strategy = StrategyFactory(nullptr, config, nullptr, profile).CreateStrategy(name);
  if (!strategy) {
    preview.Refusal = strategy.error();
    preview.Warnings.push_back(fmt::format("{}: this plan cannot be carried out; apply stops before it asks",
                                           strategy.error().Message()));
    return preview;
  }
  if (auto valid = (*strategy)->Validate(plan); !valid) {
    preview.Refusal = valid.error();
    preview.Warnings.push_back(fmt::format("{}: this plan cannot be carried out; apply stops before it asks",
                                           valid.error().Message()));
    return preview;
  }
  preview.Steps = (*strategy)->Steps(plan);
  if (RetiresOtherVersions(name)) {
    preview.Estimate = (*strategy)->EstimateDuration(plan);
    sideBySideWarnings(plan, name, config, preview);
    return preview;
  }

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
