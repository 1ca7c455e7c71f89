/*
 * Carries out a deletion plan against the platform client and records what happened to each
 * deletion it tried. Instances go first, one by one or through a pool of workers, and both ways
 * share the same call, logging and error wording; apps follow once no instance has failed. When
 * the client's error leaves open whether a deletion took effect, the platform is read back and the
 * answer decides between success and failure. The first failure ends the run and becomes the
 * result's error, while the actions completed before it stay listed. The options are resolved
 * once, when the manager is built.
 */
#include "deletion/manager.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/bounded_work.hpp"
#include "base/format.hpp"
#include "sdk/errors.hpp"

namespace ulvane::deletion {
namespace {

// A stopped run still reads back the deletions whose answers were lost, but not forever.
constexpr Duration kReadBackLimitAfterStop = std::chrono::minutes(1);

class UlvaneResourceManager final : public ResourceManagerInterface {
 public:
  // The bound is clamped here as well as in WithParallel, since an option is an arbitrary function
  // and may set Parallel directly. A value of 0 or -3 becomes 1, which selects the one by one
  // path.
  UlvaneResourceManager(std::shared_ptr<UlvaneClientInterface> client, ResourceManagerOptions options)
      : client_(std::move(client)),
        logger_(std::move(options.Logger)),
        activities_(std::move(options.Activities)),
        parallel_(std::clamp(options.Parallel, 1, kMaxParallel)) {}

  DeletionResult ExecuteDeletion(const Context& ctx, const DeletionPlan& plan) override;

 private:
  // Without a logger nothing is formatted, but callers still evaluate the arguments.
  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    if (logger_) logger_->Printf(format, std::forward<Args>(args)...);
  }

  // One instance's deletion; a failure carries the client's error.
  DeletionActionResult callDelete(const Context& ctx, const InstanceDeletion& inst);
  void logOutcome(const DeletionActionResult& action);
  void logSettled(const DeletionActionResult& action);
  // Deletes the plan's instances up to parallel_ at once, each worker taking the next one in plan
  // order. Returns the first failure's error.
  std::optional<Error> deleteInParallel(const Context& ctx, const DeletionPlan& plan, DeletionResult& result);

  std::shared_ptr<UlvaneClientInterface> client_;
  LoggerPtr logger_;
  ActivityObserverPtr activities_;
  int parallel_;
};

// Needs action.Error to be set. The last placeholder is filled with the wrapped error, so only the
// target is passed; the same holds for the other Wrapf calls here.
Error instanceError(const DeletionActionResult& action) {
  return Wrapf(*action.Error, "failed to delete instance {}: {}", action.Target);
}

// Fills in only what identifies the instance, for deletions that were called and for one that a
// stop kept from starting. The outcome is left to the caller.
DeletionActionResult instanceResult(const InstanceDeletion& inst) {
  DeletionActionResult r;
  r.Type = "instance";
  r.Target = inst.Name;
  r.Cloudlet = sdk::CloudletKey{inst.CloudletOrg, inst.CloudletName};
  r.Region = inst.Region;
  return r;
}

// A deletion whose answer was lost may have been carried out: what the platform holds now
// settles it. `gone` is the read's verdict, or its error.
void settle(DeletionActionResult& r, const Result<bool>& gone, std::string_view what) {
  // Expects r to hold the error of the failed call. An unreadable state stays a failure: the new
  // error wraps the read's error and keeps the first one as text, so its message has to be taken
  // before r.Error is overwritten.
  if (!gone) {
    r.Settled = "outcome unknown";
    r.Error = Wrapf(
        gone.error(),
        "outcome unknown: the deletion of {} ended without an answer ({}) and could not be read back: {}",
        what, r.Error->Message());
    return;
  }
  if (*gone) {
    r.Settled = "deleted";
    r.Success = true;
    // A confirmed absence turns the failure into a success, so the run goes on and the error must
    // not linger.
    r.Error.reset();
    return;
  }
  // The deletion did not take effect: Success stays false and the client's original error stands.
  r.Settled = "still there";
}

// Does not log the outcome or touch the shared lists, so workers can run it without holding the
// lock. The one line it may write itself is the read-back's.
DeletionActionResult UlvaneResourceManager::callDelete(const Context& ctx, const InstanceDeletion& inst) {
  const Clock::time_point began = Clock::now();
  const sdk::AppInstanceKey key{inst.Organization, inst.Name,
                                sdk::CloudletKey{inst.CloudletOrg, inst.CloudletName}};
  const Activity activity(activities_, fmt::format("deleting instance {} on {}:{}", inst.Name,
                                                   inst.CloudletOrg, inst.CloudletName));
  DeletionActionResult r = instanceResult(inst);
  auto deleted = client_->DeleteAppInstance(ctx, key, inst.Region);
  r.Success = deleted.has_value();
  if (!deleted) {
    r.Error = deleted.error();
    // Other errors are final and are returned as they came, without a read.
    if (sdk::MayHaveBeenCarriedOut(*r.Error)) {
      const Context reading = ctx.ForCleanup(kReadBackLimitAfterStop);
      auto found = client_->ShowAppInstances(reading, key, sdk::AppKey{}, inst.Region);
      // A search may answer with more than it was asked for: only this instance counts.
      auto same = [&](const sdk::AppInstance& i) {
        return i.Key.Organization == key.Organization && i.Key.Name == key.Name &&
               i.Key.CloudletKey.Organization == key.CloudletKey.Organization &&
               i.Key.CloudletKey.Name == key.CloudletKey.Name;
      };
      // No match, including an empty list, means the instance is gone. If the search returns two
      // instances of the same name on other cloudlets, none_of is true and the deletion counts as
      // done.
      settle(r, found ? Result<bool>(std::ranges::none_of(*found, same)) : Result<bool>(Fail(found.error())),
             fmt::format("instance {} on {}:{}", inst.Name, inst.CloudletOrg, inst.CloudletName));
      logSettled(r);
    }
  }
  // Includes the time of a read-back, if there was one.
  r.Duration = Clock::now() - began;
  return r;
}

void UlvaneResourceManager::logSettled(const DeletionActionResult& r) {
  const std::string where =
      r.Cloudlet ? fmt::format(" on {}:{}", r.Cloudlet->Organization, r.Cloudlet->Name) : std::string();
  logf("The answer to the deletion of {} {}{} was lost; read back: {}", r.Type, r.Target, where, r.Settled);
}

void UlvaneResourceManager::logOutcome(const DeletionActionResult& action) {
  if (action.Success) {
    logf("Successfully deleted instance: {}", action.Target);
  } else {
    logf("Failed to delete instance {}: {}", action.Target, action.Error->Message());
  }
}

// Each worker loops: claim an instance under the lock, delete it with the lock released, then
// record the outcome under the lock again. Holding the lock during the client call would make the
// deletions run one after another.
std::optional<Error> UlvaneResourceManager::deleteInParallel(const Context& ctx, const DeletionPlan& plan,
                                                             DeletionResult& result) {
  const std::vector<InstanceDeletion>& instances = plan.InstancesToDelete;
  std::mutex mu;  // guards everything below and the log, so the log and the lists agree
  std::size_t next = 0;
  bool ended = false;  // a failure or a stop: no further deletion starts
  std::optional<Error> first;
  // Must be called with mu held. The error is built before the action is moved into its list, and
  // later failures are listed without replacing the first.
  auto record = [&](DeletionActionResult action) {
    logOutcome(action);
    if (action.Success) {
      result.CompletedActions.push_back(std::move(action));
      return;
    }
    if (!first) first = instanceError(action);
    ended = true;
    result.FailedActions.push_back(std::move(action));
  };
  // No more workers than instances: a bound of 8 with 3 instances starts 3. Each index given to
  // ForEachAtMost is one worker's whole loop, not one instance.
  const std::size_t workers = std::min(static_cast<std::size_t>(parallel_), instances.size());
  ForEachAtMost(workers, workers, [&](std::size_t) {
    while (true) {
      std::unique_lock lock(mu);
      // Checked under the same lock that record needs to set ended, so no instance is claimed
      // after a failure has been recorded.
      if (ended || next == instances.size()) return;
      // The reference stays valid after the unlock, as the plan is not changed during the run.
      const InstanceDeletion& inst = instances[next++];
      logf("Deleting instance: {}", inst.Name);
      // The first instance not started after a stop is the run's one failure, as the next
      // deletion of a run one by one fails; the rest are left untouched.
      if (auto stopped = ctx.Err()) {
        DeletionActionResult notStarted = instanceResult(inst);
        notStarted.Error = *stopped;
        // Sets ended, so the other workers return at their next claim and only one instance is
        // reported as not started.
        record(std::move(notStarted));
        return;
      }
      lock.unlock();
      DeletionActionResult action = callDelete(ctx, inst);
      lock.lock();
      record(std::move(action));
    }
  });
  return first;
}

DeletionResult UlvaneResourceManager::ExecuteDeletion(const Context& ctx, const DeletionPlan& plan) {
  const Clock::time_point start = Clock::now();
  logf("Starting deletion: {}", plan.ConfigName);

  DeletionResult result;
  result.Plan = &plan;
  result.Success = true;
  // Moves the result out, so it can be used once and its caller must return at once. Actions
  // already recorded travel with it.
  auto fail = [&](Error err) {
    result.Success = false;
    result.Error = std::move(err);
    result.Duration = Clock::now() - start;
    return std::move(result);
  };

  if (plan.IsEmpty()) {
    logf("No resources to delete");
    result.Duration = Clock::now() - start;
    return result;
  }

  // A single instance gains nothing from workers and takes the plain loop even with a higher
  // bound.
  if (parallel_ > 1 && plan.InstancesToDelete.size() > 1) {
    if (auto failed = deleteInParallel(ctx, plan, result)) return fail(std::move(*failed));
  } else {
    for (const InstanceDeletion& inst : plan.InstancesToDelete) {
      logf("Deleting instance: {}", inst.Name);
      DeletionActionResult action = callDelete(ctx, inst);
      logOutcome(action);
      if (!action.Success) {
        // Built before the action is moved away on the next line.
        Error err = instanceError(action);
        result.FailedActions.push_back(std::move(action));
        return fail(std::move(err));
      }
      result.CompletedActions.push_back(std::move(action));
    }
  }

  // Reached only when all instance deletions succeeded, as a failure in either branch above has
  // returned. Apps are deleted one at a time whatever the parallel bound.
  for (const AppDeletion& app : plan.AppsToDelete) {
    const std::string target = fmt::format("{}:{}", app.Name, app.Version);
    const Clock::time_point began = Clock::now();
    logf("Deleting app: {} version {}", app.Name, app.Version);
    const Activity activity(activities_, fmt::format("deleting app {} version {}", app.Name, app.Version));
    const sdk::AppKey key{app.Organization, app.Name, app.Version};
    DeletionActionResult action;
    action.Type = "app";
    action.Target = target;
    action.Region = app.Region;
    auto deleted = client_->DeleteApp(ctx, key, app.Region);
    action.Success = deleted.has_value();
    if (!deleted) {
      action.Error = deleted.error();
      if (sdk::MayHaveBeenCarriedOut(*action.Error)) {
        const Context reading = ctx.ForCleanup(kReadBackLimitAfterStop);
        auto found = client_->ShowApp(reading, key, app.Region);
        // Unlike the instance search, this asks for one app: an answer means it still exists, a
        // not-found error means it is gone, and other errors leave the outcome unknown.
        Result<bool> gone = found                            ? Result<bool>(false)
                            : sdk::IsNotFound(found.error()) ? Result<bool>(true)
                                                             : Result<bool>(Fail(found.error()));
        settle(action, gone, fmt::format("app {} version {}", app.Name, app.Version));
        logSettled(action);
      }
    }
    action.Duration = Clock::now() - began;
    // Looks at Success after settling, so an app whose answer was lost but which proved to be gone
    // counts as completed.
    if (!action.Success) {
      // A copy, because the action is moved into the list before the error is wrapped.
      const Error err = *action.Error;
      logf("Failed to delete app {}: {}", app.Name, err.Message());
      result.FailedActions.push_back(std::move(action));
      return fail(Wrapf(err, "failed to delete app {}: {}", app.Name));
    }
    logf("Successfully deleted app: {}", app.Name);
    result.CompletedActions.push_back(std::move(action));
  }

  result.Duration = Clock::now() - start;
  logf("Deletion completed successfully in {}", FormatDuration(result.Duration));
  return result;
}

}  // namespace

ResourceManagerOption WithLogger(LoggerPtr logger) {
  // Copies the captured logger instead of moving it, so the same option can be applied to several
  // managers.
  return [logger = std::move(logger)](ResourceManagerOptions& options) { options.Logger = logger; };
}

ResourceManagerOption WithParallel(int count) {
  return [count](ResourceManagerOptions& options) { options.Parallel = std::clamp(count, 1, kMaxParallel); };
}

std::unique_ptr<ResourceManagerInterface> NewResourceManager(
    std::shared_ptr<UlvaneClientInterface> client, const std::vector<ResourceManagerOption>& options) {
  ResourceManagerOptions resolved;
  // Later options override earlier ones: WithParallel(4) followed by WithParallel(2) gives 2.
  for (const ResourceManagerOption& option : options) option(resolved);
  return std::make_unique<UlvaneResourceManager>(std::move(client), std::move(resolved));
}

}  // namespace ulvane::deletion
