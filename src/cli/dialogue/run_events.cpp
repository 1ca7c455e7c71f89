/*
 * Turns the course of a run into a stream of JSON lines in a file, and its final document into a
 * Markdown summary. Client and logger wrappers watch the calls and log lines that pass through
 * them and report to one shared RunEvents, whose other notes come straight from its callers. Each
 * event ends in Emit, which stamps, masks, writes and flushes one line. The current wave, the
 * running activities, the step count and the rollback flag sit under mu_; methods copy what they
 * need and release the lock before calling Emit, which takes it again. The summary is built
 * separately, from the document alone.
 */
#include "cli/dialogue/run_events.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/format.hpp"
#include "cli/render/wave_report.hpp"
#include "sdk/codec/json.hpp"

namespace ulvane::cli {
namespace {

// The result carries its own quotes, so the templates below leave a bare {} where a JSON string
// value goes.
std::string jsonText(std::string_view text) {
  return sdk::EncodeJSONString(text);
}

// Returns a whole JSON object, which callers insert as it stands; passing it through jsonText
// would turn the object into a string. Doubled braces in the template are literal ones to fmt.
std::string instanceTarget(const sdk::AppInstanceKey& key, const std::string& region) {
  return fmt::format(
      R"({{"resource":"instance","name":{},"cloudlet":{{"organization":{},"name":{}}},"region":{}}})",
      jsonText(key.Name), jsonText(key.CloudletKey.Organization), jsonText(key.CloudletKey.Name),
      jsonText(region));
}

std::string appTarget(const sdk::AppKey& key, const std::string& region) {
  return fmt::format(R"({{"resource":"app","name":{},"version":{},"region":{}}})", jsonText(key.Name),
                     jsonText(key.Version), jsonText(region));
}

// UTC with milliseconds: 1500 ms since the epoch splits into second 1 and remainder 500, and so
// ends in "00:00:01.500Z". strftime has no field for milliseconds, hence the second format step.
std::string timeOf(WallClock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03}Z", buf, ms % 1000);
}

// The engine's changes, each a step of the stream; reads pass through, a health wait's reads
// are told as health events.
class ObservedClient final : public sdk::ApplyClient, public sdk::DeletionClient {
 public:
  // Apply() and Deletion() each fill one pointer and leave the other null. The methods that both
  // interfaces share must therefore test apply_ before use; those of one interface go straight to
  // its pointer.
  ObservedClient(RunEvents& events, std::shared_ptr<sdk::ApplyClient> apply,
                 std::shared_ptr<sdk::DeletionClient> deletion)
      : events_(events), apply_(std::move(apply)), deletion_(std::move(deletion)) {}

  Result<void> CreateApp(const Context& ctx, const sdk::NewAppInput& input) override {
    return step("CreateApp", appTarget(input.App.Key, input.Region),
                [&] { return apply_->CreateApp(ctx, input); });
  }
  Result<void> CreateAppInstance(const Context& ctx, const sdk::NewAppInstanceInput& input) override {
    return step("CreateAppInstance", instanceTarget(input.AppInst.Key, input.Region),
                [&] { return apply_->CreateAppInstance(ctx, input); });
  }
  Result<void> DeleteApp(const Context& ctx, const sdk::AppKey& key, const std::string& region) override {
    return step("DeleteApp", appTarget(key, region), [&] {
      return apply_ ? apply_->DeleteApp(ctx, key, region) : deletion_->DeleteApp(ctx, key, region);
    });
  }
  Result<void> DeleteAppInstance(const Context& ctx, const sdk::AppInstanceKey& key,
                                 const std::string& region) override {
    return step("DeleteAppInstance", instanceTarget(key, region), [&] {
      return apply_ ? apply_->DeleteAppInstance(ctx, key, region)
                    : deletion_->DeleteAppInstance(ctx, key, region);
    });
  }
  Result<sdk::App> ShowApp(const Context& ctx, const sdk::AppKey& key, const std::string& region) override {
    return apply_ ? apply_->ShowApp(ctx, key, region) : deletion_->ShowApp(ctx, key, region);
  }
  Result<sdk::AppInstance> ShowAppInstance(const Context& ctx, const sdk::AppInstanceKey& key,
                                           const sdk::AppKey& appKey, const std::string& region) override {
    auto read = apply_->ShowAppInstance(ctx, key, appKey, region);
    // Must spell the instance just as the activity text does ("waiting for NAME on ORG:CLOUDLET to
    // be Ready"), because WaitingFor compares text. If the two drift apart, health events stop
    // without any error.
    const std::string where =
        fmt::format("{} on {}:{}", key.Name, key.CloudletKey.Organization, key.CloudletKey.Name);
    if (events_.WaitingFor(where)) {
      // A failed read is told too, with a null state and the error's message; the caller gets the
      // same result either way.
      events_.Emit("health", fmt::format(R"("target":{},"state":{}{}{})", instanceTarget(key, region),
                                         read ? jsonText(read->State) : "null",
                                         read ? "" : ",\"error\":" + jsonText(read.error().Message()),
                                         events_.WaveField()));
    }
    return read;
  }
  Result<std::vector<sdk::AppInstance>> ShowAppInstances(const Context& ctx, const sdk::AppInstanceKey& key,
                                                         const sdk::AppKey& appKey,
                                                         const std::string& region) override {
    return deletion_->ShowAppInstances(ctx, key, appKey, region);
  }
  Result<void> UpdateApp(const Context& ctx, const sdk::UpdateAppInput& input) override {
    return step("UpdateApp", appTarget(input.App.Key, input.Region),
                [&] { return apply_->UpdateApp(ctx, input); });
  }
  Result<void> UpdateAppInstance(const Context& ctx, const sdk::UpdateAppInstanceInput& input) override {
    return step("UpdateAppInstance", instanceTarget(input.AppInst.Key, input.Region),
                [&] { return apply_->UpdateAppInstance(ctx, input); });
  }

 private:
  // Brackets one change with its start and end events and hands the outcome back untouched. The
  // lambdas may capture by reference because the call runs before this returns.
  template <typename Call>
  Result<void> step(std::string_view operation, const std::string& target, Call call) {
    // Written before the call, so a reader of the stream sees a step that is still running. The
    // number returned ties the end event to this one.
    const std::uint64_t id = events_.StepStarted(operation, target);
    // A steady clock, so that setting the system time during a call cannot distort its duration.
    const auto start = std::chrono::steady_clock::now();
    Result<void> outcome = call();
    events_.StepEnded(id, operation, target, outcome, std::chrono::steady_clock::now() - start);
    return outcome;
  }

  // Held by reference: the RunEvents must outlive this client.
  RunEvents& events_;
  std::shared_ptr<sdk::ApplyClient> apply_;
  std::shared_ptr<sdk::DeletionClient> deletion_;
};

// The executor's log, watched for the line that starts a rollback.
class WatchedLogger final : public Logger {
 public:
  WatchedLogger(RunEvents& events, LoggerPtr inner) : events_(events), inner_(std::move(inner)) {}
  void Log(std::string_view message) override {
    // The log line goes out first, then the event. A null inner logger is allowed, and rollbacks
    // are still noticed.
    if (inner_) inner_->Log(message);
    // The wording of the log is the signal here: changing either phrase where it is logged would
    // leave rollback steps reported as ordinary ones. Both may appear in one run, as
    // RollbackStarted acts on the first alone.
    if (message.find("attempting rollback") != std::string_view::npos ||
        message.find("Starting rollback") != std::string_view::npos)
      events_.RollbackStarted(message);
  }

 private:
  RunEvents& events_;
  LoggerPtr inner_;
};

// "|" and line ends would end a table cell.
std::string cell(std::string_view text) {
  std::string out;
  for (char c : text) {
    // "a|b" becomes "a\|b", which Markdown shows as a plain bar inside the cell.
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// To the millisecond: a summary is read by people.
std::string shortDuration(Duration d) {
  // Rounds to the nearest, not down: 1234.6 ms counts as 1235 ms.
  return FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

// A dash stands for no cloudlet, so the table cell is not left blank.
std::string cloudletOf(const std::optional<CloudletRef>& c) {
  return c ? c->organization + "/" + c->name : std::string("-");
}

}  // namespace

// The parser keeps references to both strings and fills them while parsing, so they must live at
// least until then.
void AddRunRecordOptions(CLI::App& command, std::string& events, std::string& summaryFile) {
  command
      .add_option(
          "--events", events,
          "also write the run's events to FILE as they happen, one JSON object a line (a named pipe works)")
      ->type_name("FILE");
  command
      .add_option("--summary-file", summaryFile,
                  "append a Markdown summary of the run to FILE at its end (a CI system's step summary)")
      ->type_name("FILE");
}

// Takes over the open file; the destructor closes it unless Emit has done so already.
RunEvents::RunEvents(std::FILE* file, std::function<WallClock::time_point()> clock)
    : file_(file), clock_(std::move(clock)) {}

RunEvents::~RunEvents() {
  if (file_ != nullptr) std::fclose(file_);
}

Result<std::shared_ptr<RunEvents>> RunEvents::Open(const std::string& path,
                                                   std::function<WallClock::time_point()> clock) {
  // Append mode keeps the lines of earlier runs. With a named pipe, the open waits until some
  // process has it open for reading.
  std::FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) return Fail(Errorf("--events {}: {}", path, std::strerror(errno)));
  return std::shared_ptr<RunEvents>(new RunEvents(file, std::move(clock)));
}

void RunEvents::Emit(std::string_view type, const std::string& fields) {
  // Held through clock, write and flush: lines from several threads do not mix, and they stand in
  // the file in the order their times were taken.
  std::lock_guard lock(mu_);
  // The stream has ended after a failed write; later events are dropped silently.
  if (file_ == nullptr) return;
  // `fields` is the inside of a JSON object, without braces or a leading comma. For type "pause"
  // and fields "what":"x" the line is {"time":"...","type":"pause","what":"x"}; with empty fields
  // the comma goes too.
  std::string line = fmt::format(R"({{"time":"{}","type":{}{}{}}})", timeOf(clock_()), jsonText(type),
                                 fields.empty() ? "" : ",", fields) +
                     "\n";
  // Works on the finished line, so the mask sees the text as JSON has escaped it.
  if (mask_) line = mask_->Mask(line);
  // A reader that went away, or a full disk, ends the stream; the run goes on as before.
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
    // A pipe without a reader gets here only if SIGPIPE does not end the process; under the
    // handler that HandleClosedStdout installs, the write fails with EPIPE instead. Clearing file_
    // also keeps the destructor from closing it a second time.
    std::fclose(file_);
    file_ = nullptr;
  }
}

void RunEvents::Planned(const RunDocument& doc) {
  if (!doc.plan) return;
  // The fallbacks "{}" and "[]" keep the line valid JSON when an encoding fails.
  Emit("plan", fmt::format(R"("command":{},"dry_run":{},"plan":{},"warnings":{})", jsonText(doc.command),
                           doc.dryRun, sdk::EncodeJSON(*doc.plan, sdk::ApiVersion::V2).value_or("{}"),
                           sdk::EncodeJSON(doc.warnings, sdk::ApiVersion::V2).value_or("[]")));
}

void RunEvents::Ended(const RunDocument& doc, int exitStatus, Duration took) {
  std::string fields = fmt::format(R"("command":{},"outcome":{},"exit_status":{},"duration_seconds":{})",
                                   jsonText(doc.command), jsonText(doc.outcome), exitStatus, Seconds(took));
  // "error" and "result" are left out when absent rather than written as null.
  if (doc.error) fields += ",\"error\":" + jsonText(*doc.error);
  if (doc.result) fields += ",\"result\":" + sdk::EncodeJSON(*doc.result, sdk::ApiVersion::V2).value_or("{}");
  Emit("result", fields);
}

void RunEvents::Started(Id id, std::string_view what) {
  {
    std::lock_guard lock(mu_);
    // Kept until Finished, since Retrying looks the text up by id and WaitingFor searches it.
    activities_[id] = std::string(what);
  }
  // A fixed wait ("waiting 5s for namespace termination", a wave's bake or pause); health waits
  // are told by their reads.
  if (what.starts_with("waiting ") && !what.starts_with("waiting for "))
    Emit("pause", "\"what\":" + jsonText(what) + WaveField());
}

void RunEvents::Retrying(Id id, int attempt, int maxAttempts, Duration wait) {
  std::string what;
  {
    std::lock_guard lock(mu_);
    // An id that is not running gives an empty "what"; the retry is reported all the same.
    if (auto it = activities_.find(id); it != activities_.end()) what = it->second;
  }
  Emit("retry", fmt::format(R"("what":{},"attempt":{},"max_attempts":{},"wait_seconds":{})", jsonText(what),
                            attempt, maxAttempts, Seconds(wait)));
}

void RunEvents::Finished(Id id) {
  std::lock_guard lock(mu_);
  activities_.erase(id);
}

// Tells a retry known only by its message. "upload failed (attempt 2 of 5)" yields "attempt":2 and
// "max_attempts":5 beside the full text; without both numbers the event carries the text alone.
void RunEvents::Announced(std::string_view message) {
  int attempt = 0, maxAttempts = 0;
  std::string fields = "\"what\":" + jsonText(message);
  // Searched from the end, so an earlier "(attempt " inside the message does not win. The copy
  // gives sscanf the terminating null that a string_view lacks.
  if (auto at = message.rfind("(attempt ");
      at != std::string_view::npos &&
      std::sscanf(std::string(message.substr(at)).c_str(), "(attempt %d of %d)", &attempt, &maxAttempts) == 2)
    fields += fmt::format(R"(,"attempt":{},"max_attempts":{})", attempt, maxAttempts);
  Emit("retry", fields);
}

// Brings its own leading comma, so it can be appended to fields that are not empty: ,"wave":2
// during wave 2, nothing outside a wave. It locks mu_, so call it without holding that lock.
std::string RunEvents::WaveField() {
  std::lock_guard lock(mu_);
  return wave_ > 0 ? fmt::format(",\"wave\":{}", wave_) : std::string();
}

void RunEvents::WaveStarted(const WaveNote& wave) {
  {
    std::lock_guard lock(mu_);
    // Set before the event goes out, so that steps started from here on carry the wave's number.
    wave_ = wave.Wave;
  }
  std::vector<std::string> cloudlets;
  cloudlets.reserve(wave.Cloudlets.size());
  for (const WaveNote::Cloudlet& c : wave.Cloudlets)
    cloudlets.push_back(
        fmt::format(R"({{"organization":{},"name":{}}})", jsonText(c.Organization), jsonText(c.Name)));
  Emit("wave_started",
       fmt::format(R"("wave":{},"waves":{},"regions":{},"cloudlets":[{}])", wave.Wave, wave.Waves,
                   sdk::EncodeJSON(wave.Regions, sdk::ApiVersion::V2).value_or("[]"),
                   fmt::join(cloudlets, ",")));
}

void RunEvents::WaveEnded(const WaveNote& wave, std::string_view outcome) {
  {
    std::lock_guard lock(mu_);
    // Zero means no wave is running. The end event takes its number from the note, not from this
    // field.
    wave_ = 0;
  }
  Emit("wave_ended",
       fmt::format(R"("wave":{},"waves":{},"outcome":{})", wave.Wave, wave.Waves, jsonText(outcome)));
}

void RunEvents::PausedAfter(int wave, int waves, std::string_view line) {
  // "manual":true sets this apart from the timed pauses that Started reports under the same type.
  Emit("pause", fmt::format(R"("what":{},"manual":true,"wave":{},"waves":{})", jsonText(line), wave, waves));
}

// Decides whether an instance read counts as a health event: it does while some activity is
// waiting for that instance. A prefix is enough, as the activity's text may go on after "Ready".
bool RunEvents::WaitingFor(std::string_view where) {
  const std::string prefix = fmt::format("waiting for {} to be Ready", where);
  std::lock_guard lock(mu_);
  for (const auto& [id, what] : activities_) {
    if (what.starts_with(prefix)) return true;
  }
  return false;
}

// The wrappers made here and in the two methods below refer to this object without owning it, so
// they must not be used after it is gone.
LoggerPtr RunEvents::Watch(LoggerPtr logger) {
  return std::make_shared<WatchedLogger>(*this, std::move(logger));
}

std::shared_ptr<sdk::ApplyClient> RunEvents::Apply(std::shared_ptr<sdk::ApplyClient> client) {
  return std::make_shared<ObservedClient>(*this, std::move(client), nullptr);
}

std::shared_ptr<sdk::DeletionClient> RunEvents::Deletion(std::shared_ptr<sdk::DeletionClient> client) {
  return std::make_shared<ObservedClient>(*this, nullptr, std::move(client));
}

void RunEvents::RollbackStarted(std::string_view line) {
  {
    std::lock_guard lock(mu_);
    // Only the first line that announces a rollback makes an event. The flag then stays set, and
    // steps are reported under the rollback names.
    if (rollingBack_) return;
    rollingBack_ = true;
  }
  Emit("rollback_started", "\"what\":" + jsonText(line));
}

std::uint64_t RunEvents::StepStarted(std::string_view operation, const std::string& target) {
  std::uint64_t id = 0;
  bool undo = false;
  {
    std::lock_guard lock(mu_);
    // Numbers start at 1 and are unique within the run. The lock is released before Emit, so with
    // parallel steps the start events may not stand in the file in number order.
    id = ++steps_;
    undo = rollingBack_;
  }
  Emit(
      undo ? "rollback_step_started" : "step_started",
      fmt::format(R"("step":{},"operation":{},"target":{}{})", id, jsonText(operation), target, WaveField()));
  return id;
}

void RunEvents::StepEnded(std::uint64_t step, std::string_view operation, const std::string& target,
                          const Result<void>& outcome, Duration took) {
  bool undo = false;
  {
    std::lock_guard lock(mu_);
    undo = rollingBack_;
  }
  // `target` is already JSON and goes in raw, and the outcome literals include their quotes.
  std::string fields =
      fmt::format(R"("step":{},"operation":{},"target":{},"outcome":{},"duration_seconds":{})", step,
                  jsonText(operation), target, outcome ? R"("succeeded")" : R"("failed")", Seconds(took));
  if (!outcome) fields += ",\"error\":" + jsonText(outcome.error().Message());
  fields += WaveField();
  Emit(undo ? "rollback_step_ended" : "step_ended", fields);
}

// Builds the text without touching a file. Each section ends with a blank line, which Markdown
// needs before the next heading or table, so keep that when adding one.
std::string RunSummary(const RunDocument& doc, int exitStatus, Duration took, std::string_view file) {
  // Without a plan there is no configuration name, so the heading falls back to the file's name.
  const std::string name = doc.plan ? doc.plan->configName : std::string(file);
  std::string md = fmt::format("### ulvane {}{}: {} ({})\n\n", doc.command, doc.dryRun ? " --dry-run" : "",
                               cell(name), doc.outcome);
  md += fmt::format("File `{}`, exit status {}, {}.\n\n", cell(file), exitStatus, shortDuration(took));
  if (doc.error) md += fmt::format("**Error:** {}\n\n", cell(*doc.error));
  if (doc.plan) {
    md += "#### Plan\n\n";
    if (doc.plan->actions.empty()) {
      md += "Nothing to do.\n\n";
    } else {
      md += "| action | resource | target | cloudlet | region |\n|---|---|---|---|---|\n";
      for (const PlannedAction& a : doc.plan->actions) {
        md += fmt::format("| {} | {} | {} | {} | {} |\n", a.type, a.resource, cell(a.target),
                          cell(cloudletOf(a.cloudlet)), cell(a.region));
      }
      md += "\n";
    }
  }
  // Successive "> " lines make one quote block; the blank line after the last one closes it.
  for (const std::string& w : doc.warnings) md += fmt::format("> {}\n", cell(w));
  if (!doc.warnings.empty()) md += "\n";
  if (doc.result) {
    const RunResult& r = *doc.result;
    if (!r.completedActions.empty() || !r.failedActions.empty()) {
      md +=
          "#### Changes\n\n| action | resource | target | cloudlet | outcome | time "
          "|\n|---|---|---|---|---|---|\n";
      // The stored time is a floating-point number of seconds, converted to Duration for
      // FormatDuration. A failed action without an error text shows just "failed: ".
      auto row = [&](const ActionOutcome& a) {
        md += fmt::format(
            "| {} | {} | {} | {} | {} | {} |\n", a.type, a.resource, cell(a.target),
            cell(cloudletOf(a.cloudlet)), a.success ? "done" : "failed: " + cell(a.error.value_or("")),
            FormatDuration(
                std::chrono::duration_cast<Duration>(std::chrono::duration<double>(a.durationSeconds))));
      };
      // Completed rows come before failed ones, whatever order the actions ran in.
      for (const ActionOutcome& a : r.completedActions) row(a);
      for (const ActionOutcome& a : r.failedActions) row(a);
      md += "\n";
    }
    if (!r.waves.empty()) {
      md += "#### Waves\n\n| wave | cloudlets | outcome | serving |\n|---|---|---|---|\n";
      for (const WaveOutcome& w : r.waves) {
        std::vector<std::string> where;
        std::vector<std::string> serves;
        for (const WaveCloudlet& c : w.cloudlets) {
          where.push_back(c.name);
          // Three cases: the state could not be told, a version is there, or it is known that none
          // is.
          const std::string what = !c.known ? "not known" : c.version ? *c.version : "nothing";
          // Each answer is listed once, in order of first appearance: cloudlets at 1.2, 1.2 and
          // not known give "1.2, not known".
          if (std::ranges::find(serves, what) == serves.end()) serves.push_back(what);
        }
        md += fmt::format("| {} of {} | {} | {}{} | {} |\n", w.wave, r.waves.size(),
                          cell(fmt::format("{}", fmt::join(where, ", "))), w.outcome,
                          w.rolledBack ? ", rolled back" : "",
                          cell(fmt::format("{}", fmt::join(serves, ", "))));
      }
      md += "\nNow serving: " + cell(ServingByVersion(r.waves)) + "\n\n";
    }
    for (const VersionResource& v : r.retired)
      md += fmt::format("- retired {} {} version {}{}\n", v.resource, cell(v.target), cell(v.version),
                        v.cloudlet ? " on " + cell(cloudletOf(v.cloudlet)) : std::string());
    if (!r.retired.empty()) md += "\n";
    if (r.rollbackAttempted) {
      md += r.rollbackSuccess ? "Rolled back: what the run changed was put back.\n\n"
                              : "**Rollback incomplete:**\n\n";
      // Runs under either verdict, so a problem recorded beside a successful rollback is still
      // listed.
      for (const RollbackProblem& p : r.rollbackFailures)
        md += fmt::format("- {} {}{}: {}{}\n", p.resource, cell(p.target),
                          p.cloudlet ? " on " + cell(cloudletOf(p.cloudlet)) : std::string(), cell(p.error),
                          p.reason.empty() ? "" : " (" + p.reason + ")");
      if (!r.rollbackFailures.empty()) md += "\n";
    }
  }
  return md;
}

Result<void> SummaryFileWritable(const std::string& path) {
  // Opening to append leaves existing contents alone but creates a missing file, so a bad path can
  // be reported without writing any summary text.
  std::FILE* out = std::fopen(path.c_str(), "a");
  if (out == nullptr) return Fail(Errorf("--summary-file {}: {}", path, std::strerror(errno)));
  std::fclose(out);
  return Ok();
}

Result<void> AppendRunSummary(const std::string& path, const RunDocument& doc, int exitStatus, Duration took,
                              std::string_view file, const config::SecretMask* mask) {
  std::FILE* out = std::fopen(path.c_str(), "a");
  if (out == nullptr) return Fail(Errorf("--summary-file {}: {}", path, std::strerror(errno)));
  std::string md = RunSummary(doc, exitStatus, took, file);
  if (mask) md = mask->Mask(md);
  // fwrite may only fill the buffer, so a full disk can first show at fclose. Both results are
  // taken before the test, which also closes the file after a short write.
  const bool written = std::fwrite(md.data(), 1, md.size(), out) == md.size();
  const bool closed = std::fclose(out) == 0;
  if (!written || !closed) return Fail(Errorf("--summary-file {}: cannot write the file", path));
  return Ok();
}

}  // namespace ulvane::cli
