#pragma once
// The deletion executor: deletes the instances of a plan, then the application, and stops at the
// first failure. By default the instances go one by one in plan order; with a parallel bound
// above 1 up to that many are deleted at once, each worker taking the next instance of the plan.
// No retries of its own (the transport's only), no rollback: what was deleted stays deleted. Log
// lines have no prefix; with several deletions in flight they and the result's lists come in
// the order things happened.
#include <functional>
#include <memory>
#include <vector>

#include "deletion/types.hpp"

namespace ulvane::deletion {

class ResourceManagerInterface {
 public:
  virtual ~ResourceManagerInterface() = default;

  // Always a whole result. On failure Success is false, FailedActions holds the deletion that
  // failed and Error is "failed to delete instance %s: %w" or "failed to delete app %s: %w"
  // around the client's error. In parallel, no instance deletion starts after a failure or once
  // `ctx` is stopped; those in flight finish and are recorded, a further failure among them too
  // (Error names the first to fail). The app is deleted only after every instance was. An
  // empty plan makes no client call. The result refers to `plan`. Safe to call from one thread.
  virtual DeletionResult ExecuteDeletion(const Context& ctx, const DeletionPlan& plan) = 0;
};

using ResourceManagerOption = std::function<void(ResourceManagerOptions&)>;

ResourceManagerOption WithLogger(LoggerPtr logger);
// Up to `count` instance deletions at once, bounded to 1..kMaxParallel.
ResourceManagerOption WithParallel(int count);

// Starts from empty options (no logger) and applies `options` in order.
std::unique_ptr<ResourceManagerInterface> NewResourceManager(
    std::shared_ptr<UlvaneClientInterface> client, const std::vector<ResourceManagerOption>& options = {});

}  // namespace ulvane::deletion
