/*
 * Works out what a deletion would remove by querying the client, and deletes nothing itself.
 * Instances are looked up for the targets in turn, then the app in the region of the first target;
 * totals and summary follow, since they are computed from the filled plan. A lookup error does not
 * fail the planning: it becomes a warning and leaves that part of the plan empty. A 404 is taken
 * as nothing to delete and gives no warning.
 */
#include "deletion/planner.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sdk/errors.hpp"

namespace ulvane::deletion {
namespace {

using namespace std::chrono_literals;

// Fixed guesses for the estimate, not measurements: two instances and the app come to 2 * 5 + 3 =
// 13 s.
constexpr Duration kPerInstance = 5s;
constexpr Duration kForApp = 3s;

// Instances are searched for under this derived name: "shop" at version "1.2" gives
// "shop-1.2-instance".
std::string generateInstanceName(const config::UlvaneConfig& document) {
  return fmt::format("{}-{}-instance", document.Metadata.Name, document.Metadata.AppVersion);
}

// Appends the instances of every target to `plan`. All or nothing: after a query error that is
// not an absence, nothing found so far is kept.
void findInstancesToDelete(const Context& ctx, UlvaneClientInterface& client,
                           const config::UlvaneConfig& document, DeletionPlan& plan,
                           std::vector<std::string>& warnings, const ActivityObserverPtr& activities) {
  const std::string name = generateInstanceName(document);
  const sdk::AppKey appKey{"", document.Metadata.Name, ""};
  std::vector<InstanceDeletion> found;
  for (const config::InfraTemplate& target : document.Spec.InfraTemplate) {
    const sdk::AppInstanceKey key{document.Metadata.Organization, name,
                                  sdk::CloudletKey{target.CloudletOrg, target.CloudletName}};
    // The address difference is the target's index from 0, plus 1 for display, as in "cloudlet 2
    // of 3". It works only while target is a reference into the vector.
    const Activity query(
        activities,
        fmt::format("querying cloudlet {} of {} ({}:{})", &target - document.Spec.InfraTemplate.data() + 1,
                    document.Spec.InfraTemplate.size(), target.CloudletOrg, target.CloudletName));
    auto instances = client.ShowAppInstances(ctx, key, appKey, target.Region);
    if (!instances) {
      // Absence on one cloudlet says nothing about the others, so the search goes on.
      if (IsNotFoundError(instances.error())) continue;
      warnings.push_back(fmt::format("Error querying instances: {}", instances.error().Message()));
      // Leaves the plan untouched: if the second of three targets fails, the instances found on
      // the first are dropped and the third is not queried.
      return;
    }
    for (const sdk::AppInstance& inst : *instances) {
      // The key parts come from the reply, so the plan names what was actually found; the region
      // is that of the queried target.
      found.push_back(InstanceDeletion{inst.Key.Name, inst.Key.Organization, target.Region,
                                       inst.Key.CloudletKey.Organization, inst.Key.CloudletKey.Name});
    }
  }
  plan.InstancesToDelete = std::move(found);
}

// Fills AppToDelete only from an app the client returned. It runs even when the instance lookup
// ended in a warning.
void findAppToDelete(const Context& ctx, UlvaneClientInterface& client, const config::UlvaneConfig& document,
                     const std::string& region, DeletionPlan& plan, std::vector<std::string>& warnings,
                     const ActivityObserverPtr& activities) {
  const config::Metadata& meta = document.Metadata;
  const Activity query(activities, fmt::format("querying app {}", meta.Name));
  auto app = client.ShowApp(ctx, sdk::AppKey{meta.Organization, meta.Name, meta.AppVersion}, region);
  if (!app) {
    if (!IsNotFoundError(app.error()))
      warnings.push_back(fmt::format("Error querying app: {}", app.error().Message()));
    return;
  }
  plan.AppToDelete = AppDeletion{app->Key.Name, app->Key.Version, app->Key.Organization, region};
}

// Has to run after both lookups, as it counts what they left in the plan.
void calculatePlanMetadata(DeletionPlan& plan) {
  const int instances = static_cast<int>(plan.InstancesToDelete.size());
  plan.TotalActions = instances + (plan.AppToDelete ? 1 : 0);
  plan.EstimatedDuration = kPerInstance * instances + (plan.AppToDelete ? kForApp : Duration{});
}

}  // namespace

// Goes by the status code in the error's payload, not by its text: an error without an APIError
// payload is not an absence, even if its message mentions 404.
bool IsNotFoundError(const Error& err) {
  const sdk::APIError* api = err.Payload<sdk::APIError>();
  return api != nullptr && api->StatusCode == 404;
}

UlvanePlanner NewPlanner(std::shared_ptr<UlvaneClientInterface> client) {
  return UlvanePlanner(std::move(client));
}

// Lookup failures appear only in Warnings, so a caller has to read those to tell an empty plan
// from an incomplete one.
Result<PlanResult> UlvanePlanner::PlanWithOptions(const Context& ctx, const config::UlvaneConfig& document,
                                                  const PlanOptions& options) const {
  auto plan = std::make_shared<DeletionPlan>();
  plan->ConfigName = document.Metadata.Name;
  plan->CreatedAt = std::chrono::system_clock::now();
  plan->DryRun = options.DryRun;

  PlanResult result;
  // Validation rejects such a document; should one arrive anyway, there is no region to look the
  // application up in, and nothing may be deleted on a guess.
  if (document.Spec.InfraTemplate.empty()) {
    result.Warnings.push_back("configuration has no infraTemplate targets: nothing was looked up");
  } else {
    // The first target alone decides where the app is looked up, and so the region it would be
    // deleted from.
    const std::string appRegion = document.Spec.InfraTemplate.front().Region;
    findInstancesToDelete(ctx, *client_, document, *plan, result.Warnings, options.Activities);
    findAppToDelete(ctx, *client_, document, appRegion, *plan, result.Warnings, options.Activities);
  }
  calculatePlanMetadata(*plan);
  // Comes after the totals are set, so that the summary is made from a complete plan.
  plan->Summary = plan->GenerateSummary();
  result.Plan = std::move(plan);
  return result;
}

}  // namespace ulvane::deletion
