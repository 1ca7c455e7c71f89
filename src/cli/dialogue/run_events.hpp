#pragma once
// What a CI system reads of an apply or a delete besides its output: --events FILE, one JSON
// object a line as things happen, and --summary-file FILE, a Markdown summary appended when the
// run ends. Neither changes what goes to standard output or standard error.
//
// The events come from the hooks every run already has: the run record (the plan, the result),
// the activities the progress display is told of (retries, health waits, pauses), the executor's
// log (the start of a rollback) and the engine's view of the platform (each change, its target
// and outcome). Every line has "time" (UTC, milliseconds) and "type": "plan", "step_started",
// "step_ended", "retry", "health", "pause", "rollback_started", "rollback_step_started",
// "rollback_step_ended", "result"; with a rollout in waves also "wave_started" and "wave_ended",
// and the step, health and pause events of a wave carry its "wave".
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "base/activity.hpp"
#include "base/error.hpp"
#include "base/logger.hpp"
#include "cli/render/plan_json.hpp"
#include "cli/render/progress.hpp"
#include "config/secrets.hpp"
#include "sdk/platform.hpp"

namespace ulvane::cli {

using WallClock = std::chrono::system_clock;

// Adds --events FILE and --summary-file FILE.
void AddRunRecordOptions(CLI::App& command, std::string& events, std::string& summaryFile);

class RunEvents final : public ProgressListener {
 public:
  // Opens `path` for appending; a named pipe waits here until its reader opens it. Errors name
  // the option and the file.
  static Result<std::shared_ptr<RunEvents>> Open(
      const std::string& path, std::function<WallClock::time_point()> clock = WallClock::now);
  ~RunEvents() override;
  RunEvents(const RunEvents&) = delete;
  RunEvents& operator=(const RunEvents&) = delete;

  // One line: {"time":...,"type":TYPE,FIELDS}; `fields` are JSON members without braces. Safe
  // from any thread; a write that fails ends the stream quietly, never the run.
  void Emit(std::string_view type, const std::string& fields = "");
  // Every line written from now on is masked with `mask` (the manifest's secrets).
  void MaskWith(std::shared_ptr<const config::SecretMask> mask) {
    std::lock_guard lock(mu_);
    mask_ = std::move(mask);
  }

  void Planned(const RunDocument& doc);
  void Ended(const RunDocument& doc, int exitStatus, Duration took);

  // The activities, as the progress display is told them.
  using Id = ActivityObserver::Id;
  void Started(Id id, std::string_view what) override;
  void Retrying(Id id, int attempt, int maxAttempts, Duration wait) override;
  void Finished(Id id) override;
  // A retry of a platform call as the transport announces it ("... (attempt 2 of 4)").
  void Announced(std::string_view message) override;
  void WaveStarted(const WaveNote& wave) override;
  void WaveEnded(const WaveNote& wave, std::string_view outcome) override;
  // The run ended at a manual pause after wave `wave` of `waves`, saying `line`.
  void PausedAfter(int wave, int waves, std::string_view line);

  // `logger`, also watched for the start of a rollback.
  LoggerPtr Watch(LoggerPtr logger);
  // The engines' view of the platform through `client`: each change is a step.
  std::shared_ptr<sdk::ApplyClient> Apply(std::shared_ptr<sdk::ApplyClient> client);
  std::shared_ptr<sdk::DeletionClient> Deletion(std::shared_ptr<sdk::DeletionClient> client);

  // Internal to the views above.
  void RollbackStarted(std::string_view line);
  std::uint64_t StepStarted(std::string_view operation, const std::string& target);
  void StepEnded(std::uint64_t step, std::string_view operation, const std::string& target,
                 const Result<void>& outcome, Duration took);
  // ',"wave":N' while the run is in a wave of its rollout, else nothing.
  std::string WaveField();
  // Whether a health wait for the instance `where` ("NAME on ORG:CLOUDLET") is in flight.
  bool WaitingFor(std::string_view where);

 private:
  RunEvents(std::FILE* file, std::function<WallClock::time_point()> clock);

  std::mutex mu_;
  std::FILE* file_;
  std::function<WallClock::time_point()> clock_;
  std::map<Id, std::string> activities_;
  std::uint64_t steps_ = 0;
  bool rollingBack_ = false;
  int wave_ = 0;  // the wave of the rollout the run is in; 0: none
  std::shared_ptr<const config::SecretMask> mask_;
};

// The run as a Markdown section, the form CI step summaries take: what ran and how it ended, the
// plan, what changed where, what failed, how long it took.
std::string RunSummary(const RunDocument& doc, int exitStatus, Duration took, std::string_view file);

// Whether `path` can be appended to (it is created when missing); errors name the option and the file.
Result<void> SummaryFileWritable(const std::string& path);
// Appends RunSummary to `path`, masked with `mask` when there is one; errors name the option and the file.
Result<void> AppendRunSummary(const std::string& path, const RunDocument& doc, int exitStatus, Duration took,
                              std::string_view file, const config::SecretMask* mask = nullptr);

}  // namespace ulvane::cli
