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
#include "cli/render/saved_plan.hpp"
#include "config/parser.hpp"
#include "sdk/client/platform_client.hpp"

namespace ulvane::cli {

// The command's options: the record `delete` uses too, each command holding its own.
using ApplyOptions = DeclarativeOptions;

void SetupApplyCommand(CLI::App& root, CommandRegistry& registry, ApplyOptions& values);

// The whole dialogue; returns the exit status. `command` gives the usage text for an empty --file.
int RunApply(const CLI::App* command, const ApplyOptions& values, const CommandContext& ctx);

// Where this run would make or carry out a saved plan: this ulvane's version, the settings' API
// version and base URL.
PlanOrigin SavedPlanOrigin(const Settings& settings);

// The plan of `loaded` made again as `apply --plan` makes it, over fresh reads through `client`
// and with `options`' strategy settings, printing nothing: what `status --plan` compares with the
// saved plan. `file` is the deployment file as given. Errors: "failed to generate deployment plan:
// %w", "invalid --health-timeout %s in the saved plan", MakeSavedPlan's.
Result<SavedPlan> RemakeSavedPlan(const Context& ctx, const Settings& settings, const std::string& file,
                                  const config::LoadedConfig& loaded, const SavedPlanOptions& options,
                                  const std::shared_ptr<sdk::PlatformClient>& client);

// The executed deployment's outcome on `out`. A result that is not successful gives "deployment
// failed with %d failed actions".
Result<void> DisplayDeploymentResults(const apply::ExecutionResult& result, std::ostream& out);

}  // namespace ulvane::cli
