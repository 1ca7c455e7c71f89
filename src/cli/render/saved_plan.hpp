#pragma once
// Saved plans: `apply --dry-run --save-plan PLAN` writes the plan with what it was made from, and
// `apply --plan PLAN` (or `status --plan PLAN`) makes the plan again and compares. The document
// holds the steps, digests of the deployment file and the manifest, and a fingerprint of every
// platform record the planner read (or of its absence); never a manifest's text, a secret, a
// password or a token. The format: docs/saved-plans.md.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apply/steps.hpp"
#include "base/error.hpp"
#include "cli/render/plan_json.hpp"
#include "status/fingerprint.hpp"

namespace ulvane::cli {

inline constexpr std::int64_t kSavedPlanFormat = 1;
inline constexpr std::string_view kSavedPlanKind = "ulvane-saved-plan";

struct FileDigest {
  std::string path;    // absolute; "" for a file that names no manifest
  std::string sha256;  // of its bytes; "" as above
};

// The options that shape the steps and the estimate.
struct SavedPlanOptions {
  bool wait = false;
  std::int64_t batch = 1;
  std::string healthTimeout;  // as given; "" the default
};

// One target of a saved step: the plan's instance action, and for an old version's instance its
// lineage entry and instance.
struct SavedStepTarget {
  std::int64_t instance = 0;
  std::optional<std::int64_t> version;
  std::optional<std::int64_t> oldInstance;
};

// One step of the executor's list, as the strategy built it (its narration left out).
struct SavedStep {
  std::string kind;  // "create_app", "delete_instances", "wait_healthy", "pause", ...
  std::int64_t phase = 0;
  std::vector<SavedStepTarget> targets;
  std::optional<std::int64_t> version;  // retire_app: the lineage entry
  std::optional<double> pauseSeconds;   // pause
  bool keeps = false;                   // a failure keeps what was done
  bool checkpoint = false;              // a failure after it undoes only from here on
  std::string region;                   // an app step's region, over several regions
};

// The executor's steps of `steps`, as a saved plan holds them.
std::vector<SavedStep> SavedSteps(const std::vector<apply::Step>& steps);

struct SavedPlan {
  std::int64_t formatVersion = kSavedPlanFormat;
  std::string kind = std::string(kSavedPlanKind);
  std::string ulvaneVersion;
  std::string apiVersion;  // "v1" or "v2"
  std::string baseURL;
  std::string createdAt;  // UTC, e.g. 2027-01-03T21:40:00Z
  FileDigest deploymentFile;
  FileDigest manifest;
  SavedPlanOptions options;
  std::vector<status::ReadPrint> reads;  // in the order the planner made them
  std::vector<SavedStep> steps;          // what the executor carries out, in order
  PlanDocument plan;                     // as --output json shows it, for the review
};

// Where a plan is made or carried out: the ulvane version, the API version ("v1" or "v2") and the
// base URL (without a trailing slash).
struct PlanOrigin {
  std::string ulvaneVersion;
  std::string apiVersion;
  std::string baseURL;
};

// What a saved plan is made of.
struct SavedPlanSource {
  PlanOrigin origin;
  std::string deploymentFile;  // absolute
  std::string manifestFile;    // as the loaded document resolved it; "" for none
  SavedPlanOptions options;
  std::vector<status::ReadPrint> reads;
  std::vector<SavedStep> steps;
  PlanDocument plan;
};

// Hashes both files. Errors: "failed to hash the deployment file: %w", "failed to hash the
// manifest: %w".
Result<SavedPlan> MakeSavedPlan(const SavedPlanSource& source);

// Writes `plan` to `path` (through a temporary file beside it, renamed into place). Errors:
// "failed to save the plan to PATH: REASON".
Result<void> WriteSavedPlan(const std::string& path, const SavedPlan& plan);

// Reads a saved plan. Errors, all "failed to read the saved plan PATH: %w": the file cannot be
// read; "not a saved plan of ulvane"; "its format_version N is not 1, the one this ulvane reads";
// the JSON decoder's error.
Result<SavedPlan> ReadSavedPlan(const std::string& path);

// Whether `saved` may be checked `here` at all: made by this ulvane version, for this API version
// and base URL. Errors name the reason: "the saved plan PATH was made by ulvane A, this is ulvane
// B: make the plan again", "... for API version A, this run uses B", "... for the platform at A,
// this run's base URL is B".
Result<void> CheckSavedPlanOrigin(const std::string& path, const SavedPlan& saved, const PlanOrigin& here);

// Every difference between a saved plan and the same plan made now, one line each: the files'
// digests, the options, the fingerprinted records (status::CompareReads), then the steps and the
// summary. Empty: the saved plan applies as it is.
std::vector<std::string> SavedPlanDifferences(const SavedPlan& saved, const SavedPlan& now);

// "the saved plan PATH no longer applies (N differences):" and the differences, one a line.
Error SavedPlanRefusal(const std::string& path, const std::vector<std::string>& differences);

}  // namespace ulvane::cli

namespace ulvane::sdk {

template <>
inline constexpr auto kFields<cli::FileDigest> = RecordFields("FileDigest",
                                                              Field("Path", "path", &cli::FileDigest::path),
                                                              Field("Sha256", "sha256",
                                                                    &cli::FileDigest::sha256));

template <>
inline constexpr auto kFields<cli::SavedPlanOptions> =
    RecordFields("SavedPlanOptions", Field("Wait", "wait", &cli::SavedPlanOptions::wait),
                 Field("Batch", "batch", &cli::SavedPlanOptions::batch),
                 Field("HealthTimeout", "health_timeout", &cli::SavedPlanOptions::healthTimeout));

template <>
inline constexpr auto kFields<cli::SavedStepTarget> =
    RecordFields("SavedStepTarget", Field("Instance", "instance", &cli::SavedStepTarget::instance),
                 Field("Version", "version", &cli::SavedStepTarget::version),
                 Field("OldInstance", "old_instance", &cli::SavedStepTarget::oldInstance));

template <>
inline constexpr auto kFields<cli::SavedStep> = RecordFields(
    "SavedStep", Field("Kind", "kind", &cli::SavedStep::kind),
    Field("Phase", "phase", &cli::SavedStep::phase), Field("Targets", "targets", &cli::SavedStep::targets),
    Field("Version", "version", &cli::SavedStep::version),
    Field("PauseSeconds", "pause_seconds", &cli::SavedStep::pauseSeconds),
    Field("Keeps", "keeps", &cli::SavedStep::keeps),
    Field("Checkpoint", "checkpoint", &cli::SavedStep::checkpoint),
    Field("Region", "region", &cli::SavedStep::region).Omit());

template <>
inline constexpr auto kFields<cli::SavedPlan> = RecordFields(
    "SavedPlan", Field("FormatVersion", "format_version", &cli::SavedPlan::formatVersion),
    Field("Kind", "kind", &cli::SavedPlan::kind),
    Field("UlvaneVersion", "ulvane_version", &cli::SavedPlan::ulvaneVersion),
    Field("ApiVersion", "api_version", &cli::SavedPlan::apiVersion),
    Field("BaseURL", "base_url", &cli::SavedPlan::baseURL),
    Field("CreatedAt", "created_at", &cli::SavedPlan::createdAt),
    Field("DeploymentFile", "deployment_file", &cli::SavedPlan::deploymentFile),
    Field("Manifest", "manifest", &cli::SavedPlan::manifest),
    Field("Options", "options", &cli::SavedPlan::options), Field("Reads", "reads", &cli::SavedPlan::reads),
    Field("Steps", "steps", &cli::SavedPlan::steps), Field("Plan", "plan", &cli::SavedPlan::plan));

}  // namespace ulvane::sdk
