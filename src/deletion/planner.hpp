#pragma once
// The deletion planner: finds on the platform the instances of every target of a deployment
// document (targets in document order, one query at a time, or PlanOptions::Parallel at a time
// with the answers taken in that same order) and then its application, in the region of the
// first target, and lists them in a deletion plan. It only reads the platform.
// A query that fails for any reason but absence fails the planning: a plan built from what could
// not be read would leave resources behind and report them gone.
#include <memory>
#include <string>

#include "config/types.hpp"
#include "deletion/types.hpp"

namespace ulvane::deletion {

class UlvanePlanner {
 public:
  explicit UlvanePlanner(std::shared_ptr<UlvaneClientInterface> client) : client_(std::move(client)) {}

  // Always a result. The queries run under `ctx` (no deadline of their own); every query is made
  // even after one failed, so each failure has its warning: "Error querying instances: %v" (the
  // instances found so far are then dropped), "Error querying app: %v". The app found absent
  // through the clients' not-found error also has its warning "Error querying app: %v", and the
  // plan goes on without it; only a bare APIError 404 is absence without a word. After a failed query the
  // result has no plan and its Error is "failed to query instances: %w" or "failed to query app:
  // %w", the first that failed. A document without targets is not looked up at all and gives a
  // plan with nothing in it and a warning saying so.
  Result<PlanResult> PlanWithOptions(const Context& ctx, const config::UlvaneConfig& document,
                                     const PlanOptions& options) const;

 private:
  std::shared_ptr<UlvaneClientInterface> client_;
};

UlvanePlanner NewPlanner(std::shared_ptr<UlvaneClientInterface> client);

// Absence, as sdk::IsNotFound reads it.
bool IsNotFoundError(const Error& err);

}  // namespace ulvane::deletion
