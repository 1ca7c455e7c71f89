#pragma once
// The rolling strategy: one batch of cloudlets at a time (BatchSize, 1 to 5; one by default), in
// document order, so every other cloudlet keeps serving while a batch changes.
//   - A new appVersion: create the new app; for each batch create the new instances, wait until
//     they are healthy, then retire the old versions' instances there; at the end retire each old
//     app that has no instance left. A failure at batch k deletes the new instances of batches
//     1..k and the new app, and re-creates the old instances the run retired (from backups with
//     the profile's BackupBeforeDelete, else from the planner's records); the old app stays.
//   - The same version, only instance changes (flavor, new cloudlets): for each changed cloudlet
//     (backed up first with the profile's BackupBeforeDelete) delete, create, wait until healthy.
//     A failure restores that batch (with backups) and stops; later cloudlets keep their instance.
//   - The same version with a change of the app: refused before anything changes.
// Log lines start with "[RollingStrategy] ".
#include <memory>

#include "apply/side_by_side.hpp"
#include "apply/strategy.hpp"

namespace ulvane::apply {

// Most cloudlets one rolling batch changes at once.
inline constexpr int kMaxBatch = 5;

class RollingStrategy : public DeploymentStrategyExecutor {
 public:
  RollingStrategy(std::shared_ptr<UlvaneClientInterface> client, StrategyConfig config, LoggerPtr logger,
                  EngineProfile profile)
      : run_(std::move(client), config, std::move(logger), profile, "[RollingStrategy] ") {}

  // Per batch: 120 s for its creations, HealthCheckTimeout, 30 s for its deletions (and the
  // profile's pause for a same-version update); 30 s for the app's creation and each retired
  // app; MaxRetries × RetryDelay.
  Duration EstimateDuration(const DeploymentPlan& plan) const override;
  Outcome<ExecutionResult> Execute(const Context& ctx, const DeploymentPlan& plan,
                                   const config::UlvaneConfig& document,
                                   const std::string& manifestContent) const override;
  DeploymentStrategy GetName() const override { return DeploymentStrategy(kStrategyRolling); }
  // The app changed under the same version.
  Result<void> Validate(const DeploymentPlan& plan) const override;
  // Phase 1: the app's creation; phase k+1: batch k (creations, waits, deletions in that order;
  // for a same-version update deletions, pause, creations, waits); last phase: retired apps.
  std::vector<ExecutionStep> Steps(const DeploymentPlan& plan) const override;

  // The plan positions each batch changes, in document order.
  std::vector<std::vector<std::size_t>> Batches(const DeploymentPlan& plan) const;

 private:
  SideBySide run_;
};

}  // namespace ulvane::apply
