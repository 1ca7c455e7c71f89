#pragma once
// The blue-green strategy: the new version starts beside the old one on every cloudlet, and the
// old one is retired only once every new instance is healthy.
//   1. create the new app (when its action is "CREATE");
//   2. create every new instance, five at once;
//   3. wait until all of them are healthy (the health component);
//   4. retire the old versions' instances on the document's cloudlets, five at once;
//   5. retire each old app that no longer has an instance (after the profile's pause).
// A failure or an interrupt before phase 4 deletes what the run created and leaves the old
// version untouched. A failure in phases 4-5 leaves the new, healthy version serving and reports
// what of the old one remains; a later run retires the rest. It needs a new appVersion: a change
// of the app or of an instance under the same version is refused before anything changes.
// Log lines start with "[BlueGreenStrategy] ".
#include <memory>

#include "apply/side_by_side.hpp"
#include "apply/strategy.hpp"

namespace ulvane::apply {

class BlueGreenStrategy : public DeploymentStrategyExecutor {
 public:
  BlueGreenStrategy(std::shared_ptr<UlvaneClientInterface> client, StrategyConfig config, LoggerPtr logger,
                    EngineProfile profile)
      : run_(std::move(client), config, std::move(logger), profile, "[BlueGreenStrategy] ") {}

  // App creation 30 s, 120 s per round of five creations, HealthCheckTimeout, 30 s per round of
  // five retirements, 30 s per retired app, the profile's pause, MaxRetries × RetryDelay.
  Duration EstimateDuration(const DeploymentPlan& plan) const override;
  Outcome<ExecutionResult> Execute(const Context& ctx, const DeploymentPlan& plan,
                                   const config::UlvaneConfig& document,
                                   const std::string& manifestContent) const override;
  DeploymentStrategy GetName() const override { return DeploymentStrategy(kStrategyBlueGreen); }
  // The app changed under the same version, or an instance changed under it.
  Result<void> Validate(const DeploymentPlan& plan) const override;
  std::vector<ExecutionStep> Steps(const DeploymentPlan& plan) const override;

 private:
  SideBySide run_;
};

}  // namespace ulvane::apply
