#pragma once
// What blue-green and rolling share: both start the new version beside the old one, check it with
// the health component and retire the old one, built from the recreate strategy's single actions
// (retries, lost-answer reconciliation, backups). A failure is settled here too, not by the
// resource manager: what is undone depends on how far the old version was retired.
//
// Every list of instance operations runs at most five at once; results come back in list order.
// The client and the logger are called from up to five threads at once.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apply/health.hpp"
#include "apply/recreate_strategy.hpp"
#include "apply/strategy.hpp"
#include "apply/types.hpp"

namespace ulvane::apply {

// An old version's instance: the plan's Lineage.Versions entry and its Instances entry.
struct OldInstanceRef {
  std::size_t Version = 0;
  std::size_t Instance = 0;
};

// The refusal both strategies share: the app changed but kept its version, which the platform
// cannot hold twice, so no update of it avoids an outage.
std::optional<Error> RefuseSameVersionAppChange(const DeploymentPlan& plan, std::string_view strategy);

class SideBySide {
 public:
  SideBySide(std::shared_ptr<UlvaneClientInterface> client, const StrategyConfig& config, LoggerPtr logger,
             EngineProfile profile, std::string logPrefix);

  const StrategyConfig& Config() const { return config_; }
  const EngineProfile& Profile() const { return profile_; }

  template <typename... Args>
  void Logf(fmt::format_string<Args...> format, Args&&... args) const {
    if (logger_) logger_->Log(prefix_ + fmt::format(format, std::forward<Args>(args)...));
  }

  // The new app, recorded in `result`; the error names the step.
  Result<void> CreateApp(const Context& ctx, const DeploymentPlan& plan, const config::UlvaneConfig& document,
                         const std::string& manifestContent, ExecutionResult& result) const;
  // The new instances of these plan positions, at most `limit` at once; every outcome recorded
  // (InstanceIndex set). The first failure in list order, as "failed to create instance %s: %w".
  Result<void> CreateInstances(const Context& ctx, const DeploymentPlan& plan,
                               const std::vector<std::size_t>& which, std::size_t limit,
                               const config::UlvaneConfig& document, ExecutionResult& result) const;
  // Deletes the document version's instances of these plan positions (a same-version update).
  Result<void> DeleteInstances(const Context& ctx, const DeploymentPlan& plan,
                               const std::vector<std::size_t>& which, std::size_t limit,
                               const config::UlvaneConfig& document, ExecutionResult& result) const;
  // Waits until every instance of these plan positions is healthy, at most `limit` at once; the
  // first failure in list order.
  Result<void> WaitHealthy(const Context& ctx, const DeploymentPlan& plan,
                           const std::vector<std::size_t>& which, std::size_t limit) const;

  // Deletes these old instances (each under the retry loop); every success goes to
  // result.Retired and to CompletedActions, every failure to Remaining and FailedActions. With
  // `backups`, each is read back first (v2) and the copy kept in result.DeletedInstancesBackup;
  // one that cannot be read is not deleted. The first failure, or none.
  Result<void> RetireInstances(const Context& ctx, const DeploymentPlan& plan,
                               const std::vector<OldInstanceRef>& which, std::size_t limit, bool backups,
                               ExecutionResult& result) const;
  // Deletes each old app that has no instance left: none elsewhere and none of its instances here
  // remaining. An app that keeps instances is noted in Remaining with the reason logged.
  Result<void> RetireApps(const Context& ctx, const DeploymentPlan& plan, ExecutionResult& result) const;

  // Undoes the run's actions from CompletedActions[from] on, on a clean-up context (unless
  // RollbackOnFail is off): re-creates the instances they deleted (from their backups, else from
  // the planner's records of old versions; the document's own version without a backup cannot
  // be), then deletes the instances and the app they created. A failed creation whose outcome is
  // unknown is read back first (`document` and `manifestContent` say what this run asked for):
  // deleted when it exists as asked, reported as "outcome unknown" when it cannot be read. Sets
  // the rollback fields of `result`, Restored, and FailureSettled.
  void Undo(const Context& ctx, const DeploymentPlan& plan, const config::UlvaneConfig& document,
            const std::string& manifestContent, ExecutionResult& result, std::size_t from = 0) const;
  // Reads back the document version's instances of these plan positions before they are deleted.
  Result<void> BackupInstances(const Context& ctx, const DeploymentPlan& plan,
                               const std::vector<std::size_t>& which, ExecutionResult& result) const;

  // Every old instance of the plan, version by version; those on the plan position `target` only.
  static std::vector<OldInstanceRef> OldInstances(const DeploymentPlan& plan);
  static std::vector<OldInstanceRef> OldInstancesOn(const DeploymentPlan& plan, std::size_t target);

 private:
  Result<void> runInstanceActions(const Context& ctx, const DeploymentPlan& plan,
                                  const std::vector<std::size_t>& which, ActionType type,
                                  const config::UlvaneConfig& document, ExecutionResult& result) const;
  Result<void> deleteAppWithRetry(const Context& ctx, const sdk::AppKey& key,
                                  const std::string& region) const;
  Result<void> restoreInstance(const Context& ctx, const sdk::AppInstance& old,
                               const std::string& region) const;
  Result<void> retried(const Context& ctx, std::string_view what,
                       const std::function<Result<void>()>& call) const;

  std::shared_ptr<UlvaneClientInterface> client_;
  StrategyConfig config_;
  LoggerPtr logger_;
  EngineProfile profile_;
  std::string prefix_;
  RecreateStrategy actions_;
  HealthChecker health_;
};

// An instance action for deleting old instance `ref` (its name, cloudlet and region).
InstanceAction OldInstanceAction(const DeploymentPlan& plan, const OldInstanceRef& ref);

}  // namespace ulvane::apply
