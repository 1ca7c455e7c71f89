#pragma once
// What `status` knows about a deployment: the app and one instance per target of the deployment
// file, as the platform holds them, and whether each matches the file. The platform is read with
// a few reads in flight at once; the decision "in sync" is the deployment planner's own, made
// over what was read, so that a status in sync and an `apply` with nothing to do cannot
// disagree.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apply/planner.hpp"
#include "apply/waves.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "config/rollout.hpp"
#include "config/types.hpp"
#include "sdk/platform.hpp"
#include "sdk/records.hpp"

namespace ulvane::status {

struct AppStatus {
  sdk::AppKey key;
  std::string region;
  std::optional<sdk::App> app;           // as read; none when missing or when the read failed
  std::optional<Error> readError;        // the read failed (a not-found answer is no failure)
  bool inSync = false;                   // read, present, and the planner has nothing to do
  std::optional<bool> manifestMatches;   // none unless the app was read and found
  std::optional<bool> rulesMatch;        // outbound connections; as above
  std::vector<std::string> differences;  // the planner's change lines, or why it would create
};

struct InstanceStatus {
  config::InfraTemplate target;
  std::string name;
  std::optional<sdk::AppInstance> instance;  // as read; none when missing or the read failed
  std::optional<Error> readError;
  bool inSync = false;
  std::vector<std::string> differences;
  // Read and Ready by the health check's rule (apply::ClassifyState): what a gate waits for.
  bool ready = false;
};

// Whether the instance's state is healthy by the health check's rule (apply::ClassifyState):
// "Ready" in any letter case.
bool IsReady(const sdk::AppInstance& instance);

// The file's rollout as the platform shows it: how far its waves have come, which cloudlets run the
// file's version and which another one.
struct RolloutStatus {
  std::string version;                 // the file's
  config::RolloutPlan waves;           // the file's waves; one wave for a file without them
  apply::RolloutProgress progress;     // by the rule a resumed apply goes on with
  std::vector<std::size_t> onVersion;  // targets with an instance of the file's version
  // How many targets of the first wave not done run the file's version already (a wave under
  // way, not a pause).
  std::size_t nextStarted = 0;
  // Each other version (in version order) and the targets it runs on without the file's version.
  std::vector<std::pair<std::string, std::vector<std::size_t>>> others;
};

struct StatusReport {
  AppStatus app;  // in the first target's region
  // The app in each further region the targets name, in the order the regions first appear.
  std::vector<AppStatus> otherRegionApps;
  std::vector<InstanceStatus> instances;  // in the file's order of targets
  // The planner's plan over the reads, for whoever wants its states (a diff).
  std::shared_ptr<const apply::DeploymentPlan> plan;
  // The app's other versions and their instances on the file's cloudlets, when they were read.
  apply::VersionLineage otherVersions;
  // Their read failed: not one of FailedReads (the app's and the instances' reads), but the
  // report is then not in sync and the command fails.
  std::optional<Error> otherVersionsError;
  // The file's strategy retires other versions (blue-green, rolling): left-over ones are drift.
  bool retiresOtherVersions = false;
  // A rollout in progress: the file has waves (spec.rollout), or the platform holds the file's
  // version on some of its cloudlets and another version on others. None otherwise, and when the other
  // versions were not read.
  std::optional<RolloutStatus> rollout;

  // Other versions that the file's strategy would retire: every one for blue-green and rolling
  // (an instance on the file's cloudlets, or an app with no instance elsewhere); none otherwise.
  std::vector<const apply::OtherVersion*> LeftOver() const;

  // Every app read: app, then otherRegionApps.
  std::vector<const AppStatus*> Apps() const;
  std::size_t FailedReads() const;
  // Instances found that are ready (IsReady).
  std::size_t ReadyInstances() const;
  // Every instance of the file was read, exists and is ready.
  bool AllReady() const;
  // Every read succeeded and nothing differs (nor is left over): `apply` would have nothing to do.
  bool InSync() const;
};

struct StatusReadOptions {
  std::size_t inFlight = 5;  // reads at once
  // Deadline of each read, retries included: the planner's.
  Duration timeout = apply::DefaultPlanOptions().Timeout;
  // Reads the app's other versions after the other reads; none: they are not read.
  sdk::LineageClient* lineage = nullptr;
};

// Reads the app and every target's instance through `client` (thread-safe, as the platform
// clients are), at most `options.inFlight` at once, and compares them with `document` (a loaded
// and validated file) through the planner. A failed read is reported in its entry, not as an
// error. Errors: "failed to compare with the deployment file: %w" when the planner fails (the
// manifest cannot be hashed, say).
Result<StatusReport> ReadStatus(const Context& ctx, sdk::ApplyClient& client,
                                const config::UlvaneConfig& document, const StatusReadOptions& options = {});

}  // namespace ulvane::status
