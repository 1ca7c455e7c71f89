#pragma once
// Taking a rollout back: the cloudlets of the file that already run its (new) version go back to
// the version the rest of the fleet runs, and the new app is retired. Nothing is kept on disk:
// which cloudlets are done is read from the platform, as a resumed apply reads it.
//
// The abort is an ordinary plan of the engine, turned round: its app is the old version (already
// there, nothing to do), its instance actions create the old version where only the new one runs,
// and its lineage holds the new version, which the strategy retires. So the strategy's own steps
// carry it out (start beside, wait until Ready, retire), with the executor, its undo journal and
// the action runner exactly as apply has them. The strategy is the file's when it retires other
// versions (blue-green, rolling with its batches), blue-green otherwise.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "apply/types.hpp"

namespace ulvane::apply {

struct AbortPlan {
  // The file turned round: its appVersion the version the fleet goes back to, its strategy the one
  // that carries out the abort, no waves.
  config::UlvaneConfig Document;
  std::shared_ptr<const DeploymentPlan> Plan;
  std::string NewVersion;  // the file's
  std::string OldVersion;  // the one the fleet goes back to
  // The targets (plan positions) that run the new version, and how many run the old one alone
  // (the abort leaves them as they are).
  std::vector<std::size_t> OnNew;
  std::size_t Staying = 0;
  // The old app's manifest as the platform holds it.
  std::string Manifest;
};

// What the platform holds of the file's app in one region: its apps (every version) and their
// instances.
struct RegionHolding {
  std::string Region;
  std::vector<sdk::App> Apps;
  std::vector<sdk::AppInstance> Instances;
};

// The abort of `file`'s rollout from what the platform holds in each region of its targets (a
// region it does not give holds nothing). Pure. In a file over several regions each target is
// taken back in its own region, and the file's app retired in each. Fails when there is nothing
// to abort:
//   "nothing to abort: none of the N cloudlet(s) of the file runs NAME version V"
//   "nothing to go back to: no other version of NAME runs on the file's cloudlets ..."
//   "the file's cloudlets run more than one other version of NAME (1.0 on c2, c3; 0.9 on c4): ..."
//   "nothing to go back to in region R: ..." (the old version's app is not there)
Result<AbortPlan> AbortPlanFrom(const config::UlvaneConfig& file, const std::vector<RegionHolding>& held);

// Reads the apps and instances of `file`'s app in each region of its targets (one search each)
// and plans the abort. Errors: "failed to query the versions of the app: %w", and
// AbortPlanFrom's.
Result<AbortPlan> PlanAbort(const Context& ctx, sdk::LineageClient& client, const config::UlvaneConfig& file,
                            Duration timeout, const ActivityObserverPtr& activities);

// What a finished abort should have left, read again from the platform: no instance of the new
// version on the file's cloudlets, the old version on each cloudlet the abort changed, and the
// new app gone (in each region) unless it keeps instances elsewhere there. One line per difference; none: it
// holds.
std::vector<std::string> AbortDifferences(const AbortPlan& abort, const std::vector<RegionHolding>& held);

// The two searches PlanAbort makes, and AbortDifferences over them. Errors: the reads'.
Result<std::vector<std::string>> ReadAbortDifferences(const Context& ctx, sdk::LineageClient& client,
                                                      const AbortPlan& abort, Duration timeout);

}  // namespace ulvane::apply
