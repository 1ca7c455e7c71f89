/*
 * Carries out a deletion plan through the client, one blocking step after another. Every step is
 * timed, announced to the activity observer and logged, and its outcome is recorded in the result.
 * A failing step leaves through one shared lambda that completes the result, so later steps are
 * not tried. The factory folds the options into one struct before it builds the manager.
 */
#include "deletion/manager.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/format.hpp"

namespace ulvane::deletion {
namespace {

class UlvaneResourceManager final : public ResourceManagerInterface {
 public:
  UlvaneResourceManager(std::shared_ptr<UlvaneClientInterface> client, LoggerPtr logger,
                        ActivityObserverPtr activities)
      : client_(std::move(client)), logger_(std::move(logger)), activities_(std::move(activities)) {}

  DeletionResult ExecuteDeletion(const Context& ctx, const DeletionPlan& plan) override;

 private:
  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    // Logging is optional: without a logger the line is dropped.
    if (logger_) logger_->Printf(format, std::forward<Args>(args)...);
  }

  std::shared_ptr<UlvaneClientInterface> client_;
  LoggerPtr logger_;
  ActivityObserverPtr activities_;
};

DeletionResult UlvaneResourceManager::ExecuteDeletion(const Context& ctx, const DeletionPlan& plan) {
  const Clock::time_point start = Clock::now();
  logf("Starting deletion: {}", plan.ConfigName);

  DeletionResult result;
  // Keeps the address, not a copy, so the plan has to outlive the result.
  result.Plan = &plan;
  // Only the lambda below clears this, so an empty plan also counts as a success.
  result.Success = true;
  // Empties the captured result by moving it out, so it may be called only as part of a return
  // statement. The move is explicit because a captured variable is not moved by a plain return.
  auto fail = [&](DeletionActionResult action, Error err) {
    result.FailedActions.push_back(std::move(action));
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

  for (const InstanceDeletion& inst : plan.InstancesToDelete) {
    // Separate from start: two instances of 2 s each and an app of 1 s give action times of 2, 2
    // and 1 s, and a total of about 5 s.
    const Clock::time_point began = Clock::now();
    logf("Deleting instance: {}", inst.Name);
    const sdk::AppInstanceKey key{inst.Organization, inst.Name,
                                  sdk::CloudletKey{inst.CloudletOrg, inst.CloudletName}};
    // Named so that it lives until the end of the iteration and spans the client call; a temporary
    // would be gone before the call began.
    const Activity activity(activities_, fmt::format("deleting instance {} on {}:{}", inst.Name,
                                                     inst.CloudletOrg, inst.CloudletName));
    auto deleted = client_->DeleteAppInstance(ctx, key, inst.Region);
    const Duration took = Clock::now() - began;
    if (!deleted) {
      const Error& err = deleted.error();
      logf("Failed to delete instance {}: {}", inst.Name, err.Message());
      // Both arguments read the same error inside deleted, so neither may move from it.
      return fail(DeletionActionResult{"instance", inst.Name, false, err, took},
                  Wrapf(err, "failed to delete instance {}: {}", inst.Name));
    }
    logf("Successfully deleted instance: {}", inst.Name);
    result.CompletedActions.push_back(DeletionActionResult{"instance", inst.Name, true, std::nullopt, took});
  }

  // Reached only once every instance in the plan is deleted, as a failure has returned by then.
  if (plan.AppToDelete) {
    const AppDeletion& app = *plan.AppToDelete;
    // Identifies the app in the action lists with its version, e.g. "shop:1.2", while the error
    // text names it without.
    const std::string target = fmt::format("{}:{}", app.Name, app.Version);
    const Clock::time_point began = Clock::now();
    logf("Deleting app: {} version {}", app.Name, app.Version);
    const Activity activity(activities_, fmt::format("deleting app {} version {}", app.Name, app.Version));
    auto deleted = client_->DeleteApp(ctx, sdk::AppKey{app.Organization, app.Name, app.Version}, app.Region);
    const Duration took = Clock::now() - began;
    if (!deleted) {
      const Error& err = deleted.error();
      logf("Failed to delete app {}: {}", app.Name, err.Message());
      return fail(DeletionActionResult{"app", target, false, err, took},
                  Wrapf(err, "failed to delete app {}: {}", app.Name));
    }
    logf("Successfully deleted app: {}", app.Name);
    result.CompletedActions.push_back(DeletionActionResult{"app", target, true, std::nullopt, took});
  }

  result.Duration = Clock::now() - start;
  logf("Deletion completed successfully in {}", FormatDuration(result.Duration));
  return result;
}

}  // namespace

ResourceManagerOption WithLogger(LoggerPtr logger) {
  // The logger is copied on each call, not moved, so one option can serve several managers.
  return [logger = std::move(logger)](ResourceManagerOptions& options) { options.Logger = logger; };
}

std::unique_ptr<ResourceManagerInterface> NewResourceManager(
    std::shared_ptr<UlvaneClientInterface> client, const std::vector<ResourceManagerOption>& options) {
  ResourceManagerOptions resolved;
  // A later option overrides an earlier one: of two loggers, the last is used.
  for (const ResourceManagerOption& option : options) option(resolved);
  return std::make_unique<UlvaneResourceManager>(std::move(client), std::move(resolved.Logger),
                                                 std::move(resolved.Activities));
}

}  // namespace ulvane::deletion
