#pragma once
// The deletion engine's records: the deletion plan that the planner builds from a deployment
// document and the platform's answers, and the result of executing it. One engine serves both API
// versions; the client decides what travels on the wire.
//
// Ownership: a PlanResult owns its plan; a plan owns its app and instance entries. A
// DeletionResult refers to its plan without owning it. Once planned, a plan is only read.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/activity.hpp"
#include "base/bounded_work.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/logger.hpp"
#include "sdk/platform.hpp"

namespace ulvane::deletion {

// The platform operations the engine uses, in slot order.
using UlvaneClientInterface = sdk::DeletionClient;

using WallTime = std::chrono::system_clock::time_point;

// The application found on the platform.
struct AppDeletion {
  std::string Name;
  std::string Version;
  std::string Organization;
  std::string Region;
};

// One instance found on the platform.
struct InstanceDeletion {
  std::string Name;
  std::string Organization;
  std::string Region;
  std::string CloudletOrg;
  std::string CloudletName;
  std::string FlavorName;  // as the platform holds it; shown in the plan's table of targets
};

struct DeletionPlan {
  std::string ConfigName;
  // The app in each region of the targets where it was found, in the order the regions first
  // appear in the file (the platform keys apps by region).
  std::vector<AppDeletion> AppsToDelete;
  std::vector<InstanceDeletion> InstancesToDelete;  // in the order found
  std::string Summary;
  int TotalActions = 0;
  Duration EstimatedDuration{};
  WallTime CreatedAt{};
  bool DryRun = false;  // carried for display only; the executor does not read it

  // No application and no instances.
  bool IsEmpty() const;
  // The console summary; no trailing line break.
  std::string GenerateSummary() const;
};

struct PlanResult {
  std::shared_ptr<const DeletionPlan> Plan;  // none when planning failed
  std::optional<ulvane::Error> Error;        // the first query that failed; none on success
  std::vector<std::string> Warnings;         // in the order they arose, also when planning failed
};

// The outcome of one deletion.
struct DeletionActionResult {
  std::string Type;    // "instance" or "app"
  std::string Target;  // the instance name, or "NAME:VERSION" of the app
  bool Success = false;
  std::optional<ulvane::Error> Error;
  ulvane::Duration Duration{};  // this deletion's client call only, its read-back included
  // The instance's cloudlet (none for the app): all instances share one name, so only this
  // tells them apart, whatever order the deletions ended in.
  std::optional<sdk::CloudletKey> Cloudlet;
  std::string Region;
  // How a deletion whose answer was lost was settled by reading it back: "deleted" (gone),
  // "still there", or "outcome unknown" (the read failed too); empty when the answer came.
  std::string Settled;
};

struct DeletionResult {
  const DeletionPlan* Plan = nullptr;  // not owned
  bool Success = false;
  std::vector<DeletionActionResult> CompletedActions;
  std::vector<DeletionActionResult> FailedActions;
  std::optional<ulvane::Error> Error;  // set exactly when Success is false
  ulvane::Duration Duration{};         // the whole execution
};

// The most deletions (and planning queries) in flight at once.
inline constexpr int kMaxParallel = static_cast<int>(kMaxInFlight);

struct PlanOptions {
  bool DryRun = false;             // copied into the plan; planning is the same
  ActivityObserverPtr Activities;  // told of each query while it is in flight
  // Instance deletions the executor will run at once (1..kMaxParallel): the estimate counts
  // rounds of that many. Above 1 the queries are also made that many at a time; the plan is the
  // same as one made one query after the other.
  int Parallel = 1;
  // After the other queries, look for instances of the app on cloudlets the document does not
  // name (one search); when there are some, the app stays and a warning names them.
  bool KeepAppInUseElsewhere = false;
};

struct ResourceManagerOptions {
  LoggerPtr Logger;                // none: nothing is logged
  ActivityObserverPtr Activities;  // told of each deletion while it is in flight
  int Parallel = 1;                // instance deletions at once, 1..kMaxParallel
};

}  // namespace ulvane::deletion
