#pragma once
// Shell completion scripts generated from the command tree itself, so that they always offer
// exactly the commands and options the parser accepts.
#include <string>

#include <CLI/CLI.hpp>

#include "cli/core/command.hpp"

namespace ulvane::cli {

// A script that, once sourced (bash, zsh after compinit) or installed (fish), completes every
// command of `root`'s tree and every option of each, long and short, inherited ones included.
// Values of options whose type name is "FILE" complete as file names.
std::string BashCompletion(const CLI::App& root);
std::string ZshCompletion(const CLI::App& root);
std::string FishCompletion(const CLI::App& root);

// Adds `completion` with one sub-command per shell (bash, zsh, fish) that prints its script.
void SetupCompletionCommand(CLI::App& root, CommandRegistry& registry);

}  // namespace ulvane::cli
