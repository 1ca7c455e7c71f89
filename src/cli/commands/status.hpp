#pragma once
// The `status` command: what the platform holds of a deployment file's app and instances, and
// whether it matches the file, in one table (or one JSON document). It only reads.
#include <functional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "cli/command.hpp"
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
};

inline constexpr Duration kDefaultWatchInterval = std::chrono::seconds(2);

// The interval of --watch: a number of seconds ("5", "0.5") or a number with the unit ms, s or m
// ("500ms", "1m"); at least 100ms. Empty gives kDefaultWatchInterval. Errors: "invalid interval
// \"%s\": ...".
Result<Duration> ParseWatchInterval(std::string_view text);

// What the command takes from the world besides its streams: the time the ages are counted to,
// and the pause between two reports of --watch (false ends the watch, for tests; the real one
// only ends with the process).
struct StatusHooks {
  std::function<WallClock::time_point()> now = WallClock::now;
  std::function<bool(Duration)> wait;  // empty: sleep
};

void SetupStatusCommand(CLI::App& root, CommandRegistry& registry, StatusOptions& values);

// The whole command; returns the exit status: 1 when anything failed (a failed read after the
// table), otherwise 0, or with --detailed-exitcode 0 in sync and 2 not. The file's loading lines
// and every error go to standard error, the table or the document to standard output. With
// --watch the file is loaded once and the platform read again after each pause: on a terminal the
// screen is redrawn, elsewhere the reports follow one another (one JSON document a line); a
// failed read does not end it. `command` gives the usage text for an empty --file.
int RunStatus(const CLI::App* command, const StatusOptions& values, const CommandContext& ctx,
              const StatusHooks& hooks = {});

}  // namespace ulvane::cli
