/*
 * Turns a freshly made plan into a JSON document on disk, reads it back, and tells whether it
 * still describes what would be done now. MakeSavedPlan hashes the input files and gathers the
 * steps that SavedSteps flattened; WriteSavedPlan and ReadSavedPlan move the result to and from a
 * file. For carrying a plan out, the origin check goes first, since differences between plans of
 * another release or platform would mean little. SavedPlanDifferences then compares the stored
 * plan with one built again from the same sources, and SavedPlanRefusal turns its lines into one
 * error. The functions keep no state between calls.
 */
#include "cli/render/saved_plan.hpp"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "apply/planner.hpp"
#include "sdk/codec/json.hpp"

namespace ulvane::cli {
namespace {

// Uses gmtime_r with its own buffer, as gmtime would share one static buffer between threads. The
// result has whole seconds and a literal Z.
std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", tm);
}

// These names go into the file and are compared as text through the encoded steps, so renaming one
// makes an otherwise equal saved step differ.
std::string_view kindName(apply::StepKind kind) {
  using K = apply::StepKind;
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a kind is added.
  switch (kind) {
    case K::Log:
      return "log";
    case K::CreateApp:
      return "create_app";
    case K::BackupApp:
      return "backup_app";
    case K::DeleteApp:
      return "delete_app";
    case K::CreateInstances:
      return "create_instances";
    case K::BackupInstances:
      return "backup_instances";
    case K::DeleteInstances:
      return "delete_instances";
    case K::WaitHealthy:
      return "wait_healthy";
    case K::RetireInstances:
      return "retire_instances";
    case K::RetireApp:
      return "retire_app";
    case K::Pause:
      return "pause";
    case K::Hold:
      return "hold";
    case K::ReadAhead:
      return "read_ahead";
  }
  // Reached only for a value outside the listed kinds.
  return "unknown";
}

// Words a step for a difference message. Indexes are stored from 0 and shown from 1: phase 2, kind
// create_instances and targets 0 and 2 give "phase 2 create_instances of targets 1 3". The phase
// is printed as stored.
std::string stepText(const SavedStep& s) {
  std::string out = fmt::format("phase {} {}", s.phase, s.kind);
  if (!s.targets.empty()) {
    out += " of targets";
    for (const SavedStepTarget& t : s.targets) {
      out += fmt::format(" {}", t.instance + 1);
      // Only a target that belongs to an old version has this part; version 0 with oldInstance 1
      // reads "(old version 1, instance 2)".
      if (t.version)
        out += fmt::format(" (old version {}, instance {})", *t.version + 1, t.oldInstance.value_or(0) + 1);
    }
  }
  if (s.version) out += fmt::format(" of old version {}", *s.version + 1);
  if (!s.region.empty()) out += fmt::format(" in region {}", s.region);
  if (s.pauseSeconds) out += fmt::format(" {}s", *s.pauseSeconds);
  return out;
}

// Only what tells a plan file from anything else, read before the rest so that a later format
// is refused with its reason rather than a decoding error.
struct Header {
  // Zero matches no format, as the current one is 1, so a header left at its defaults cannot pass
  // the version check.
  std::int64_t formatVersion = 0;
  std::string kind;
};

}  // namespace

}  // namespace ulvane::cli

namespace ulvane::sdk {
// A specialization has to stand in the namespace of its template and before the first
// DecodeJSON<Header> that uses it, which is why cli is closed here and opened again below.
template <>
inline constexpr auto kFields<cli::Header> = RecordFields("Header",
                                                          Field("FormatVersion", "format_version",
                                                                &cli::Header::formatVersion),
                                                          Field("Kind", "kind", &cli::Header::kind));
}  // namespace ulvane::sdk

namespace ulvane::cli {

// Keeps the order and number of the steps, because SavedPlanDifferences pairs them by position.
std::vector<SavedStep> SavedSteps(const std::vector<apply::Step>& steps) {
  std::vector<SavedStep> out;
  out.reserve(steps.size());
  for (const apply::Step& step : steps) {
    SavedStep s;
    s.kind = std::string(kindName(step.Kind));
    s.phase = step.Phase;
    for (const apply::StepTarget& t : step.Targets) {
      SavedStepTarget target;
      target.instance = static_cast<std::int64_t>(t.Instance);
      // Copied only when set: index 0 is a real entry and must stay distinct from no entry at all.
      if (t.Version) target.version = static_cast<std::int64_t>(*t.Version);
      if (t.OldInstance) target.oldInstance = static_cast<std::int64_t>(*t.OldInstance);
      s.targets.push_back(target);
    }
    if (step.Version) s.version = static_cast<std::int64_t>(*step.Version);
    // For other kinds the pause stays absent, so stepText prints no seconds for them.
    if (step.Kind == apply::StepKind::Pause || step.Kind == apply::StepKind::Hold)
      s.pauseSeconds = Seconds(step.Pause);
    s.keeps = step.Keeps;
    s.checkpoint = step.Checkpoint;
    s.region = step.Region;
    out.push_back(std::move(s));
  }
  return out;
}

// The digests are taken from the files as they are on disk at this call, not from text loaded
// earlier. The first file that cannot be hashed ends it and no partial plan is returned.
Result<SavedPlan> MakeSavedPlan(const SavedPlanSource& source) {
  SavedPlan plan;
  plan.ulvaneVersion = source.origin.ulvaneVersion;
  plan.apiVersion = source.origin.apiVersion;
  plan.baseURL = source.origin.baseURL;
  // Informative only: SavedPlanDifferences does not look at it, or no plan could ever match a
  // later one.
  plan.createdAt = utcNow();
  auto fileDigest = apply::CalculateManifestHash(source.deploymentFile);
  if (!fileDigest) return Fail(Wrap(fileDigest.error(), "failed to hash the deployment file"));
  plan.deploymentFile = FileDigest{source.deploymentFile, *fileDigest};
  // Without a manifest both path and digest stay empty, so two plans without one compare equal.
  if (!source.manifestFile.empty()) {
    auto digest = apply::CalculateManifestHash(source.manifestFile);
    if (!digest) return Fail(Wrap(digest.error(), "failed to hash the manifest"));
    plan.manifest = FileDigest{source.manifestFile, *digest};
  }
  plan.options = source.options;
  plan.reads = source.reads;
  plan.steps = source.steps;
  plan.plan = source.plan;
  return plan;
}

// A failure at any step leaves a plan already at `path` as it was, because only the final rename
// touches that name.
Result<void> WriteSavedPlan(const std::string& path, const SavedPlan& plan) {
  auto failed = [&](const std::string& reason) {
    return Fail(Errorf("failed to save the plan to {}: {}", path, reason));
  };
  // Encoded before any file is opened, so an encoding error leaves nothing on disk. The V2 codec
  // is used whatever API version the plan itself is for; ReadSavedPlan has to use the same.
  auto json = sdk::EncodeJSON(plan, sdk::ApiVersion::V2);
  if (!json) return failed(json.error().Message());
  // It sits in the same directory so that the rename stays within one file system.
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return failed("cannot create " + temporary);
    out << *json << '\n';
    // Closed by hand so that the last buffered bytes are written and a failure, such as a full
    // disk, shows in the stream state tested next. The destructor would swallow it.
    out.close();
    if (!out) {
      std::remove(temporary.c_str());
      return failed("cannot write " + temporary);
    }
  }
  // On POSIX this replaces an existing plan in one step, so a reader sees the old document or the
  // new one, not half of either.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return failed("cannot rename " + temporary);
  }
  return Ok();
}

// Decodes the same text twice, first as Header and then in full, once kind and format are known to
// fit.
Result<SavedPlan> ReadSavedPlan(const std::string& path) {
  auto failed = [&](const Error& why) {
    return Fail(Wrap(why, fmt::format("failed to read the saved plan {}", path)));
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) return failed(Error("cannot open it"));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return failed(Error("cannot read it"));
  auto header = sdk::DecodeJSON<Header>(text.str(), sdk::ApiVersion::V2);
  if (!header) return failed(header.error());
  // The kind is tested before the version, since a version number in some other sort of document
  // says nothing.
  if (header->kind != kSavedPlanKind) return failed(Error("not a saved plan of ulvane"));
  if (header->formatVersion != kSavedPlanFormat)
    return failed(Errorf("its format_version {} is not {}, the one this ulvane reads", header->formatVersion,
                         kSavedPlanFormat));
  auto plan = sdk::DecodeJSON<SavedPlan>(text.str(), sdk::ApiVersion::V2);
  if (!plan) return failed(plan.error());
  return plan;
}

// Compares exact strings and reports only the first mismatch. A base URL that differs by a
// trailing slash counts as another platform, so both sides must be normalized alike.
Result<void> CheckSavedPlanOrigin(const std::string& path, const SavedPlan& saved, const PlanOrigin& here) {
  if (saved.ulvaneVersion != here.ulvaneVersion)
    return Fail(Errorf("the saved plan {} was made by ulvane {}, this is ulvane {}: make the plan again",
                       path, saved.ulvaneVersion, here.ulvaneVersion));
  if (saved.apiVersion != here.apiVersion)
    return Fail(Errorf("the saved plan {} was made for API version {}, this run uses {}", path,
                       saved.apiVersion, here.apiVersion));
  if (saved.baseURL != here.baseURL)
    return Fail(Errorf("the saved plan {} was made for the platform at {}, this run's base URL is {}", path,
                       saved.baseURL, here.baseURL));
  return Ok();
}

// Works in two stages: first the inputs (files, options, reads), then, only if those agree, the
// outcome (steps, summary).
std::vector<std::string> SavedPlanDifferences(const SavedPlan& saved, const SavedPlan& now) {
  std::vector<std::string> out;
  // The digest decides, not the path: the same content under another path is no difference.
  if (saved.deploymentFile.sha256 != now.deploymentFile.sha256)
    out.push_back(fmt::format("the deployment file {} changed since the plan (sha256 {} -> {})",
                              now.deploymentFile.path, saved.deploymentFile.sha256,
                              now.deploymentFile.sha256));
  // An empty digest on one side only means a manifest was added or dropped, which counts as a
  // change and is shown as "(none)".
  if (saved.manifest.sha256 != now.manifest.sha256) {
    // When the manifest was dropped the new path is empty, so the saved one names it.
    const std::string& path = now.manifest.path.empty() ? saved.manifest.path : now.manifest.path;
    auto shown = [](const std::string& d) { return d.empty() ? std::string("(none)") : d; };
    out.push_back(fmt::format("the manifest {} changed since the plan (sha256 {} -> {})", path,
                              shown(saved.manifest.sha256), shown(now.manifest.sha256)));
  }
  if (saved.options.batch != now.options.batch)
    out.push_back(
        fmt::format("--batch {} differs from the plan's {}", now.options.batch, saved.options.batch));
  if (saved.options.wait != now.options.wait)
    out.push_back(fmt::format("--wait is {} here and was {} for the plan",
                              now.options.wait ? "given" : "not given",
                              saved.options.wait ? "given" : "not given"));
  // Compared as written, not as a duration: "60s" and "1m" count as different.
  if (saved.options.healthTimeout != now.options.healthTimeout) {
    auto shown = [](const std::string& t) { return t.empty() ? std::string("the default") : t; };
    out.push_back(fmt::format("--health-timeout {} differs from the plan's {}",
                              shown(now.options.healthTimeout), shown(saved.options.healthTimeout)));
  }
  for (std::string& line : status::CompareReads(saved.reads, now.reads)) out.push_back(std::move(line));

  // Over the same files, options and reads the planner makes the same plan: the steps and the
  // summary catch the rest. After another difference they only repeat its consequences.
  if (!out.empty()) return out;
  // Whether there is an execution comes before the steps, as comparing step lists says little when
  // one plan cannot be carried out.
  if (saved.plan.execution.has_value() != now.plan.execution.has_value()) {
    out.push_back(saved.plan.execution ? "the plan's strategy can no longer carry it out"
                                       : "the plan's strategy could not carry it out when it was made");
  } else if (saved.steps.size() != now.steps.size()) {
    // With unequal counts the positions no longer line up, so only the counts are given and not a
    // line for each shifted step.
    out.push_back(
        fmt::format("the plan had {} steps, made now it has {}", saved.steps.size(), now.steps.size()));
  } else {
    for (std::size_t i = 0; i < saved.steps.size(); ++i) {
      // Comparing the encoded form covers each field listed in kFields, so a new field takes part
      // once it is registered there.
      const std::string was = sdk::EncodeJSON(saved.steps[i], sdk::ApiVersion::V2).value_or("");
      const std::string is = sdk::EncodeJSON(now.steps[i], sdk::ApiVersion::V2).value_or("");
      // An encoding failure gives an empty string on both sides; the second test makes that a
      // difference instead of a silent match.
      if (was != is || was.empty())
        out.push_back(fmt::format("step {} was \"{}\", made now it is \"{}\"", i + 1,
                                  stepText(saved.steps[i]), stepText(now.steps[i])));
    }
  }
  // Tested whatever the steps gave, so it can add a line after step differences or stand alone.
  if (saved.plan.summary != now.plan.summary)
    out.push_back("the plan's summary differs from the plan made now");
  return out;
}

// One difference gives "(1 difference):", three give "(3 differences):", then each on its own
// indented line.
Error SavedPlanRefusal(const std::string& path, const std::vector<std::string>& differences) {
  std::string message = fmt::format("the saved plan {} no longer applies ({} difference{}):", path,
                                    differences.size(), differences.size() == 1 ? "" : "s");
  for (const std::string& d : differences) message += "\n  " + d;
  return Error(message);
}

}  // namespace ulvane::cli
