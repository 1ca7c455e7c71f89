#pragma once
// The apply engine's records: the deployment plan that the planner builds and the executor
// carries out, the execution result, the strategy and manager settings, and the profile that
// holds every behavioural difference between the two API versions. One engine serves both
// versions: engine code branches on named profile fields, never on a version number.
//
// Ownership: a PlanResult owns its plan; a plan owns its actions and their state snapshots. An
// ExecutionResult refers to its plan without owning it. Once planned, a plan is only read, so any
// number of threads may read it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/activity.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/logger.hpp"
#include "config/rollout.hpp"
#include "config/types.hpp"
#include "sdk/platform.hpp"
#include "sdk/records.hpp"

namespace ulvane::apply {

// The platform operations the engine uses, in slot order.
using UlvaneClientInterface = sdk::ApplyClient;

using WallTime = std::chrono::system_clock::time_point;

enum class ActionType { Create, Update, Delete, None };
// "CREATE", "UPDATE", "DELETE", "NONE".
std::string_view String(ActionType t);

enum class AppType { K8s, Docker };
// "k8s", "docker".
std::string_view String(AppType t);

// A strategy's name as the document gives it (already trimmed and lower-cased); the registry
// (apply/registry.hpp) holds the names that can run.
using DeploymentStrategy = std::string;

// What differs between the API versions, in one place. Durations are the product's real values;
// tests shorten them.
struct EngineProfile {
  // Read the app and the instances back before deleting them, and re-create them from those
  // backups on rollback.
  bool BackupBeforeDelete = false;
  // After deleting instances, wait this long (logged first) so the platform finishes tearing
  // them down; none: go straight on.
  std::optional<Duration> PauseAfterInstanceDeletion;
  // An error whose lower-cased message contains "being terminated" is retried even when it
  // carries a 4xx status.
  bool RetryBeingTerminated = false;
  // Rollback logs "Phase 1: Rolling back created resources" and restores from backups (phase 2).
  bool RestoreOnRollback = false;
  // Without RestoreOnRollback: why what the run deleted cannot be put back, as a rollback
  // reports each such deletion.
  std::string_view NoRestoreReason = "API v1 keeps no backups";
  // Instance restores: attempts after the first and the pause before each.
  int RestoreMaxRetries = 5;
  Duration RestoreRetryDelay = std::chrono::seconds(10);

  static EngineProfile V1();
  static EngineProfile V2();
};

// One snapshot of the application, desired (from the document) or current (from the platform).
struct AppState {
  std::string Name;
  std::string Version;
  std::string Organization;
  std::string Region;
  std::string ManifestHash;  // 64 lower-case hex digits of SHA-256, or "" (no manifest named)
  // A Docker app's container image: the file's in a desired state, the platform's image path in a
  // current one. "" for a Kubernetes app, whose image is part of its manifest.
  std::string Image;
  // The manifest text the platform holds, in a current state only (a desired state has the file's
  // hash alone): what a diff shows against the file.
  std::string Manifest;
  WallTime LastUpdated{};  // when a current state was read; zero in a desired state
  bool Exists = false;     // true only in a current state
  apply::AppType AppType = AppType::K8s;
  std::vector<sdk::SecurityRule> OutboundConnections;
};

// One snapshot of an instance, desired or current.
struct InstanceState {
  std::string Name;
  std::string AppName;
  std::string AppVersion;
  std::string Organization;
  std::string Region;
  std::string CloudletOrg;
  std::string CloudletName;
  std::string FlavorName;
  std::string State;
  std::string PowerState;
  WallTime LastUpdated{};
  bool Exists = false;
};

struct AppAction {
  ActionType Type = ActionType::None;
  std::optional<AppState> Current;  // none: absent on the platform, or not queried
  std::optional<AppState> Desired;  // always present in planned plans
  std::vector<std::string> Changes;
  std::string Reason;
  std::string ManifestHash;
  bool ManifestChanged = false;
};

struct InstanceAction {
  ActionType Type = ActionType::None;
  config::InfraTemplate Target;
  std::optional<InstanceState> Current;
  std::optional<InstanceState> Desired;
  std::vector<std::string> Changes;
  std::string Reason;
  std::string InstanceName;
  std::vector<std::string> Dependencies;  // never filled nor read
};

// An instance of another version of the app, on one of the document's cloudlets.
struct OtherInstance {
  sdk::AppInstance Instance;  // as the platform returned it; v1 re-creates from this
  std::string Region;
  std::size_t TargetIndex = 0;  // the document's target (and the plan's instance action) it runs on
};

// Another version of the document's app on the platform (same organization and name).
struct OtherVersion {
  sdk::App App;
  std::string Region;
  std::vector<OtherInstance> Instances;  // on the document's cloudlets, in document order
  std::size_t InstancesElsewhere = 0;    // on cloudlets the document does not name
};

// The planner's read of the app's other versions. Read only when the app action is "CREATE" or
// the strategy retires versions; Read false: not asked.
struct VersionLineage {
  bool Read = false;
  std::vector<OtherVersion> Versions;  // sorted by version text

  std::size_t InstanceCount() const;
};

struct DeploymentPlan {
  std::string ConfigName;
  // The app in the first target's region; the platform keys apps by region.
  apply::AppAction AppAction;
  // The app in each further region the targets name, in the order the regions first appear;
  // empty for a file whose targets are all in one region.
  std::vector<apply::AppAction> OtherRegionApps;
  std::vector<InstanceAction> InstanceActions;  // one per target, in document order
  std::string Summary;
  int TotalActions = 0;
  Duration EstimatedDuration{};
  WallTime CreatedAt{};
  bool DryRun = false;
  VersionLineage Lineage;
  // The document's strategy retires the other versions (blue-green, rolling): they are then
  // part of what the plan changes.
  bool RetiresOtherVersions = false;

  // The targets are in more than one region: the app is planned in each.
  bool MultiRegion() const { return !OtherRegionApps.empty(); }
  // Every app action, AppAction first, then one per further region.
  std::vector<const apply::AppAction*> AppActions() const;
  // The app action of `region`; AppAction for "" and for a region the plan does not name.
  const apply::AppAction& AppActionIn(std::string_view region) const;
  // The region of an app action ("" without a desired or current state).
  static std::string RegionOf(const apply::AppAction& action);

  // The retirements the plan holds: one per other version's instance on the document's
  // cloudlets and one per other version that has no instance elsewhere; zero unless
  // RetiresOtherVersions.
  int RetirementCount() const;
  // App action and every instance action "NONE" (also with no instance actions), and nothing to
  // retire.
  bool IsEmpty() const;
  // "ORG:NAME" of each cloudlet of an action that is not "NONE", once each, in plan order.
  std::vector<std::string> GetTargetCloudlets() const;
  // The first broken rule: "deployment plan must have a config name", "app action of type %s must
  // have desired state", "instance action %d of type %s must have desired state", "instance action
  // %d must have an instance name".
  Result<void> Validate() const;
  // The console summary; no trailing line break.
  std::string GenerateSummary() const;
};

struct PlanResult {
  std::shared_ptr<const DeploymentPlan> Plan;  // none when planning failed
  std::optional<ulvane::Error> Error;          // the planning error; none on success
  std::vector<std::string> Warnings;           // in the order they arose
};

struct ActionResult {
  ActionType Type = ActionType::None;
  std::string Target;  // instance name, or the app name
  bool Success = false;
  std::optional<ulvane::Error> Error;
  ulvane::Duration Duration{};
  std::string Details;
  // For app actions of a plan over several regions: the app's region; "" otherwise.
  std::string Region;
  // For instance actions: the position in the plan's InstanceActions of the action this result
  // belongs to. Every instance of a plan shares one name, so the name alone cannot tell which
  // cloudlet a creation went to; rollback uses this to delete each creation where it was made.
  std::optional<std::size_t> InstanceIndex;
  // A failed creation or deletion that the platform may have carried out all the same: an
  // attempt of it ended without an answer. A rollback reads it back before it reports anything.
  bool OutcomeUnknown = false;
  // The position in the run's step list of the step it belongs to: the undo goes step by step,
  // newest first. None in a result that did not come from a step list (then it is all one step).
  std::optional<std::size_t> Step;
  // A retirement: the plan's Lineage.Versions entry, and its Instances entry (none: its app).
  std::optional<std::size_t> OldVersion;
  std::optional<std::size_t> OldInstance;
  // The wave of the file's rollout its step belongs to, from 1; 0 without waves.
  int Wave = 0;
};

struct AppBackup {
  sdk::App App;
  std::string Region;
  std::string ManifestContent;
};

struct InstanceBackup {
  sdk::AppInstance Instance;
  std::string Region;
  // The position in the plan's InstanceActions of the instance this is a copy of; rollback
  // restores it only when the run's deletion of that instance succeeded.
  std::optional<std::size_t> InstanceIndex;
};

// What a rollback could not put back: a creation of the run it could not undo, or a deletion of
// the run it could not restore from its backup.
struct RollbackFailure {
  std::string Resource;                      // "app" or "instance"
  std::string Target;                        // the instance name, or the app name
  std::optional<sdk::CloudletKey> Cloudlet;  // an instance's, when known
  std::string Region;
  ulvane::Error Error;  // as the rollback's error lists it
  // Why it is left: empty for an undo or restore that failed; kReasonOutcomeUnknown for a
  // creation nobody could read back; kReasonNotRestored for a deletion with nothing to restore
  // it from.
  std::string Reason;
};
inline constexpr std::string_view kReasonOutcomeUnknown = "outcome unknown";
inline constexpr std::string_view kReasonNotRestored = "not restored";

// A resource a strategy retired, restored after a failure, or left in place although it meant to
// remove it, for the report.
struct ResourceNote {
  std::string Resource;  // "app" or "instance"
  std::string Target;    // the instance name, or the app name
  std::string Version;   // the app version it belongs to
  std::optional<sdk::CloudletKey> Cloudlet;
  std::string Region;
};

// How a wave the run went into ended.
enum class WaveEnd { Passed, Failed, Stopped };

// A wave of the file's rollout that the run went into, in the order it ran them.
struct WaveRecord {
  int Wave = 0;               // from 1
  std::size_t FirstStep = 0;  // its first step in the run's list
  WaveEnd End = WaveEnd::Passed;
};

struct ExecutionResult {
  const DeploymentPlan* Plan = nullptr;  // not owned
  bool Success = false;
  std::vector<ActionResult> CompletedActions;
  std::vector<ActionResult> FailedActions;
  // Every failed creation whose outcome is unknown (OutcomeUnknown), in the order they ran,
  // the first failure among them included; only the first failure is in FailedActions.
  std::vector<ActionResult> UnknownOutcomes;
  std::optional<ulvane::Error> Error;
  ulvane::Duration Duration{};
  // Both true only after a rollback that put everything back; both false otherwise.
  bool RollbackPerformed = false;
  bool RollbackSuccess = false;
  // A rollback ran (whatever its outcome), and what it could not undo or restore.
  bool RollbackAttempted = false;
  std::vector<RollbackFailure> RollbackFailures;
  std::optional<AppBackup> DeletedAppBackup;           // only with BackupBeforeDelete
  std::vector<InstanceBackup> DeletedInstancesBackup;  // only with BackupBeforeDelete
  // Strategies that keep two versions side by side (blue-green, rolling) settle a failure
  // themselves: the manager then runs no rollback of its own.
  bool FailureSettled = false;
  // A rollback undoes the outcomes of the steps from this one on (ActionResult::Step; a failed
  // batch of a same-version rolling update only its own).
  std::size_t UndoFrom = 0;
  std::vector<ResourceNote> Retired;    // old versions' resources this run removed
  std::vector<ResourceNote> Restored;   // old instances re-created after a failure
  std::vector<ResourceNote> Remaining;  // old versions' resources the run meant to retire and left
  // The rollout's waves the run went into; none without waves.
  std::vector<WaveRecord> Waves;
};

// A value returned together with an error (both may be present).
template <typename T>
struct Outcome {
  T Value;
  std::optional<ulvane::Error> Err;
};

struct StrategyConfig {
  int MaxRetries = 5;
  Duration HealthCheckTimeout = std::chrono::seconds(300);
  bool ParallelOperations = true;
  Duration RetryDelay = std::chrono::seconds(10);
  // Told of every action, pause and rollback step while it is in flight; none: nobody is.
  ActivityObserverPtr Activities;
  // Health checks: the pause between two reads of an instance, the clock that times a wait
  // (none: the steady clock) and the pause itself (none: SleepFor on the run's context).
  Duration HealthCheckInterval = std::chrono::seconds(2);
  std::function<Clock::time_point()> HealthClock;
  std::function<Result<void>(const Context&, Duration)> HealthSleep;
  // The recreate strategy checks every instance it created with the health component.
  bool WaitForHealthy = false;
  // Rolling: how many cloudlets are updated at once (1 to kMaxBatch).
  int BatchSize = 1;
  // Whether a failed run undoes what it changed; strategies that undo their own changes read it.
  bool RollbackOnFail = true;
  // The waves the targets are carried out in (apply/waves.hpp); none, or one wave: all at once.
  std::optional<config::RolloutPlan> Rollout;
  // The rollout's waits (bakes, timed pauses); none: SleepFor on the run's context.
  std::function<Result<void>(const Context&, Duration)> RolloutSleep;
};

struct ResourceManagerOptions {
  int ParallelLimit = 5;
  bool RollbackOnFail = true;
  LoggerPtr Logger;
  Duration OperationTimeout = std::chrono::seconds(120);  // carried only; bounds nothing
  apply::StrategyConfig StrategyConfig;
};

}  // namespace ulvane::apply

template <>
struct fmt::formatter<ulvane::apply::ActionType> : fmt::formatter<std::string_view> {
  auto format(ulvane::apply::ActionType t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ulvane::apply::String(t), ctx);
  }
};
template <>
struct fmt::formatter<ulvane::apply::AppType> : fmt::formatter<std::string_view> {
  auto format(ulvane::apply::AppType t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ulvane::apply::String(t), ctx);
  }
};
