#pragma once
// The `apply` command: deploys what a deployment file describes. Loads the file, asks the planner
// for a plan against the platform's current state, shows it, stops for a dry run or when nothing
// is to be done, asks for confirmation, hands the plan to the resource manager and prints the
// result.
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "apply/preview.hpp"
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

// The strategy's settings the options give (--health-timeout, --wait, --batch). Errors: "invalid
// --health-timeout %s: %s".
Result<apply::StrategyConfig> StrategySettings(const ApplyOptions& values);

// What planning hands on to the confirmation and the execution: the plan to carry out (with the
// strategy's own estimate), the strategy's settings, the engine profile and the preview of what
// the strategy will do. The rest is for a command that runs another plan than the file's own
// through the same dialogue (rollout abort); its defaults are apply's.
struct PlannedApply {
  std::shared_ptr<const apply::DeploymentPlan> plan;
  apply::StrategyConfig strategy;
  apply::EngineProfile profile;
  apply::ExecutionPreview preview;
  std::vector<std::string> warnings;
  std::optional<std::string> savedTo;  // --save-plan: where the plan was saved
  // What the engine carries out; none: the loaded file's document and manifest.
  const config::UlvaneConfig* document = nullptr;
  const std::string* manifest = nullptr;
  // The dialogue's texts (none: apply's), and lines shown above the plan's summary.
  const PlanDialogue* dialogue = nullptr;
  std::string heading;
  // The read-back after a run whose steps succeeded; none: the file's app and instances compared
  // with the document.
  std::function<Result<void>(const Context&)> readBack;
  // What a failure's error starts with, and a line after a success (none: nothing).
  std::string failed = "deployment failed";
  std::string doneLine;
};

// Shows the plan and asks; an exit status when the run ends here (dry run, nothing to do, an
// answer but yes, a refused plan), none when the engine is to run.
std::optional<int> ConfirmApply(const PlannedApply& planned, const ApplyOptions& values,
                                const CommandContext& ctx, RunRecorder& rec, InterruptGuard& interrupts);

// Carries out the plan, reads the platform back unless told not to, and reports: the results,
// what became of the other versions and what a rollback could not put back. Returns the exit
// status (3 at a manual pause of the rollout).
int ExecuteApply(const PlannedApply& planned, const ApplyOptions& values, const CommandContext& ctx,
                 RunRecorder& rec, const Context& run, DeclarativeStart& start);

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
