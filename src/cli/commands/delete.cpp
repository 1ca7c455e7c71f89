#include "cli/commands/delete.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/context.hpp"
#include "base/format.hpp"
#include "base/logger.hpp"
#include "cli/core/choices.hpp"
#include "cli/dialogue/deployment_file.hpp"
#include "cli/render/console.hpp"
#include "cli/render/help_formatter.hpp"
#include "cli/render/target_table.hpp"
#include "deletion/manager.hpp"
#include "deletion/planner.hpp"

namespace ulvane::cli {
namespace {

const PlanDialogue kDeletionDialogue = {
    .heading = "Deletion Plan",
    .nothingToDo = "✅ No resources found to delete.",
    .prompt = "Do you want to proceed with deletion? (yes/no): ",
    .cancelled = "Deletion cancelled.",
    .starting = "🗑️  Starting deletion...",
};

void printDeletedResources(const deletion::DeletionResult& result, std::ostream& out) {
  if (result.CompletedActions.empty()) return;
  out << "\nDeleted resources:\n";
  for (const auto& action : result.CompletedActions)
    out << fmt::format("   ✅ {} {}\n", action.Type, action.Target);
}

void printFailedActions(const deletion::DeletionResult& result, std::ostream& out) {
  if (result.FailedActions.empty()) return;
  out << "\nFailed actions:\n";
  for (const auto& action : result.FailedActions) {
    out << fmt::format("   ❌ {} {}: {}\n", action.Type, action.Target,
                       action.Error ? action.Error->Message() : std::string("<nil>"));
  }
}

// After a failed or stopped run, what it did to each cloudlet of the plan, one line each: the
// report above names the instances, which all share one name.
void printCloudlets(const deletion::DeletionResult& result, const deletion::DeletionPlan& plan,
                    std::ostream& err) {
  auto outcomeOf = [&](const deletion::InstanceDeletion& inst) -> std::string_view {
    auto same = [&](const deletion::DeletionActionResult& a) {
      return a.Type == "instance" && a.Target == inst.Name && a.Cloudlet &&
             a.Cloudlet->Organization == inst.CloudletOrg && a.Cloudlet->Name == inst.CloudletName;
    };
    if (std::ranges::any_of(result.CompletedActions, same)) return "deleted";
    auto failed = std::ranges::find_if(result.FailedActions, same);
    if (failed == result.FailedActions.end()) return "left untouched";
    return failed->Settled == "outcome unknown" ? "outcome unknown" : "not deleted";
  };
  for (const deletion::InstanceDeletion& inst : plan.InstancesToDelete) {
    err << fmt::format("Cloudlet {}:{}: instance {} {}\n", inst.CloudletOrg, inst.CloudletName, inst.Name,
                       outcomeOf(inst));
  }
  err << std::flush;
}

int runDelete(const CLI::App* command, const DeleteOptions& values, const CommandContext& ctx,
              RunRecorder& rec, InterruptGuard& interrupts);

}  // namespace

void SetupDeleteCommand(CLI::App& root, CommandRegistry& registry, DeleteOptions& values) {
  CLI::App* cmd = root.add_subcommand("delete", "Delete Ulvane applications from configuration files");
  SetLongHelp(cmd,
              "Delete Ulvane applications and their instances based on YAML configuration files.\n"
              "This command reads a configuration file, finds matching resources, and deletes them.\n"
              "Instances are always deleted before the application.");
  cmd->fallthrough();
  CLI::Option* file =
      AddTextOption(*cmd, "-f,--file", values.file, "configuration file path (required)")->type_name("FILE");
  CLI::Option* dryRun =
      cmd->add_flag("--dry-run", values.dryRun, "preview deletion without actually deleting resources");
  cmd->add_flag("--auto-approve", values.autoApprove, "automatically approve the deletion plan");
  AddTextOption(*cmd, "--app-version", values.appVersion,
                "delete this version of the file's app (its instances on the file's cloudlets, then the app "
                "unless it runs elsewhere) instead of the file's own")
      ->type_name("VERSION");
  AddRunOptions(*cmd, values, dryRun, "stop after the current deletion once DURATION has passed (e.g. 20m)");
  CLI::Validator parallel(
      [](std::string& text) -> std::string {
        int n = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec == std::errc() && end == text.data() + text.size() && n >= 1 && n <= deletion::kMaxParallel)
          return "";
        return fmt::format("takes a number from 1 to {}, not \"{}\"", deletion::kMaxParallel, text);
      },
      "", "1 to 5");
  SetChoices(cmd->add_option("--parallel", values.parallel,
                             "delete up to N instances at once (1 to 5), the app after all of them")
                 ->type_name("N")
                 ->capture_default_str()
                 ->check(parallel)
                 ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast),
             {"1", "2", "3", "4", "5"});
  registry.Register(cmd, [cmd, &values](const CommandContext& ctx) { return RunDelete(cmd, values, ctx); },
                    {file});
}

int RunDelete(const CLI::App* command, const DeleteOptions& values, const CommandContext& ctx) {
  return RunDeclarative("delete", values, ctx,
                        [&](const CommandContext& dialogue, RunRecorder& rec, InterruptGuard& interrupts) {
                          return runDelete(command, values, dialogue, rec, interrupts);
                        });
}

namespace {

int runDelete(const CLI::App* command, const DeleteOptions& values, const CommandContext& ctx,
              RunRecorder& rec, InterruptGuard& interrupts) {
  const Context& run = interrupts.Ctx();
  auto start = StartDeclarative(command, values, ctx, rec, interrupts);
  if (!start) return start.error();

  ctx.out << "🔍 Analyzing current state and generating deletion plan...\n" << std::flush;
  deletion::PlanOptions options;
  options.DryRun = values.dryRun;
  options.Activities = start->progress;
  options.Parallel = values.parallel;
  config::UlvaneConfig document = start->loaded.config;
  if (!values.appVersion.empty()) {
    // Another version of the same app: its instance names carry that version.
    document.Metadata.AppVersion = values.appVersion;
    options.KeepAppInUseElsewhere = true;
  }
  auto planned = deletion::NewPlanner(start->client).PlanWithOptions(run, document, options);
  if (!planned) return rec.Fail(ctx, Wrap(planned.error(), "failed to generate deletion plan"));
  // Interrupted while planning: nothing has changed, and nothing will.
  if (auto err = run.Err()) return rec.Fail(ctx, Wrap(*err, "failed to generate deletion plan"));
  // A query failed: what exists is unknown, so nothing is deleted; the warnings say which.
  if (planned->Error) {
    // No plan to go under: the warnings go with the error.
    ctx.out.flush();
    PrintWarnings(ctx.err, planned->Warnings);
    rec.PlanningFailed(planned->Warnings);
    return rec.Fail(ctx, Wrap(*planned->Error, "failed to generate deletion plan"));
  }
  const deletion::DeletionPlan& plan = *planned->Plan;
  rec.Planned(DeletionPlanDocument(plan), planned->Warnings);

  const PlanShown shown{plan.Summary,
                        planned->Warnings,
                        plan.TotalActions,
                        fmt::format("This will delete {} resource(s). Estimated time: {}", plan.TotalActions,
                                    FormatDuration(plan.EstimatedDuration)),
                        std::nullopt,
                        values.output == OutputFormat::Table
                            ? DeletionTargetTable(plan, document.Metadata.AppVersion, TerminalOf(ctx.out))
                            : std::string()};
  if (auto ended = ConfirmPlan(kDeletionDialogue, shown, values, ctx, rec, interrupts)) return *ended;

  auto manager = deletion::NewResourceManager(
      start->DeletionEngineClient(),
      {deletion::WithLogger(start->ExecutorLogger()), deletion::WithParallel(values.parallel),
       [&](deletion::ResourceManagerOptions& o) { o.Activities = start->progress; }});
  const deletion::DeletionResult result = manager->ExecuteDeletion(run, plan);
  start->progress->Close();
  rec.Executed(DeletionRunResult(result));
  if (result.Error) {
    // Stopped between deletions: what is already gone matters to the operator. With several
    // deletions in flight the error names only the first failure: the lists say the rest.
    if (interrupts.Interrupted() || values.parallel > 1) printDeletedResources(result, ctx.out);
    if (values.parallel > 1 && result.FailedActions.size() > 1) printFailedActions(result, ctx.out);
    ctx.out.flush();
    printCloudlets(result, plan, ctx.err);
    return rec.Fail(ctx, Wrap(*result.Error, "deletion failed"));
  }
  if (auto displayed = DisplayDeletionResults(result, ctx.out); !displayed)
    return rec.Fail(ctx, displayed.error());
  return 0;
}

}  // namespace

Result<void> DisplayDeletionResults(const deletion::DeletionResult& result, std::ostream& out) {
  if (result.Success) {
    out << fmt::format("\n✅ Deletion completed successfully in {}\n", FormatDuration(result.Duration));
    printDeletedResources(result, out);
    return Ok();
  }
  out << fmt::format("\n❌ Deletion failed after {}\n", FormatDuration(result.Duration));
  if (result.Error) out << fmt::format("Error: {}\n", result.Error->Message());
  printFailedActions(result, out);
  return Fail(Errorf("deletion failed with {} failed actions", result.FailedActions.size()));
}

}  // namespace ulvane::cli
