#pragma once
// `help [command...]`: prints the help of the command named by the words, as -h would.
#include <CLI/CLI.hpp>

#include "cli/core/command.hpp"

namespace ulvane::cli {

// Adds `help` under `root`. Words that name no command are a usage error of `help`.
void SetupHelpCommand(CLI::App& root, CommandRegistry& registry);

}  // namespace ulvane::cli
