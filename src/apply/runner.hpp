#pragma once
// The action runner: every single platform call of a run, with the one retry loop they share.
// The loop repeats a failed call up to a bounded number of times with a fixed pause, only for
// errors worth repeating (IsRetryableError, the "being terminated" rule included), reads back a
// creation refused as existing after an attempt without an answer (the 409 read-back), and keeps
// track of attempts whose outcome nobody learned. Lists of instance actions run at most
// kMaxInFlight at once (one at a time without ParallelOperations).
//
// A runner keeps no state between calls; the client and the logger are called from up to
// kMaxInFlight threads at once.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apply/read_back.hpp"
#include "apply/types.hpp"
#include "base/bounded_work.hpp"

namespace ulvane::apply {

// The retry rule of actions and restores: no error → no; with the profile's RetryBeingTerminated,
// a lower-cased message containing "being terminated" → yes; an APIError with status 400–499
// anywhere in the chain → no; anything else → yes.
bool IsRetryableError(const std::optional<Error>& err, const EngineProfile& profile);

// How one retry loop runs and what it says.
struct RetryPolicy {
  int MaxRetries = 5;  // attempts after the first
  Duration Delay = std::chrono::seconds(10);
  // The loop's lines: "Retrying RETRYING (attempt n/max)", "Failed to FAILING: ERR (will retry)"
  // and "Failed to FAILING: ERR (non-retryable error, giving up)"; empty: no lines.
  std::string Retrying;
  std::string Failing;
  // An error saying that the resource does not exist ends the loop at once.
  bool AbsenceIsFinal = false;
  // A "being terminated" refusal is retried whatever the profile says.
  bool RetryBeingTerminated = false;
};

// How a loop ended.
struct Attempts {
  enum class End { Done, NonRetryable, Exhausted, Stopped };
  End Ended = End::Done;
  std::optional<Error> Err;  // the last attempt's error, or the context's when Stopped
  int Made = 0;              // attempts made
  Duration Took{};
};

class ActionRunner {
 public:
  ActionRunner(std::shared_ptr<UlvaneClientInterface> client, StrategyConfig config, EngineProfile profile,
               LoggerPtr logger, std::string logPrefix);

  const StrategyConfig& Config() const { return config_; }
  const EngineProfile& Profile() const { return profile_; }
  UlvaneClientInterface& Client() const { return *client_; }
  const std::shared_ptr<UlvaneClientInterface>& ClientPtr() const { return client_; }
  const LoggerPtr& Logger() const { return logger_; }
  // At most this many instance operations at once.
  std::size_t InFlight() const { return config_.ParallelOperations ? kMaxInFlight : 1; }
  // The same runner calling the platform through `client`.
  ActionRunner WithClient(std::shared_ptr<UlvaneClientInterface> client) const {
    ActionRunner r = *this;
    r.client_ = std::move(client);
    return r;
  }

  template <typename... Args>
  void Logf(fmt::format_string<Args...> format, Args&&... args) const {
    if (logger_) logger_->Log(prefix_ + fmt::format(format, std::forward<Args>(args)...));
  }
  void Log(std::string_view line) const {
    if (logger_) logger_->Log(prefix_ + std::string(line));
  }

  // The one loop: `attempt` up to MaxRetries + 1 times, Delay apart.
  Attempts Retry(const Context& ctx, const RetryPolicy& policy, const Activity* activity,
                 const std::function<Result<void>()>& attempt) const;
  // The actions' policy with these texts.
  RetryPolicy ActionPolicy(std::string retrying, std::string failing) const;

  // One result per action, in the order of `actions`, whatever the completion order; at most
  // InFlight() at once, in list order. A failure never stops the others. `operation`
  // ("delete"/"create") only enters log lines.
  std::vector<ActionResult> executeInstanceActionsWithRetry(const Context& ctx,
                                                            const std::vector<InstanceAction>& actions,
                                                            std::string_view operation,
                                                            const config::UlvaneConfig& document) const;
  // Up to MaxRetries + 1 attempts, RetryDelay apart. Errors: the context's own error when it ends
  // during a pause; "non-retryable error: %w"; "failed after %d attempts: %w". A deletion or a
  // creation of which an attempt ended without an answer is marked OutcomeUnknown when it fails.
  ActionResult executeInstanceActionWithRetry(const Context& ctx, const InstanceAction& action,
                                              std::string_view operation,
                                              const config::UlvaneConfig& document) const;
  // The app creation with the same retry loop.
  ActionResult executeAppActionWithRetry(const Context& ctx, const AppAction& action,
                                         const config::UlvaneConfig& document,
                                         const std::string& manifestContent) const;

  // One platform call each. "failed to create instance: %w", "failed to delete instance: %w",
  // "failed to create application: %w".
  Result<void> createInstance(const Context& ctx, const config::UlvaneConfig& document,
                              const InstanceAction& action) const;
  Result<void> deleteInstance(const Context& ctx, const InstanceAction& action) const;
  Result<void> updateApplication(const Context& ctx, const AppAction& action,
                                 const config::UlvaneConfig& document,
                                 const std::string& manifestContent) const;

  // Reads only. "failed to fetch app for backup: %w", "failed to fetch instance for backup: %w".
  // The app of `action` (its desired state's key and region); of a plan: its first region's.
  Result<AppBackup> backupApp(const Context& ctx, const AppAction& action,
                              const config::UlvaneConfig& document) const;
  Result<AppBackup> backupApp(const Context& ctx, const DeploymentPlan& plan,
                              const config::UlvaneConfig& document) const {
    return backupApp(ctx, plan.AppAction, document);
  }
  Result<InstanceBackup> backupInstance(const Context& ctx, const InstanceAction& action,
                                        const config::UlvaneConfig& document) const;
  // The backups under the retry loop of the actions; an absent resource is not asked for again.
  Result<AppBackup> backupAppWithRetry(const Context& ctx, const AppAction& action,
                                       const config::UlvaneConfig& document) const;
  Result<InstanceBackup> backupInstanceWithRetry(const Context& ctx, const InstanceAction& action,
                                                 const config::UlvaneConfig& document) const;

  // An app deletion: once, or under the retry loop with a "being terminated" refusal retried
  // (instances that were just deleted may still be going away). Errors: the client's, or the
  // loop's.
  Result<void> DeleteAppOnce(const Context& ctx, const sdk::AppKey& key, const std::string& region) const;
  Result<void> DeleteAppRetried(const Context& ctx, const sdk::AppKey& key, const std::string& region) const;

  // Re-creates the app from its backup, once; a refusal as existing after a lost answer reads it
  // back. "failed to restore app: %w".
  Result<void> RestoreApp(const Context& ctx, const sdk::App& old, const std::string& region) const;
  // Re-creates an instance from its record under the restore policy (the profile's
  // RestoreMaxRetries and RestoreRetryDelay). "failed to restore instance: %w", "failed to restore
  // instance after %d attempts: %w".
  Result<void> RestoreInstance(const Context& ctx, const sdk::AppInstance& old,
                               const std::string& region) const;

  // Whether a resource a deletion of unknown outcome aimed at is still there: true, false, or the
  // read's error.
  Result<bool> StillThere(const Context& ctx, const sdk::AppInstanceKey& key,
                          const std::string& region) const;
  Result<bool> StillThere(const Context& ctx, const sdk::AppKey& key, const std::string& region) const;

 private:
  // The action loop over `attempt`, filling Success, Error and Duration.
  ActionResult withRetry(const Context& ctx, std::string_view retrying, std::string_view failing,
                         const Activity& activity, const std::function<Result<void>()>& attempt,
                         bool absenceIsFinal = false) const;
  template <typename Backup>
  Result<Backup> readWithRetry(const Context& ctx, std::string_view retrying, std::string_view failing,
                               const Activity& activity, const std::function<Result<Backup>()>& read) const;
  // One creation attempt's outcome, settled: a refusal as already existing that follows an
  // attempt without an answer reads the resource back with `readBack`. When it is what this run
  // asked for (every field the planner compares), the creation is this run's (success); otherwise
  // someone else made it while this run went on, and the creation fails, never retried, as "OWNER
  // was changed by someone else during this run (DIFFERENCES): ERR".
  Result<void> settleCreation(Result<void> attempt, bool& unanswered, std::string_view what,
                              std::string_view owner,
                              const std::function<Result<ReadBack>()>& readBack) const;
  bool restoredAfterLostAnswer(const Error& err, bool earlierUnanswered, std::string_view name,
                               const std::function<Result<ReadBack>()>& readBack) const;

  std::shared_ptr<UlvaneClientInterface> client_;
  StrategyConfig config_;
  EngineProfile profile_;
  LoggerPtr logger_;
  std::string prefix_;
};

}  // namespace ulvane::apply
