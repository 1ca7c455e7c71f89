#pragma once
// How `status` shows a report: the text for people (the app line, one table row per target, a
// summary line) and the JSON document for programs (docs/output-for-programs.md).
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/render/plan_json.hpp"
#include "cli/render/table.hpp"
#include "sdk/codec/fields.hpp"
#include "status/report.hpp"

namespace ulvane::cli {

using WallClock = std::chrono::system_clock;

// A platform time stamp, "2026-12-21T18:10:54Z", with optional fractions of a second and a
// "+HH:MM"/"-HH:MM" offset instead of "Z"; none when the text is anything else.
std::optional<WallClock::time_point> ParseTimestamp(std::string_view text);

// How long ago `then` was, in its largest whole unit: "45s", "3m", "5h", "2d"; "0s" for a time
// after `now` (clocks disagree).
std::string FormatAge(WallClock::time_point then, WallClock::time_point now);

// The age of a platform time stamp; "-" when there is none or it cannot be read.
std::string AgeOf(std::string_view timestamp, WallClock::time_point now);

// The text: the app line (with the planner's change lines below it when the app differs), the
// table and the summary line, which names `file` as the user gave it; after it, for a rollout in
// progress, how far it has come and what comes next. Ages are taken at `now`.
void WriteStatusText(std::ostream& out, const status::StatusReport& report, std::string_view file,
                     const TableStyle& style, WallClock::time_point now);

// The summary line of the text, without its newline.
std::string StatusSummary(const status::StatusReport& report, std::string_view file);

struct StatusAppKey {
  std::string organization;
  std::string name;
  std::string version;
};

struct StatusAppEntry {
  StatusAppKey key;
  std::string region;
  bool exists = false;
  bool inSync = false;
  std::vector<std::string> differences;
  std::optional<bool> manifestMatches;
  std::optional<bool> rulesMatch;
  std::optional<std::string> error;  // the read failed
};

struct StatusInstanceEntry {
  std::string region;
  CloudletRef cloudlet;
  std::string name;
  bool exists = false;
  std::optional<std::string> state;
  std::optional<std::string> powerState;
  std::optional<std::string> flavor;
  std::string desiredFlavor;
  bool inSync = false;
  std::vector<std::string> differences;
  std::optional<std::string> ingressURL;
  std::optional<std::string> updatedAt;
  std::optional<std::string> error;  // the read failed
  // Read, present and Ready by the health check's rule; its verdict on the state: "ready",
  // "starting" or "unhealthy" (none when not read or missing).
  bool ready = false;
  std::optional<std::string> health;
};

// Another version of the app on the platform, with its instances on the file's cloudlets.
struct StatusOtherInstance {
  CloudletRef cloudlet;
  std::string name;
  std::string state;
};
struct StatusOtherVersion {
  std::string version;
  std::vector<StatusOtherInstance> instances;
  std::int64_t instancesElsewhere = 0;  // on cloudlets the file does not name
  bool leftOver = false;                // the file's strategy would retire it (drift)
  std::string region;                   // where it stands; left out for a file over one region
};

// The file's rollout in progress (status::RolloutStatus).
struct StatusRolloutVersion {
  std::string version;
  std::vector<CloudletRef> cloudlets;  // of the file's, those it runs on without the file's version
};
struct StatusRollout {
  std::string version;         // the file's
  std::vector<WaveDoc> waves;  // [] for a file without waves; each done when nothing is left there
  std::int64_t wavesDone = 0;  // the leading waves that are done
  std::optional<std::int64_t> pausedAfter;  // the wave whose pause: manual the rollout stands at
  std::optional<std::int64_t> nextWave;     // the wave apply goes on with; none without waves or when done
  std::vector<CloudletRef> onVersion;       // the cloudlets with an instance of the file's version
  std::vector<StatusRolloutVersion> otherVersions;
};

struct StatusDocument {
  std::int64_t formatVersion = 1;
  std::string command = "status";
  std::string file;
  bool inSync = false;
  std::optional<StatusAppEntry> app;  // none when the command failed before reading
  // The app in each further region the file's targets name; omitted for one region.
  std::vector<StatusAppEntry> otherRegionApps;
  std::vector<StatusInstanceEntry> instances;
  std::vector<StatusOtherVersion> otherVersions;
  // Every instance of the file present and Ready, and how many are.
  bool allReady = false;
  std::int64_t readyInstances = 0;
  // What ended the command, or "N of M reads failed".
  std::optional<std::string> error;
  // A rollout in progress; left out otherwise.
  std::optional<StatusRollout> rollout;
};

// The document of `report` (none: the command failed with `error` first).
StatusDocument MakeStatusDocument(std::string_view file, const status::StatusReport* report,
                                  std::optional<std::string> error = std::nullopt);

// Writes `doc` and a newline to `out`.
void WriteStatusDocument(std::ostream& out, const StatusDocument& doc);

}  // namespace ulvane::cli

namespace ulvane::sdk {

template <>
inline constexpr auto kFields<cli::StatusAppKey> =
    RecordFields("StatusAppKey", Field("Organization", "organization", &cli::StatusAppKey::organization),
                 Field("Name", "name", &cli::StatusAppKey::name),
                 Field("Version", "version", &cli::StatusAppKey::version));

template <>
inline constexpr auto kFields<cli::StatusAppEntry> =
    RecordFields("StatusAppEntry", Field("Key", "key", &cli::StatusAppEntry::key),
                 Field("Region", "region", &cli::StatusAppEntry::region),
                 Field("Exists", "exists", &cli::StatusAppEntry::exists),
                 Field("InSync", "in_sync", &cli::StatusAppEntry::inSync),
                 Field("Differences", "differences", &cli::StatusAppEntry::differences),
                 Field("ManifestMatches", "manifest_matches", &cli::StatusAppEntry::manifestMatches),
                 Field("RulesMatch", "outbound_connections_match", &cli::StatusAppEntry::rulesMatch),
                 Field("Error", "error", &cli::StatusAppEntry::error));

template <>
inline constexpr auto kFields<cli::StatusInstanceEntry> =
    RecordFields("StatusInstanceEntry", Field("Region", "region", &cli::StatusInstanceEntry::region),
                 Field("Cloudlet", "cloudlet", &cli::StatusInstanceEntry::cloudlet),
                 Field("Name", "name", &cli::StatusInstanceEntry::name),
                 Field("Exists", "exists", &cli::StatusInstanceEntry::exists),
                 Field("State", "state", &cli::StatusInstanceEntry::state),
                 Field("PowerState", "power_state", &cli::StatusInstanceEntry::powerState),
                 Field("Flavor", "flavor", &cli::StatusInstanceEntry::flavor),
                 Field("DesiredFlavor", "desired_flavor", &cli::StatusInstanceEntry::desiredFlavor),
                 Field("InSync", "in_sync", &cli::StatusInstanceEntry::inSync),
                 Field("Differences", "differences", &cli::StatusInstanceEntry::differences),
                 Field("IngressURL", "ingress_url", &cli::StatusInstanceEntry::ingressURL),
                 Field("UpdatedAt", "updated_at", &cli::StatusInstanceEntry::updatedAt),
                 Field("Error", "error", &cli::StatusInstanceEntry::error),
                 Field("Ready", "ready", &cli::StatusInstanceEntry::ready),
                 Field("Health", "health", &cli::StatusInstanceEntry::health));

template <>
inline constexpr auto kFields<cli::StatusOtherInstance> =
    RecordFields("StatusOtherInstance", Field("Cloudlet", "cloudlet", &cli::StatusOtherInstance::cloudlet),
                 Field("Name", "name", &cli::StatusOtherInstance::name),
                 Field("State", "state", &cli::StatusOtherInstance::state));
template <>
inline constexpr auto kFields<cli::StatusOtherVersion> = RecordFields(
    "StatusOtherVersion", Field("Version", "version", &cli::StatusOtherVersion::version),
    Field("Instances", "instances", &cli::StatusOtherVersion::instances),
    Field("InstancesElsewhere", "instances_elsewhere", &cli::StatusOtherVersion::instancesElsewhere),
    Field("LeftOver", "left_over", &cli::StatusOtherVersion::leftOver),
    Field("Region", "region", &cli::StatusOtherVersion::region).Omit());

template <>
inline constexpr auto kFields<cli::StatusRolloutVersion> =
    RecordFields("StatusRolloutVersion", Field("Version", "version", &cli::StatusRolloutVersion::version),
                 Field("Cloudlets", "cloudlets", &cli::StatusRolloutVersion::cloudlets));
template <>
inline constexpr auto kFields<cli::StatusRollout> =
    RecordFields("StatusRollout", Field("Version", "version", &cli::StatusRollout::version),
                 Field("Waves", "waves", &cli::StatusRollout::waves),
                 Field("WavesDone", "waves_done", &cli::StatusRollout::wavesDone),
                 Field("PausedAfter", "paused_after", &cli::StatusRollout::pausedAfter),
                 Field("NextWave", "next_wave", &cli::StatusRollout::nextWave),
                 Field("OnVersion", "on_version", &cli::StatusRollout::onVersion),
                 Field("OtherVersions", "other_versions", &cli::StatusRollout::otherVersions));

template <>
inline constexpr auto kFields<cli::StatusDocument> = RecordFields(
    "StatusDocument", Field("FormatVersion", "format_version", &cli::StatusDocument::formatVersion),
    Field("Command", "command", &cli::StatusDocument::command),
    Field("File", "file", &cli::StatusDocument::file),
    Field("InSync", "in_sync", &cli::StatusDocument::inSync), Field("App", "app", &cli::StatusDocument::app),
    Field("OtherRegionApps", "other_region_apps", &cli::StatusDocument::otherRegionApps).Omit(),
    Field("Instances", "instances", &cli::StatusDocument::instances),
    Field("OtherVersions", "other_versions", &cli::StatusDocument::otherVersions),
    Field("AllReady", "all_ready", &cli::StatusDocument::allReady),
    Field("ReadyInstances", "ready_instances", &cli::StatusDocument::readyInstances),
    Field("Error", "error", &cli::StatusDocument::error),
    Field("Rollout", "rollout", &cli::StatusDocument::rollout).Omit());

}  // namespace ulvane::sdk
