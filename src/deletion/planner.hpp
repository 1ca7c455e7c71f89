#pragma once
// The deletion planner: finds on the platform the instances of every target of a deployment
// document (targets in document order, one query at a time) and then its application, in the
// region of the first target, and lists them in a deletion plan. It only reads the platform.
// Planning never fails: query errors become warnings and the plan holds whatever was found.
#include <memory>
#include <string>

#include "config/types.hpp"
#include "deletion/types.hpp"

namespace ulvane::deletion {

class UlvanePlanner {
 public:
  explicit UlvanePlanner(std::shared_ptr<UlvaneClientInterface> client) : client_(std::move(client)) {}

  // Always a result with a plan and no error. The queries run under `ctx` (no deadline of their
  // own). Warnings: "Error querying instances: %v" (the instances found so far are then dropped),
  // "Error querying app: %v"; a document without targets is not looked up at all and gives a plan
  // with nothing in it and a warning saying so.
  Result<PlanResult> PlanWithOptions(const Context& ctx, const config::UlvaneConfig& document,
                                     const PlanOptions& options) const;

 private:
  std::shared_ptr<UlvaneClientInterface> client_;
};

UlvanePlanner NewPlanner(std::shared_ptr<UlvaneClientInterface> client);

// Absence, for this engine: the error itself (not one of its causes) is an APIError with status
// 404. A wrapped APIError or the clients' not-found sentinel do not count.
bool IsNotFoundError(const Error& err);

}  // namespace ulvane::deletion
