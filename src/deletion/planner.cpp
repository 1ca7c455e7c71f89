#include "deletion/planner.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/bounded_work.hpp"
#include "sdk/errors.hpp"

namespace ulvane::deletion {
namespace {

using namespace std::chrono_literals;

// Fixed guesses for the estimate, not measurements: two instances and the app come to 2 * 5 + 3 =
// 13 s.
constexpr Duration kPerInstance = 5s;
constexpr Duration kForApp = 3s;

std::string generateInstanceName(const config::UlvaneConfig& document) {
  return document.InstanceName();
}

using InstancesAnswer = Result<std::vector<sdk::AppInstance>>;
using AppAnswer = Result<sdk::App>;

// The platform's answers to the planner's queries: asked as they are needed, or all of them at
// once up to a bound, and then handed out in the planner's order.
class Answers {
 public:
  Answers(const Context& ctx, UlvaneClientInterface& client, const config::UlvaneConfig& document,
          const std::vector<std::string>& regions, const ActivityObserverPtr& activities)
      : ctx_(ctx), client_(client), document_(document), regions_(regions), activities_(activities) {}

  // Makes every query now, at most `limit` at once.
  void Prefetch(std::size_t limit) {
    const std::size_t targets = document_.Spec.InfraTemplate.size();
    const std::size_t apps = regions_.size();
    std::vector<std::optional<InstancesAnswer>> instances(targets);
    std::vector<std::optional<AppAnswer>> app(apps);
    // The app's queries go first, as their answers are the ones read last.
    ForEachAtMost(apps + targets, limit, [&](std::size_t i) {
      if (i < apps) {
        app[i] = queryApp(i);
      } else {
        instances[i - apps] = queryInstances(i - apps);
      }
    });
    instances_ = std::move(instances);
    apps_ = std::move(app);
  }

  InstancesAnswer Instances(std::size_t target) {
    if (target < instances_.size() && instances_[target]) return std::move(*instances_[target]);
    return queryInstances(target);
  }
  // The app in the region-th region.
  AppAnswer App(std::size_t region) {
    if (region < apps_.size() && apps_[region]) return std::move(*apps_[region]);
    return queryApp(region);
  }

 private:
  InstancesAnswer queryInstances(std::size_t i) {
    const config::InfraTemplate& target = document_.Spec.InfraTemplate[i];
    const sdk::AppInstanceKey key{document_.Metadata.Organization, generateInstanceName(document_),
                                  sdk::CloudletKey{target.CloudletOrg, target.CloudletName}};
    const Activity query(activities_, fmt::format("querying cloudlet {} of {} ({}:{})", i + 1,
                                                  document_.Spec.InfraTemplate.size(), target.CloudletOrg,
                                                  target.CloudletName));
    return client_.ShowAppInstances(ctx_, key, sdk::AppKey{"", document_.Metadata.Name, ""}, target.Region);
  }
  AppAnswer queryApp(std::size_t region) {
    const config::Metadata& meta = document_.Metadata;
    const Activity query(activities_, regions_.size() > 1
                                          ? fmt::format("querying app {} in {}", meta.Name, regions_[region])
                                          : fmt::format("querying app {}", meta.Name));
    return client_.ShowApp(ctx_, sdk::AppKey{meta.Organization, meta.Name, meta.AppVersion},
                           regions_[region]);
  }

  const Context& ctx_;
  UlvaneClientInterface& client_;
  const config::UlvaneConfig& document_;
  const std::vector<std::string>& regions_;
  const ActivityObserverPtr& activities_;
  std::vector<std::optional<InstancesAnswer>> instances_;
  std::vector<std::optional<AppAnswer>> apps_;
};

// Appends the instances of every target to `plan`. All or nothing: after a query error that is
// not an absence, nothing found so far is kept and the error is returned.
Result<void> findInstancesToDelete(Answers& answers, const config::UlvaneConfig& document, DeletionPlan& plan,
                                   std::vector<std::string>& warnings) {
  std::vector<InstanceDeletion> found;
  for (std::size_t i = 0; i < document.Spec.InfraTemplate.size(); ++i) {
    const config::InfraTemplate& target = document.Spec.InfraTemplate[i];
    auto instances = answers.Instances(i);
    if (!instances) {
      if (IsNotFoundError(instances.error())) continue;
      warnings.push_back(fmt::format("Error querying instances: {}", instances.error().Message()));
      return Fail(Wrap(instances.error(), "failed to query instances"));
    }
    for (const sdk::AppInstance& inst : *instances) {
      found.push_back(InstanceDeletion{inst.Key.Name, inst.Key.Organization, target.Region,
                                       inst.Key.CloudletKey.Organization, inst.Key.CloudletKey.Name,
                                       inst.Flavor.Name});
    }
  }
  plan.InstancesToDelete = std::move(found);
  return Ok();
}

Result<void> findAppToDelete(Answers& answers, std::size_t index, const std::string& region,
                             DeletionPlan& plan, std::vector<std::string>& warnings) {
  auto app = answers.App(index);
  if (!app) {
    const Error& err = app.error();
    // The platform's own 404, unwrapped: absent, nothing to say.
    if (const sdk::APIError* api = err.Payload<sdk::APIError>(); api != nullptr && api->StatusCode == 404)
      return Ok();
    warnings.push_back(fmt::format("Error querying app: {}", err.Message()));
    // Absent as the clients report it (their not-found error): the warning says so, and the plan
    // goes on without the app.
    if (IsNotFoundError(err)) return Ok();
    return Fail(Wrap(err, "failed to query app"));
  }
  plan.AppsToDelete.push_back(AppDeletion{app->Key.Name, app->Key.Version, app->Key.Organization, region});
  return Ok();
}

// Instances of the app in its region on cloudlets the document does not name there keep it in
// use: it is then left out of the plan, with a warning that names them. `severalRegions`: the
// warning says which region's app it is.
Result<bool> keepAppInUseElsewhere(const Context& ctx, UlvaneClientInterface& client,
                                   const config::UlvaneConfig& document, const std::string& region,
                                   bool severalRegions, std::vector<std::string>& warnings) {
  const config::Metadata& meta = document.Metadata;
  auto all = client.ShowAppInstances(ctx, sdk::AppInstanceKey{meta.Organization, "", {}},
                                     sdk::AppKey{meta.Organization, meta.Name, meta.AppVersion}, region);
  if (!all) {
    if (IsNotFoundError(all.error())) return false;
    warnings.push_back(fmt::format("Error querying instances: {}", all.error().Message()));
    return Fail(Wrap(all.error(), "failed to query instances"));
  }
  std::vector<std::string> elsewhere;
  for (const sdk::AppInstance& inst : *all) {
    if (inst.AppKey.Version != meta.AppVersion || inst.AppKey.Name != meta.Name) continue;
    const sdk::CloudletKey& c = inst.Key.CloudletKey;
    const bool named = std::ranges::any_of(document.Spec.InfraTemplate, [&](const config::InfraTemplate& t) {
      return t.Region == region && t.CloudletOrg == c.Organization && t.CloudletName == c.Name;
    });
    if (!named) elsewhere.push_back(fmt::format("{} on {}:{}", inst.Key.Name, c.Organization, c.Name));
  }
  if (elsewhere.empty()) return false;
  warnings.push_back(fmt::format(
      "app {} version {}{} is kept: {} of its instance(s) remain on cloudlets this file does not name: {}",
      meta.Name, meta.AppVersion, severalRegions ? fmt::format(" in region {}", region) : std::string(),
      elsewhere.size(), fmt::join(elsewhere, ", ")));
  return true;
}

void calculatePlanMetadata(DeletionPlan& plan, int parallel) {
  const int instances = static_cast<int>(plan.InstancesToDelete.size());
  const int apps = static_cast<int>(plan.AppsToDelete.size());
  plan.TotalActions = instances + apps;
  // The instances go in rounds of `parallel`, the app after them.
  const int rounds = (instances + parallel - 1) / parallel;
  plan.EstimatedDuration = kPerInstance * rounds + kForApp * apps;
}

}  // namespace

bool IsNotFoundError(const Error& err) {
  return sdk::IsNotFound(err);
}

UlvanePlanner NewPlanner(std::shared_ptr<UlvaneClientInterface> client) {
  return UlvanePlanner(std::move(client));
}

Result<PlanResult> UlvanePlanner::PlanWithOptions(const Context& ctx, const config::UlvaneConfig& document,
                                                  const PlanOptions& options) const {
  const int parallel = std::clamp(options.Parallel, 1, kMaxParallel);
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
    // The platform keys apps by region: the app is looked up in each region of the targets.
    std::vector<std::string> regions;
    for (const config::InfraTemplate& t : document.Spec.InfraTemplate) {
      if (std::ranges::find(regions, t.Region) == regions.end()) regions.push_back(t.Region);
    }
    Answers answers(ctx, *client_, document, regions, options.Activities);
    if (parallel > 1) answers.Prefetch(static_cast<std::size_t>(parallel));
    std::optional<Error> failed;
    if (Result<void> instances = findInstancesToDelete(answers, document, *plan, result.Warnings); !instances)
      failed = instances.error();
    for (std::size_t r = 0; r < regions.size(); ++r) {
      Result<void> app = findAppToDelete(answers, r, regions[r], *plan, result.Warnings);
      if (!app && !failed) failed = app.error();
    }
    if (failed) {
      result.Error = std::move(failed);
      return result;
    }
    if (options.KeepAppInUseElsewhere) {
      std::vector<AppDeletion> apps;
      for (AppDeletion& app : plan->AppsToDelete) {
        auto kept =
            keepAppInUseElsewhere(ctx, *client_, document, app.Region, regions.size() > 1, result.Warnings);
        if (!kept) {
          result.Error = kept.error();
          return result;
        }
        if (!*kept) apps.push_back(std::move(app));
      }
      plan->AppsToDelete = std::move(apps);
    }
  }
  calculatePlanMetadata(*plan, parallel);
  plan->Summary = plan->GenerateSummary();
  result.Plan = std::move(plan);
  return result;
}

}  // namespace ulvane::deletion
