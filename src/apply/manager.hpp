#pragma once
// The resource manager: the entry point of plan execution. It checks that there is something to
// do, picks the document's strategy, logs its estimate, runs it, and after a failure rolls back:
// reads back every failed creation whose outcome is unknown (deleting it when it is this run's,
// reporting it as "outcome unknown" when it cannot be read), deletes what the run created and,
// with the profile's RestoreOnRollback, re-creates from backups what the run deleted (only that:
// a backup of something whose deletion failed or never ran is left unused); without it, every
// deletion of the run is reported as not restored. "Rollback completed successfully" is logged
// only when nothing is reported. Log lines carry the prefix "[ResourceManager] ".
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apply/types.hpp"

namespace ulvane::apply {

class ResourceManagerInterface {
 public:
  virtual ~ResourceManagerInterface() = default;

  // Always returns a result, also together with an error. Errors before the strategy runs come
  // back twice: Err is the cause itself, the result's Error carries it wrapped with the step
  // ("prerequisites validation failed: %w", "failed to create deployment strategy: %w",
  // "strategy validation failed: %w"). A failed run returns the strategy's result and error
  // unchanged, whatever the rollback did; the result tells what it did: RollbackAttempted,
  // RollbackFailures, and RollbackPerformed/RollbackSuccess both true only when nothing failed.
  virtual Outcome<ExecutionResult> ApplyDeployment(const Context& ctx, const DeploymentPlan& plan,
                                                   const config::UlvaneConfig& document,
                                                   const std::string& manifestContent) = 0;
  // Every step is attempted; failures come back together as "rollback encountered %d errors: %v".
  virtual Result<void> RollbackDeployment(const Context& ctx, const ExecutionResult& result) = 0;
  // "deployment plan is empty - no actions to perform", "Ulvane client is not configured".
  virtual Result<void> ValidatePrerequisites(const Context& ctx, const DeploymentPlan& plan) = 0;
};

using ResourceManagerOption = std::function<void(ResourceManagerOptions&)>;

ResourceManagerOption WithLogger(LoggerPtr logger);

// Starts from the defaults of ResourceManagerOptions, applies the options in order. Never fails;
// a null client is reported only by ValidatePrerequisites.
std::unique_ptr<ResourceManagerInterface> NewResourceManager(
    std::shared_ptr<UlvaneClientInterface> client, EngineProfile profile,
    const std::vector<ResourceManagerOption>& options = {});

}  // namespace ulvane::apply
