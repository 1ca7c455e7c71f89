#pragma once
// The process entry of ulvane: the command tree, the global options and settings, and the
// one place that turns outcomes into exit statuses.
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/core/settings.hpp"

namespace ulvane::cli {

// The whole program: parses the arguments, runs one command and returns the exit status.
int Execute(int argc, char** argv);

// Execute over `args` (without the program name), reading prompt answers from `in`, writing to
// `out` and `err` and reading the environment through `env`. Returns 0 when the command completed or help was
// shown, 1 for every reported failure. Never throws.
int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
        const EnvLookup& env);

// Builds the command tree a run parses and hands it to `visit`, for the generators of completion
// scripts and manual pages. Nothing is parsed or run.
void VisitCommandTree(const std::function<void(const CLI::App&)>& visit);

}  // namespace ulvane::cli
