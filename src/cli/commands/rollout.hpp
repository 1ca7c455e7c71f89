#pragma once
// `ulvane rollout abort -f FILE`: takes a rollout in waves back. The cloudlets that already run
// the file's version get the version the rest of the fleet runs again (started beside, waited
// for until Ready, then the file's version retired there), and the file's app is retired. Which
// cloudlets are done is read from the platform; nothing is kept on disk. The dialogue is
// apply's: the plan, the prompt, --auto-approve, --dry-run, --output json, the same exit statuses.
#include <CLI/CLI.hpp>

#include "cli/commands/apply.hpp"
#include "cli/core/command.hpp"

namespace ulvane::cli {

// The options of `rollout abort`: apply's record, each command holding its own.
using RolloutOptions = DeclarativeOptions;

void SetupRolloutCommands(CLI::App& root, CommandRegistry& registry, RolloutOptions& values);

// The whole dialogue of `rollout abort`; returns the exit status. `command` gives the usage text
// for an empty --file.
int RunRolloutAbort(const CLI::App* command, const RolloutOptions& values, const CommandContext& ctx);

}  // namespace ulvane::cli
