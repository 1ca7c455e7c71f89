#pragma once
// The `delete` command: removes what a deployment file describes. Loads the file, asks the
// deletion planner what exists on the platform, shows the plan, stops for a dry run or when
// nothing exists, asks for confirmation, deletes the instances and then the app, and prints the
// result.
#include <ostream>
#include <string>

#include <CLI/CLI.hpp>

#include "base/error.hpp"
#include "cli/core/command.hpp"
#include "cli/dialogue/deployment_file.hpp"
#include "cli/render/output_format.hpp"
#include "deletion/types.hpp"

namespace ulvane::cli {

// The command's options: the record `apply` uses too, each command holding its own, and what
// only `delete` has.
struct DeleteOptions : DeclarativeOptions {
  int parallel = 1;  // instance deletions at once; 1 deletes them one by one in plan order
};

void SetupDeleteCommand(CLI::App& root, CommandRegistry& registry, DeleteOptions& values);

// The whole dialogue; returns the exit status. `command` gives the usage text for an empty --file.
int RunDelete(const CLI::App* command, const DeleteOptions& values, const CommandContext& ctx);

// The executed plan's outcome on `out`. A result that is not successful gives "deletion failed
// with %d failed actions".
Result<void> DisplayDeletionResults(const deletion::DeletionResult& result, std::ostream& out);

}  // namespace ulvane::cli
