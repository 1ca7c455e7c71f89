#pragma once
// The `status` command: what the platform holds of a deployment file's app and instances, and
// whether it matches the file, in one table (or one JSON document). It only reads.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "base/context.hpp"
#include "cli/core/command.hpp"
#include "cli/render/output_format.hpp"
#include "cli/render/status_view.hpp"

namespace ulvane::cli {

struct StatusOptions {
  std::string file;
  OutputFormat output = OutputFormat::Text;
  bool detailedExitCode = false;  // 0 in sync, 2 drift or missing resources, 1 failure
  bool watch = false;             // report again every watchInterval until interrupted
  std::string watchInterval;      // as given; empty: kDefaultWatchInterval
  bool diff = false;              // a unified diff of what differs, on standard error
  // --timeout: the command fails with "deadline of DURATION passed" once this much has passed
  // (a watch ends then; a single report's reads are bounded by it).
  std::optional<Duration> timeout = std::nullopt;
  // --plan: also tell whether this saved plan would still apply (not with --watch).
  std::string planFile = {};
  // --wait: wait until every instance of the file is Ready (bounded by timeout, 5m0s without).
  bool wait = false;
};

inline constexpr Duration kDefaultWatchInterval = std::chrono::seconds(2);
// The exit status of a watch whose standard output's reader went away (`| head -1`): the
// normal end of a watch, which otherwise runs until interrupted.
inline constexpr int kWatchReaderGoneStatus = 0;

// The interval of --watch: a number of seconds ("5", "0.5"), or a duration with the units ms, s,
// m and h ("500ms", "1m", "2h", "1h30m"); from 100ms to a day. Empty gives kDefaultWatchInterval.
// Errors: "invalid interval \"%s\": ...".
Result<Duration> ParseWatchInterval(std::string_view text);

// What the command takes from the world besides its streams: the time the ages are counted to,
// the clock the --timeout deadline is measured on, and the pause between two reports of --watch
// (false ends the watch, for tests; the real one ends when standard output's reader goes away).
struct StatusHooks {
  std::function<WallClock::time_point()> now = WallClock::now;
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
  std::function<bool(Duration)> wait;  // empty: sleep, watching standard output
  // --wait: the pause between two rounds of health reads, on `clock` (empty: a real pause), and
  // the pause before a read is tried again.
  std::function<Result<void>(const Context&, Duration)> healthPause;
  Duration retryDelay = std::chrono::seconds(10);
};

void SetupStatusCommand(CLI::App& root, CommandRegistry& registry, StatusOptions& values);

// The whole command; returns the exit status: 1 when anything failed (a failed read after the
// table), otherwise 0, or with --detailed-exitcode 0 in sync and 2 not. The file's loading lines
// and every error go to standard error, the table or the document to standard output. With
// --watch the file is loaded once and the platform read again after each pause: on a terminal the
// screen is redrawn, elsewhere the reports follow one another (one JSON document a line); a
// failed read does not end it; it ends when standard output's reader goes away (status
// kWatchReaderGoneStatus) or its --timeout passes. `command` gives the usage text for an empty
// --file.
int RunStatus(const CLI::App* command, const StatusOptions& values, const CommandContext& ctx,
              const StatusHooks& hooks = {});

}  // namespace ulvane::cli
