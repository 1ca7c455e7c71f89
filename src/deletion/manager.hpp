#pragma once
// The deletion executor: deletes the instances of a plan one by one, in plan order, then the
// application, and stops at the first failure. No retries, no parallel work, no rollback: what
// was deleted stays deleted. Log lines have no prefix.
#include <functional>
#include <memory>
#include <vector>

#include "deletion/types.hpp"

namespace ulvane::deletion {

class ResourceManagerInterface {
 public:
  virtual ~ResourceManagerInterface() = default;

  // Always a whole result. On failure Success is false, FailedActions holds the one deletion
  // that failed and Error is "failed to delete instance %s: %w" or "failed to delete app %s: %w"
  // around the client's error. An empty plan makes no client call. The result refers to `plan`.
  virtual DeletionResult ExecuteDeletion(const Context& ctx, const DeletionPlan& plan) = 0;
};

using ResourceManagerOption = std::function<void(ResourceManagerOptions&)>;

ResourceManagerOption WithLogger(LoggerPtr logger);

// Starts from empty options (no logger) and applies `options` in order.
std::unique_ptr<ResourceManagerInterface> NewResourceManager(
    std::shared_ptr<UlvaneClientInterface> client, const std::vector<ResourceManagerOption>& options = {});

}  // namespace ulvane::deletion
