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

constexpr Duration kPerInstance = 5s;
constexpr Duration kForApp = 3s;

std::string generateInstanceName(const config::UlvaneConfig& document) {
  return fmt::format("{}-{}-instance", document.Metadata.Name, document.Metadata.AppVersion);
}

using InstancesAnswer = Result<std::vector<sdk::AppInstance>>;
using AppAnswer = Result<sdk::App>;

// The platform's answers to the planner's queries: asked as they are needed, or all of them at
// once up to a bound, and then handed out in the planner's order.
class Answers {
 public:
  Answers(const Context& ctx, UlvaneClientInterface& client, const config::UlvaneConfig& document,
          const ActivityObserverPtr& activities)
      : ctx_(ctx), client_(client), document_(document), activities_(activities) {}

  // Makes every query now, at most `limit` at once.
  void Prefetch(std::size_t limit) {
    const std::size_t targets = document_.Spec.InfraTemplate.size();
    std::vector<std::optional<InstancesAnswer>> instances(targets);
    std::optional<AppAnswer> app;
    // The app's query goes first, as its answer is the one read last.
    ForEachAtMost(targets + 1, limit, [&](std::size_t i) {
      if (i == 0) {
        app = queryApp();
      } else {
        instances[i - 1] = queryInstances(i - 1);
      }
    });
    instances_ = std::move(instances);
    app_ = std::move(app);
  }

  InstancesAnswer Instances(std::size_t target) {
    if (target < instances_.size() && instances_[target]) return std::move(*instances_[target]);
    return queryInstances(target);
  }
  AppAnswer App() {
    if (app_) return std::move(*app_);
    return queryApp();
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
  AppAnswer queryApp() {
    const config::Metadata& meta = document_.Metadata;
    const Activity query(activities_, fmt::format("querying app {}", meta.Name));
    return client_.ShowApp(ctx_, sdk::AppKey{meta.Organization, meta.Name, meta.AppVersion},
                           document_.Spec.InfraTemplate.front().Region);
  }

  const Context& ctx_;
  UlvaneClientInterface& client_;
  const config::UlvaneConfig& document_;
  const ActivityObserverPtr& activities_;
  std::vector<std::optional<InstancesAnswer>> instances_;
  std::optional<AppAnswer> app_;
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
                                       inst.Key.CloudletKey.Organization, inst.Key.CloudletKey.Name});
    }
  }
  plan.InstancesToDelete = std::move(found);
  return Ok();
}

Result<void> findAppToDelete(Answers& answers, const std::string& region, DeletionPlan& plan,
                             std::vector<std::string>& warnings) {
  auto app = answers.App();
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
  plan.AppToDelete = AppDeletion{app->Key.Name, app->Key.Version, app->Key.Organization, region};
  return Ok();
}

// Instances of the app on cloudlets the document does not name keep it in use: it is then left
// out of the plan, with a warning that names them.
Result<void> keepAppInUseElsewhere(const Context& ctx, UlvaneClientInterface& client,
                                   const config::UlvaneConfig& document, const std::string& region,
                                   DeletionPlan& plan, std::vector<std::string>& warnings) {
  const config::Metadata& meta = document.Metadata;
  auto all = client.ShowAppInstances(ctx, sdk::AppInstanceKey{meta.Organization, "", {}},
                                     sdk::AppKey{meta.Organization, meta.Name, meta.AppVersion}, region);
  if (!all) {
    if (IsNotFoundError(all.error())) return Ok();
    warnings.push_back(fmt::format("Error querying instances: {}", all.error().Message()));
    return Fail(Wrap(all.error(), "failed to query instances"));
  }
  std::vector<std::string> elsewhere;
  for (const sdk::AppInstance& inst : *all) {
    if (inst.AppKey.Version != meta.AppVersion || inst.AppKey.Name != meta.Name) continue;
    const sdk::CloudletKey& c = inst.Key.CloudletKey;
    const bool named = std::ranges::any_of(document.Spec.InfraTemplate, [&](const config::InfraTemplate& t) {
      return t.CloudletOrg == c.Organization && t.CloudletName == c.Name;
    });
    if (!named) elsewhere.push_back(fmt::format("{} on {}:{}", inst.Key.Name, c.Organization, c.Name));
  }
  if (elsewhere.empty()) return Ok();
  warnings.push_back(fmt::format(
      "app {} version {} is kept: {} of its instance(s) remain on cloudlets this file does not name: {}",
      meta.Name, meta.AppVersion, elsewhere.size(), fmt::join(elsewhere, ", ")));
  plan.AppToDelete.reset();
  return Ok();
}

void calculatePlanMetadata(DeletionPlan& plan, int parallel) {
  const int instances = static_cast<int>(plan.InstancesToDelete.size());
  plan.TotalActions = instances + (plan.AppToDelete ? 1 : 0);
  // The instances go in rounds of `parallel`, the app after them.
  const int rounds = (instances + parallel - 1) / parallel;
  plan.EstimatedDuration = kPerInstance * rounds + (plan.AppToDelete ? kForApp : Duration{});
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
    const std::string appRegion = document.Spec.InfraTemplate.front().Region;
    Answers answers(ctx, *client_, document, options.Activities);
    if (parallel > 1) answers.Prefetch(static_cast<std::size_t>(parallel));
    Result<void> instances = findInstancesToDelete(answers, document, *plan, result.Warnings);
    Result<void> app = findAppToDelete(answers, appRegion, *plan, result.Warnings);
    if (!instances || !app) {
      result.Error = !instances ? instances.error() : app.error();
      return result;
    }
    if (options.KeepAppInUseElsewhere && plan->AppToDelete) {
      if (auto kept = keepAppInUseElsewhere(ctx, *client_, document, appRegion, *plan, result.Warnings);
          !kept) {
        result.Error = kept.error();
        return result;
      }
    }
  }
  calculatePlanMetadata(*plan, parallel);
  plan->Summary = plan->GenerateSummary();
  result.Plan = std::move(plan);
  return result;
}

}  // namespace ulvane::deletion
