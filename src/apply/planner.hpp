#pragma once
// The deployment planner: builds the desired state of the app and of one instance per target from
// a validated document, reads the current state from the platform (the app first, then each
// target, one query at a time), compares them and decides, for each, "CREATE", "UPDATE" or
// "NONE". It only reads the platform. No state between calls: separate runs may go on in parallel.
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "apply/types.hpp"

namespace ulvane::apply {

// The state of an app as the platform holds it, in the form the planner compares.
AppState CurrentAppState(const sdk::App& app, const std::string& region);

struct PlanOptions {
  bool DryRun = false;                          // copied into the plan; planning is the same
  bool SkipStateCheck = false;                  // no queries: "CREATE" for the app and every instance
  Duration Timeout = std::chrono::seconds(30);  // deadline of each single platform query
  ActivityObserverPtr Activities;               // told of each query while it is in flight
};

PlanOptions DefaultPlanOptions();

class UlvanePlanner {
 public:
  // `changesOut` receives the "Changes: [...]" line written while planning an app that changed
  // (standard output by default); nullptr writes nothing.
  explicit UlvanePlanner(std::shared_ptr<UlvaneClientInterface> client, std::ostream* changesOut = &std::cout)
      : client_(std::move(client)), changesOut_(changesOut) {}

  // The same planner, reading the app's other versions through `lineage` after the specified
  // queries: when the app action is "CREATE", and always for a strategy that retires versions
  // (blue-green, rolling). One search for the apps, one for their instances; a failure of either
  // is "failed to query other versions of the app: %w". Without it no lineage is read (the plan's
  // Lineage.Read stays false; status reads the versions itself).
  UlvanePlanner WithLineage(std::shared_ptr<sdk::LineageClient> lineage) const {
    UlvanePlanner p = *this;
    p.lineage_ = std::move(lineage);
    return p;
  }

  // On success: Value holds the plan and the warnings, no error. On failure: Value holds no plan
  // and no warnings and its Error is set, and Err is set too. Failures:
  //   "failed to calculate manifest hash: %w" (around "failed to open manifest file: %w" or
  //     "failed to hash manifest file: %w")
  //   "failed to query current app state: %w", "failed to query current instance state: %w"
  //   an invalid plan: Value.Error is "invalid deployment plan: %w", Err the validation error.
  Outcome<PlanResult> PlanWithOptions(const Context& ctx, const config::UlvaneConfig& document,
                                      const PlanOptions& options) const;

  // The comparisons (pure). In every change line the current value comes first.
  // Change lines and whether the manifest hash differs (both hashes non-empty and different).
  // For a Docker app that names an image, a different image on the platform (or none) is the
  // line "Image changed: A -> B", A "(none)" when the platform has no image path.
  struct AppComparison {
    std::vector<std::string> Changes;
    bool ManifestChanged = false;
  };
  static AppComparison compareAppStates(const AppState& current, const AppState& desired);
  // Rules compared as sets keyed by lower-cased protocol, ports and remote CIDR; all "Added"
  // lines before all "Removed" lines.
  static std::vector<std::string> compareOutboundConnections(const std::vector<sdk::SecurityRule>& current,
                                                             const std::vector<sdk::SecurityRule>& desired);
  static std::vector<std::string> compareInstanceStates(const InstanceState& current,
                                                        const InstanceState& desired);

 private:
  std::shared_ptr<UlvaneClientInterface> client_;
  std::ostream* changesOut_;
  std::shared_ptr<sdk::LineageClient> lineage_;
};

// Whether the strategy named starts a new version beside the old and retires the old one.
bool RetiresOtherVersions(const std::string& strategy);

// The other versions of `document`'s app in `region` from the two searches' answers: every app of
// that organization and name but another version, with its instances sorted onto the document's
// targets (by cloudlet) or counted as elsewhere. Pure.
VersionLineage BuildLineage(const config::UlvaneConfig& document, const std::string& region,
                            std::vector<sdk::App> apps, std::vector<sdk::AppInstance> instances);

// The two searches and BuildLineage.
Result<VersionLineage> ReadLineage(sdk::LineageClient& client, const Context& ctx,
                                   const config::UlvaneConfig& document, Duration timeout,
                                   const ActivityObserverPtr& activities);

UlvanePlanner NewPlanner(std::shared_ptr<UlvaneClientInterface> client,
                         std::ostream* changesOut = &std::cout);

// Whether a failed query means "absent" to the planner (it then plans a creation) rather than a
// failure that ends planning.
bool IsNotFound(const std::optional<Error>& err);

// "%s-%s-instance" from the document's name and app version: every target shares it.
std::string GetInstanceName(const config::UlvaneConfig& document);

// Lower-case hex SHA-256 of the file's bytes, streamed; "" for an empty path.
Result<std::string> CalculateManifestHash(const std::string& path);

}  // namespace ulvane::apply
