/*
 * Registers the `delete` command and carries one deletion from the parsed options to the exit
 * status. The registered handler calls RunDelete, which owns the run recorder and the interrupt
 * guard and lends both to runDelete; that function loads the configuration, builds a client,
 * plans, asks and executes. Before it returns, runDelete has told the recorder how far the run
 * came, and RunDelete then lets the recorder finish with that status. The steps depend on their
 * order: deletion starts only after the dry-run, empty-plan, confirmation and interrupt checks
 * have let the run through.
 */
#include "cli/delete.hpp"

#include <fmt/format.h>

#include "base/context.hpp"
#include "base/format.hpp"
#include "base/logger.hpp"
#include "cli/client_factory.hpp"
#include "cli/console.hpp"
#include "cli/deployment_file.hpp"
#include "cli/help_formatter.hpp"
#include "cli/interrupt.hpp"
#include "cli/plan_json.hpp"
#include "deletion/manager.hpp"
#include "deletion/planner.hpp"

namespace ulvane::cli {
namespace {

// `ctx` is the recorder's dialogue context here, so the question goes to the same stream as the
// lines around it.
bool confirmDeletion(const CommandContext& ctx) {
  return Confirm(ctx.in, ctx.out, "Do you want to proceed with deletion? (yes/no): ");
}

// Prints no heading when nothing was completed. It serves finished runs as well as interrupted
// ones, so the list may cover just a part of the plan.
void printDeletedResources(const deletion::DeletionResult& result, std::ostream& out) {
  if (result.CompletedActions.empty()) return;
  out << "\nDeleted resources:\n";
  for (const auto& action : result.CompletedActions)
    out << fmt::format("   ✅ {} {}\n", action.Type, action.Target);
}

// Declared ahead because RunDelete calls it before its definition, which stands in the second
// unnamed namespace block; both blocks are one namespace within this source file.
int runDelete(const CLI::App* command, const DeleteOptions& values, const CommandContext& ctx,
              RunRecorder& rec, InterruptGuard& interrupts);

}  // namespace

// Parsing writes into `values` and the handler reads it later through a reference, so the caller
// must keep it alive until the command has run.
void SetupDeleteCommand(CLI::App& root, CommandRegistry& registry, DeleteOptions& values) {
  CLI::App* cmd = root.add_subcommand("delete", "Delete Ulvane applications from configuration files");
  SetLongHelp(cmd,
              "Delete Ulvane applications and their instances based on YAML configuration files.\n"
              "This command reads a configuration file, finds matching resources, and deletes them.\n"
              "Instances are always deleted before the application.");
  // Options this subcommand does not know are handed to the parent, so global options may also
  // follow `delete`.
  cmd->fallthrough();
  CLI::Option* file = AddTextOption(*cmd, "-f,--file", values.file, "configuration file path (required)");
  CLI::Option* dryRun =
      cmd->add_flag("--dry-run", values.dryRun, "preview deletion without actually deleting resources");
  cmd->add_flag("--auto-approve", values.autoApprove, "automatically approve the deletion plan");
  AddOutputOption(*cmd, values.output);
  AddDetailedExitCodeOption(*cmd, values.detailedExitCode, dryRun);
  registry.Register(cmd, [cmd, &values](const CommandContext& ctx) { return RunDelete(cmd, values, ctx); },
                    {file});
}

int RunDelete(const CLI::App* command, const DeleteOptions& values, const CommandContext& ctx) {
  RunRecorder rec("delete", values.dryRun, values.output, values.detailedExitCode);
  // The line end after an interrupted prompt goes where the prompt went.
  InterruptGuard interrupts({.outFd = values.output == OutputFormat::JSON ? 2 : 1});
  const int status = runDelete(command, values, rec.Dialogue(ctx), rec, interrupts);
  // Finish runs before the exit status is chosen, so an interrupted run gets its record completed
  // too. With status 1 after a signal the result is kInterruptedStatus; with status 0 it is
  // whatever Finish returned.
  const int finished = rec.Finish(ctx, status);
  // A failure after a signal is the interrupt's; a run whose last deletion completed it stands.
  return status != 0 && interrupts.Interrupted() ? kInterruptedStatus : finished;
}

namespace {

int runDelete(const CLI::App* command, const DeleteOptions& values, const CommandContext& ctx,
              RunRecorder& rec, InterruptGuard& interrupts) {
  // The guard's context goes to both the planner and the executor, and its Err() is polled between
  // the steps.
  const Context& run = interrupts.Ctx();
  if (values.file.empty()) {
    ctx.err << "Error: configuration file is required\n" << HelpFor(command);
    rec.Failed("configuration file is required");
    return 1;
  }
  auto loaded = LoadDeploymentFile(values.file, ctx.out);
  if (!loaded) return rec.Fail(ctx, loaded.error());

  // Built after loading, so a bad base URL is reported below the loading lines.
  auto client = GetAPIVersion(ctx.settings) == "v1" ? NewSDKClientV1(ctx) : NewSDKClientV2(ctx);
  // An empty client carries no error of its own, so the text for the record is derived from the
  // settings.
  if (!client) {
    rec.Failed(BaseURLError(ctx.settings));
    return 1;
  }

  ctx.out << "🔍 Analyzing current state and generating deletion plan...\n" << std::flush;
  deletion::PlanOptions options;
  options.DryRun = values.dryRun;
  auto planned = deletion::NewPlanner(client).PlanWithOptions(run, loaded->config, options);
  if (!planned) return rec.Fail(ctx, Wrap(planned.error(), "failed to generate deletion plan"));
  // Interrupted while planning (the planner reports failed queries as warnings): nothing has
  // changed, and nothing will.
  if (auto err = run.Err()) return rec.Fail(ctx, Wrap(*err, "failed to generate deletion plan"));
  // Refers to what `planned` holds, so `planned` must stay untouched while `plan` is in use.
  const deletion::DeletionPlan& plan = *planned->Plan;
  // Recorded ahead of the exits below, so that dry, empty and cancelled runs have their plan in
  // the record.
  rec.Planned(DeletionPlanDocument(plan), planned->Warnings);

  PrintPlanBlock(ctx.out, "Deletion Plan", plan.Summary, planned->Warnings);
  // Tested before the empty plan: a dry run with 0 actions is recorded as "dry_run", not
  // "no_changes".
  if (values.dryRun) {
    ctx.out << "\n🔍 Dry-run complete. No changes were made.\n";
    rec.Stopped("dry_run");
    return 0;
  }
  if (plan.TotalActions == 0) {
    ctx.out << "\n✅ No resources found to delete.\n";
    rec.Stopped("no_changes");
    return 0;
  }
  ctx.out << fmt::format("\nThis will delete {} resource(s). Estimated time: {}\n", plan.TotalActions,
                         FormatDuration(plan.EstimatedDuration));
  if (!values.autoApprove) {
    // Nothing has changed yet: a signal at the prompt ends the command at once.
    auto atOnce = interrupts.ExitOnInterrupt();
    if (!confirmDeletion(ctx)) {
      ctx.out << "Deletion cancelled.\n";
      rec.Stopped("cancelled");
      return 0;
    }
  }
  // Last check before anything is deleted; with --auto-approve it is the only one since planning
  // ended.
  if (auto err = run.Err()) return rec.Fail(ctx, *err);
  // The executor's progress goes straight to standard error: what stands before it must be out.
  ctx.out << "\n🗑️  Starting deletion...\n" << std::flush;

  auto manager = deletion::NewResourceManager(client, {deletion::WithLogger(NewExecutorLogger())});
  const deletion::DeletionResult result = manager->ExecuteDeletion(run, plan);
  // Recorded before the error is looked at, so a run that stopped partway keeps its completed
  // deletions in the record.
  rec.Executed(DeletionRunResult(result, plan));
  if (result.Error) {
    // Stopped between deletions: what is already gone matters to the operator.
    if (interrupts.Interrupted()) printDeletedResources(result, ctx.out);
    return rec.Fail(ctx, Wrap(*result.Error, "deletion failed"));
  }
  // `result.Error` is unset here, yet Success may still be false; the display then returns an
  // error, which fails the run.
  if (auto shown = DisplayDeletionResults(result, ctx.out); !shown) return rec.Fail(ctx, shown.error());
  return 0;
}

}  // namespace

// Success alone decides between the two outcomes. Otherwise the returned error counts the failed
// actions: two entries give "deletion failed with 2 failed actions".
Result<void> DisplayDeletionResults(const deletion::DeletionResult& result, std::ostream& out) {
  if (result.Success) {
    out << fmt::format("\n✅ Deletion completed successfully in {}\n", FormatDuration(result.Duration));
    printDeletedResources(result, out);
    return Ok();
  }
  out << fmt::format("\n❌ Deletion failed after {}\n", FormatDuration(result.Duration));
  if (result.Error) out << fmt::format("Error: {}\n", result.Error->Message());
  if (!result.FailedActions.empty()) {
    out << "\nFailed actions:\n";
    for (const auto& action : result.FailedActions) {
      out << fmt::format("   ❌ {} {}: {}\n", action.Type, action.Target,
                         action.Error ? action.Error->Message() : std::string("<nil>"));
    }
  }
  return Fail(Errorf("deletion failed with {} failed actions", result.FailedActions.size()));
}

}  // namespace ulvane::cli
