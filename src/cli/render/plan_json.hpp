#pragma once
// The one JSON document that `apply` and `delete` print with --output json: the plan, the
// warnings, and after an execution its result, or the error that ended the run. One schema serves
// both commands (docs/output-for-programs.md); "format_version" changes whenever a member
// changes meaning or goes away.
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "apply/preview.hpp"
#include "apply/types.hpp"
#include "base/error.hpp"
#include "cli/core/command.hpp"
#include "cli/render/output_format.hpp"
#include "deletion/types.hpp"
#include "sdk/codec/fields.hpp"

namespace ulvane::cli {

struct CloudletRef {
  std::string organization;
  std::string name;
};

// One action of a plan.
struct PlannedAction {
  std::string type;                     // "CREATE", "UPDATE", "DELETE" or "NONE"
  std::string resource;                 // "app" or "instance"
  std::string target;                   // as the result's actions name it
  std::optional<CloudletRef> cloudlet;  // none for the app
  std::string region;
  std::vector<std::string> changes;
  std::string reason;
};

struct PlanTotals {
  std::int64_t actions = 0;  // the plan's own count of actions to perform
  std::int64_t create = 0;
  std::int64_t update = 0;
  std::int64_t remove = 0;  // "delete"
};

// One step of an apply's execution, as its strategy will take it.
struct ExecutionStepDoc {
  std::int64_t phase = 0;
  std::string type;                     // "DELETE", "CREATE", "WAIT" (until Ready) or "PAUSE"
  std::optional<std::string> resource;  // "app" or "instance"; none for a pause
  std::optional<std::string> target;    // as in the plan's actions
  std::optional<CloudletRef> cloudlet;  // an instance's
  std::optional<std::string> region;    // none for a pause
  std::optional<std::string> planned;   // the plan's type of the action this step carries out;
                                        // "RETIRE" for another version's resource
  std::optional<std::string> version;   // only for another version's resource
  std::optional<double> pauseSeconds;   // only for a pause
  std::int64_t wave = 0;                // the rollout's wave, from 1; left out without waves
};

// One wave of the file's rollout: its cloudlets, its gate and what follows it.
struct WaveDoc {
  std::int64_t wave = 0;  // from 1
  std::vector<std::string> regions;
  std::vector<CloudletRef> cloudlets;
  double bakeSeconds = 0;
  std::optional<std::string> pause;    // "manual" or "timed"; none when the next wave follows at once
  std::optional<double> pauseSeconds;  // for "timed"
  bool done = false;                   // the platform shows its cloudlets on the file's version
};

struct PlanDocument {
  std::string configName;
  std::string summary;  // the text the console shows
  std::vector<PlannedAction> actions;
  PlanTotals totals;
  double estimatedSeconds = 0;
  // apply only: what the run will do, in order; [] when nothing runs, none when its strategy
  // cannot run (and for delete, whose actions are already in execution order).
  std::optional<std::vector<ExecutionStepDoc>> execution;
  // apply only, with a rollout of several waves: every wave, in order; left out otherwise.
  std::optional<std::vector<WaveDoc>> waves;
};

// One carried-out action.
struct ActionOutcome {
  std::string type;
  std::string resource;
  std::string target;
  std::optional<CloudletRef> cloudlet;  // none for the app, and where the engine does not tell
  bool success = false;
  double durationSeconds = 0;
  std::optional<std::string> error;
  // delete: how a deletion whose answer was lost was settled by reading it back ("deleted",
  // "still there", "outcome unknown"); omitted when its answer came.
  std::string settled;
  std::string region;     // where it ran; omitted where the engine does not tell
  std::int64_t wave = 0;  // apply: the rollout's wave, from 1; left out without waves
};

// A cloudlet of a wave, and what it serves after the run.
struct WaveCloudlet {
  std::string organization;
  std::string name;
  std::optional<std::string> version;  // the app version it serves; none: no instance of the app
  // false: the rollback could not put back everything there, so what it serves is not known.
  bool known = true;
};

// What became of one wave of the rollout.
struct WaveOutcome {
  std::int64_t wave = 0;  // from 1
  std::string outcome;    // "passed", "failed", "stopped", "not run" or "done before this run"
  bool rolledBack = false;
  std::vector<WaveCloudlet> cloudlets;
};

// Something a rollback could not undo or restore.
struct RollbackProblem {
  std::string resource;                 // "app" or "instance"
  std::string target;                   // the instance name, or the app name
  std::optional<CloudletRef> cloudlet;  // none for the app
  std::string region;
  std::string error;
  // "outcome unknown" (a creation nobody could read back), "not restored" (a deletion with no
  // backup to restore it from); omitted for an undo or restore that failed.
  std::string reason;
};

// Another version's resource that the run retired, restored after a failure, or left running.
struct VersionResource {
  std::string resource;  // "app" or "instance"
  std::string target;
  std::string version;
  std::optional<CloudletRef> cloudlet;  // none for the app
  std::string region;
};

struct RunResult {
  bool success = false;
  double durationSeconds = 0;
  std::vector<ActionOutcome> completedActions;
  std::vector<ActionOutcome> failedActions;
  std::optional<std::string> error;
  bool rollbackPerformed = false;
  bool rollbackSuccess = false;
  bool rollbackAttempted = false;                 // a rollback ran, whatever its outcome
  std::vector<RollbackProblem> rollbackFailures;  // what it could not put back
  // blue-green and rolling: the other versions' resources.
  std::vector<VersionResource> retired;
  std::vector<VersionResource> restored;
  std::vector<VersionResource> remaining;
  // apply with a rollout of several waves: every wave, in order; left out otherwise.
  std::vector<WaveOutcome> waves;
};

struct RunDocument {
  std::int64_t formatVersion = 1;
  std::string command;  // "apply" or "delete"
  bool dryRun = false;
  // "dry_run", "no_changes", "cancelled", "succeeded", "paused" (at a manual pause of the rollout,
  // exit status 3) or "failed".
  std::string outcome = "failed";
  std::optional<PlanDocument> plan;  // none when the run ended before planning
  std::vector<std::string> warnings;
  std::optional<RunResult> result;   // only after an execution
  std::optional<std::string> error;  // the message the text mode prints as "Error: ..."
};

double Seconds(Duration d);

PlanDocument ApplyPlanDocument(const apply::DeploymentPlan& plan, const apply::ExecutionPreview& preview);
// The waves of `rollout` over `plan`'s targets; the first `done` of them marked done.
std::vector<WaveDoc> WaveDocs(const apply::DeploymentPlan& plan, const config::RolloutPlan& rollout,
                              std::size_t done);
// With `preview`, the waves of its rollout too.
RunResult ApplyRunResult(const apply::ExecutionResult& result, const apply::DeploymentPlan& plan,
                         const apply::ExecutionPreview* preview = nullptr);
PlanDocument DeletionPlanDocument(const deletion::DeletionPlan& plan);
RunResult DeletionRunResult(const deletion::DeletionResult& result);

// Writes `doc` and a newline to `out`.
void WriteRunDocument(std::ostream& out, const RunDocument& doc);

}  // namespace ulvane::cli

namespace ulvane::sdk {

template <>
inline constexpr auto kFields<cli::CloudletRef> =
    RecordFields("CloudletRef", Field("Organization", "organization", &cli::CloudletRef::organization),
                 Field("Name", "name", &cli::CloudletRef::name));

template <>
inline constexpr auto kFields<cli::PlannedAction> =
    RecordFields("PlannedAction", Field("Type", "type", &cli::PlannedAction::type),
                 Field("Resource", "resource", &cli::PlannedAction::resource),
                 Field("Target", "target", &cli::PlannedAction::target),
                 Field("Cloudlet", "cloudlet", &cli::PlannedAction::cloudlet),
                 Field("Region", "region", &cli::PlannedAction::region),
                 Field("Changes", "changes", &cli::PlannedAction::changes),
                 Field("Reason", "reason", &cli::PlannedAction::reason));

template <>
inline constexpr auto kFields<cli::PlanTotals> = RecordFields(
    "PlanTotals", Field("Actions", "actions", &cli::PlanTotals::actions),
    Field("Create", "create", &cli::PlanTotals::create), Field("Update", "update", &cli::PlanTotals::update),
    Field("Delete", "delete", &cli::PlanTotals::remove));

template <>
inline constexpr auto kFields<cli::ExecutionStepDoc> =
    RecordFields("ExecutionStepDoc", Field("Phase", "phase", &cli::ExecutionStepDoc::phase),
                 Field("Type", "type", &cli::ExecutionStepDoc::type),
                 Field("Resource", "resource", &cli::ExecutionStepDoc::resource),
                 Field("Target", "target", &cli::ExecutionStepDoc::target),
                 Field("Cloudlet", "cloudlet", &cli::ExecutionStepDoc::cloudlet),
                 Field("Region", "region", &cli::ExecutionStepDoc::region),
                 Field("Planned", "planned", &cli::ExecutionStepDoc::planned),
                 Field("Version", "version", &cli::ExecutionStepDoc::version),
                 Field("PauseSeconds", "pause_seconds", &cli::ExecutionStepDoc::pauseSeconds),
                 Field("Wave", "wave", &cli::ExecutionStepDoc::wave).Omit());

template <>
inline constexpr auto kFields<cli::WaveDoc> =
    RecordFields("WaveDoc", Field("Wave", "wave", &cli::WaveDoc::wave),
                 Field("Regions", "regions", &cli::WaveDoc::regions),
                 Field("Cloudlets", "cloudlets", &cli::WaveDoc::cloudlets),
                 Field("BakeSeconds", "bake_seconds", &cli::WaveDoc::bakeSeconds),
                 Field("Pause", "pause", &cli::WaveDoc::pause),
                 Field("PauseSeconds", "pause_seconds", &cli::WaveDoc::pauseSeconds),
                 Field("Done", "done", &cli::WaveDoc::done));

template <>
inline constexpr auto kFields<cli::PlanDocument> = RecordFields(
    "PlanDocument", Field("ConfigName", "config_name", &cli::PlanDocument::configName),
    Field("Summary", "summary", &cli::PlanDocument::summary),
    Field("Actions", "actions", &cli::PlanDocument::actions),
    Field("Totals", "totals", &cli::PlanDocument::totals),
    Field("EstimatedSeconds", "estimated_duration_seconds", &cli::PlanDocument::estimatedSeconds),
    Field("Execution", "execution", &cli::PlanDocument::execution),
    Field("Waves", "waves", &cli::PlanDocument::waves).Omit());

template <>
inline constexpr auto kFields<cli::ActionOutcome> =
    RecordFields("ActionOutcome", Field("Type", "type", &cli::ActionOutcome::type),
                 Field("Resource", "resource", &cli::ActionOutcome::resource),
                 Field("Target", "target", &cli::ActionOutcome::target),
                 Field("Cloudlet", "cloudlet", &cli::ActionOutcome::cloudlet),
                 Field("Region", "region", &cli::ActionOutcome::region).Omit(),
                 Field("Success", "success", &cli::ActionOutcome::success),
                 Field("DurationSeconds", "duration_seconds", &cli::ActionOutcome::durationSeconds),
                 Field("Error", "error", &cli::ActionOutcome::error),
                 Field("Settled", "settled", &cli::ActionOutcome::settled).Omit(),
                 Field("Wave", "wave", &cli::ActionOutcome::wave).Omit());

template <>
inline constexpr auto kFields<cli::WaveCloudlet> = RecordFields(
    "WaveCloudlet", Field("Organization", "organization", &cli::WaveCloudlet::organization),
    Field("Name", "name", &cli::WaveCloudlet::name), Field("Version", "version", &cli::WaveCloudlet::version),
    Field("Known", "known", &cli::WaveCloudlet::known));

template <>
inline constexpr auto kFields<cli::WaveOutcome> =
    RecordFields("WaveOutcome", Field("Wave", "wave", &cli::WaveOutcome::wave),
                 Field("Outcome", "outcome", &cli::WaveOutcome::outcome),
                 Field("RolledBack", "rolled_back", &cli::WaveOutcome::rolledBack),
                 Field("Cloudlets", "cloudlets", &cli::WaveOutcome::cloudlets));

template <>
inline constexpr auto kFields<cli::RollbackProblem> =
    RecordFields("RollbackProblem", Field("Resource", "resource", &cli::RollbackProblem::resource),
                 Field("Target", "target", &cli::RollbackProblem::target),
                 Field("Cloudlet", "cloudlet", &cli::RollbackProblem::cloudlet),
                 Field("Region", "region", &cli::RollbackProblem::region),
                 Field("Error", "error", &cli::RollbackProblem::error),
                 Field("Reason", "reason", &cli::RollbackProblem::reason).Omit());

template <>
inline constexpr auto kFields<cli::VersionResource> =
    RecordFields("VersionResource", Field("Resource", "resource", &cli::VersionResource::resource),
                 Field("Target", "target", &cli::VersionResource::target),
                 Field("Version", "version", &cli::VersionResource::version),
                 Field("Cloudlet", "cloudlet", &cli::VersionResource::cloudlet),
                 Field("Region", "region", &cli::VersionResource::region));

template <>
inline constexpr auto kFields<cli::RunResult> =
    RecordFields("RunResult", Field("Success", "success", &cli::RunResult::success),
                 Field("DurationSeconds", "duration_seconds", &cli::RunResult::durationSeconds),
                 Field("CompletedActions", "completed_actions", &cli::RunResult::completedActions),
                 Field("FailedActions", "failed_actions", &cli::RunResult::failedActions),
                 Field("Error", "error", &cli::RunResult::error),
                 Field("RollbackPerformed", "rollback_performed", &cli::RunResult::rollbackPerformed),
                 Field("RollbackSuccess", "rollback_success", &cli::RunResult::rollbackSuccess),
                 Field("RollbackAttempted", "rollback_attempted", &cli::RunResult::rollbackAttempted),
                 Field("RollbackFailures", "rollback_failures", &cli::RunResult::rollbackFailures),
                 Field("Retired", "retired", &cli::RunResult::retired),
                 Field("Restored", "restored", &cli::RunResult::restored),
                 Field("Remaining", "remaining", &cli::RunResult::remaining),
                 Field("Waves", "waves", &cli::RunResult::waves).Omit());

template <>
inline constexpr auto kFields<cli::RunDocument> = RecordFields(
    "RunDocument", Field("FormatVersion", "format_version", &cli::RunDocument::formatVersion),
    Field("Command", "command", &cli::RunDocument::command),
    Field("DryRun", "dry_run", &cli::RunDocument::dryRun),
    Field("Outcome", "outcome", &cli::RunDocument::outcome), Field("Plan", "plan", &cli::RunDocument::plan),
    Field("Warnings", "warnings", &cli::RunDocument::warnings),
    Field("Result", "result", &cli::RunDocument::result), Field("Error", "error", &cli::RunDocument::error));

}  // namespace ulvane::sdk
