#pragma once
// The `status` command: what the platform holds of a deployment file's app and instances, and
// whether it matches the file, in one table (or one JSON document). It only reads.
#include <functional>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/command.hpp"
#include "cli/output_format.hpp"
#include "cli/status_view.hpp"

namespace ulvane::cli {

struct StatusOptions {
  std::string file;
  OutputFormat output = OutputFormat::Text;
  bool detailedExitCode = false;  // 0 in sync, 2 drift or missing resources, 1 failure
};

void SetupStatusCommand(CLI::App& root, CommandRegistry& registry, StatusOptions& values);

// The whole command; returns the exit status: 1 when anything failed (a failed read after the
// table), otherwise 0, or with --detailed-exitcode 0 in sync and 2 not. The file's loading lines
// and every error go to standard error, the table or the document to standard output. `now`
// gives the time the ages are counted to. `command` gives the usage text for an empty --file.
int RunStatus(const CLI::App* command, const StatusOptions& values, const CommandContext& ctx,
              const std::function<WallClock::time_point()>& now = WallClock::now);

}  // namespace ulvane::cli
