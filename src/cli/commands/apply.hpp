#pragma once
// The `apply` command: deploys what a deployment file describes. Loads the file, asks the planner
// for a plan against the platform's current state, shows it, stops for a dry run or when nothing
// is to be done, asks for confirmation, hands the plan to the resource manager and prints the
// result.
#include <ostream>
#include <string>

#include <CLI/CLI.hpp>

#include "apply/types.hpp"
#include "base/error.hpp"
#include "cli/core/command.hpp"
#include "cli/dialogue/deployment_file.hpp"
#include "cli/render/output_format.hpp"

namespace ulvane::cli {

// The command's options: the record `delete` uses too, each command holding its own.
using ApplyOptions = DeclarativeOptions;

void SetupApplyCommand(CLI::App& root, CommandRegistry& registry, ApplyOptions& values);

// The whole dialogue; returns the exit status. `command` gives the usage text for an empty --file.
int RunApply(const CLI::App* command, const ApplyOptions& values, const CommandContext& ctx);

// The executed deployment's outcome on `out`. A result that is not successful gives "deployment
// failed with %d failed actions".
Result<void> DisplayDeploymentResults(const apply::ExecutionResult& result, std::ostream& out);

}  // namespace ulvane::cli
