/*
 * Carries out the apply command: the file is loaded, a client built, a plan made, shown and
 * confirmed, and the engine then runs it. The inner runApply takes these steps in order and gives
 * a RunRecorder what each came to; the outer RunApply owns the recorder and the interrupt guard
 * and settles the exit status from both. A dry run, an empty plan and a declined prompt all end
 * with status 0 before the engine is built.
 */
#include "cli/apply.hpp"

#include <fmt/format.h>

#include "apply/manager.hpp"
#include "apply/planner.hpp"
#include "base/context.hpp"
#include "base/format.hpp"
#include "base/logger.hpp"
#include "cli/client_factory.hpp"
#include "cli/console.hpp"
#include "cli/deployment_file.hpp"
#include "cli/help_formatter.hpp"
#include "cli/interrupt.hpp"
#include "cli/plan_json.hpp"

namespace ulvane::cli {
namespace {

// Asks on the streams of the context it is given. runApply hands over its dialogue context, so the
// prompt appears where the rest of the dialogue does.
bool confirmDeployment(const CommandContext& ctx) {
  return Confirm(ctx.in, ctx.out, "Do you want to proceed? (yes/no): ");
}

// Declared ahead so that RunApply can call it from above its body.
int runApply(const CLI::App* command, const ApplyOptions& values, const CommandContext& ctx, RunRecorder& rec,
             InterruptGuard& interrupts);

}  // namespace

void SetupApplyCommand(CLI::App& root, CommandRegistry& registry, ApplyOptions& values) {
  CLI::App* cmd = root.add_subcommand("apply", "Deploy Ulvane applications from configuration files");
  SetLongHelp(cmd,
              "Deploy Ulvane applications and their instances from YAML configuration files.\n"
              "This command reads a configuration file, analyzes the current state, and applies\n"
              "the necessary changes to deploy your applications across multiple cloudlets.");
  // Lets options of the root command also stand after the word apply: CLI11 passes what this
  // sub-command does not know up to its parent.
  cmd->fallthrough();
  CLI::Option* file = AddTextOption(*cmd, "-f,--file", values.file, "configuration file path (required)");
  CLI::Option* dryRun = cmd->add_flag("--dry-run", values.dryRun, "preview changes without applying them");
  cmd->add_flag("--auto-approve", values.autoApprove, "automatically approve the deployment plan");
  AddOutputOption(*cmd, values.output);
  AddDetailedExitCodeOption(*cmd, values.detailedExitCode, dryRun);
  // The callback holds `values` by reference and reads it only when it runs, after parsing has
  // filled it; the caller has to keep it alive until then.
  registry.Register(cmd, [cmd, &values](const CommandContext& ctx) { return RunApply(cmd, values, ctx); },
                    {file});
}

int RunApply(const CLI::App* command, const ApplyOptions& values, const CommandContext& ctx) {
  RunRecorder rec("apply", values.dryRun, values.output, values.detailedExitCode);
  // The line end after an interrupted prompt goes where the prompt went.
  InterruptGuard interrupts({.outFd = values.output == OutputFormat::JSON ? 2 : 1});
  // The inner run gets the recorder's dialogue context, while Finish below gets the caller's own.
  const int status = runApply(command, values, rec.Dialogue(ctx), rec, interrupts);
  // Finish is called on every path, even when its status is then dropped for the interrupt's, so
  // an interrupted run still has its record completed.
  const int finished = rec.Finish(ctx, status);
  // A failure after a signal is the interrupt's; a run whose last step completed it stands.
  return status != 0 && interrupts.Interrupted() ? kInterruptedStatus : finished;
}

namespace {

// Returns 0 when the plan was carried out and also when the run stopped on purpose; Stopped tells
// those cases apart in the record. Every failure is recorded before its status is returned.
int runApply(const CLI::App* command, const ApplyOptions& values, const CommandContext& ctx, RunRecorder& rec,
             InterruptGuard& interrupts) {
  const Context& run = interrupts.Ctx();
  if (values.file.empty()) {
    ctx.err << "Error: configuration file is required\n" << HelpFor(command);
    rec.Failed("configuration file is required");
    return 1;
  }
  auto loaded = LoadDeploymentFile(values.file, ctx.out);
  if (!loaded) return rec.Fail(ctx, loaded.error());

  // Built after loading, so a bad base URL is reported below the loading lines.
  const bool v1 = GetAPIVersion(ctx.settings) == "v1";
  // The same flag picks the engine profile further down, so client and engine agree on the API
  // version.
  auto client = v1 ? NewSDKClientV1(ctx) : NewSDKClientV2(ctx);
  if (!client) {
    rec.Failed(BaseURLError(ctx.settings));
    return 1;
  }

  // Flushed so that the line is visible while the planner is still working.
  ctx.out << "🔍 Analyzing current state and generating deployment plan...\n" << std::flush;
  apply::PlanOptions options = apply::DefaultPlanOptions();
  options.DryRun = values.dryRun;
  // The planner writes its "Changes:" line to the same stream, between this line and the plan.
  auto planned = apply::NewPlanner(client, &ctx.out).PlanWithOptions(run, loaded->config, options);
  if (planned.Err) return rec.Fail(ctx, Wrap(*planned.Err, "failed to generate deployment plan"));
  // Interrupted while planning: nothing has changed, and nothing will.
  if (auto err = run.Err()) return rec.Fail(ctx, Wrap(*err, "failed to generate deployment plan"));
  const apply::DeploymentPlan& plan = *planned.Value.Plan;
  // Recorded before the early returns below, so a dry run, an empty plan and a cancelled run have
  // their plan in the record too.
  rec.Planned(ApplyPlanDocument(plan), planned.Value.Warnings);

  PrintPlanBlock(ctx.out, "Deployment Plan", plan.Summary, planned.Value.Warnings);
  // Tested before the empty plan: a dry run with 0 actions is recorded as "dry_run", not as
  // "no_changes".
  if (values.dryRun) {
    ctx.out << "\n🔍 Dry-run complete. No changes were made.\n";
    rec.Stopped("dry_run");
    return 0;
  }
  if (plan.TotalActions == 0) {
    ctx.out << "\n✅ No changes needed. Resources are already in desired state.\n";
    rec.Stopped("no_changes");
    return 0;
  }
  ctx.out << fmt::format("\nThis will perform {} actions. Estimated time: {}\n", plan.TotalActions,
                         FormatDuration(plan.EstimatedDuration));
  if (!values.autoApprove) {
    // Nothing has changed yet: a signal at the prompt ends the command at once.
    auto atOnce = interrupts.ExitOnInterrupt();
    // `atOnce` lives to the end of this block, so the immediate exit covers the prompt and is over
    // before the engine starts. Declining is an answer, not a failure, hence status 0.
    if (!confirmDeployment(ctx)) {
      ctx.out << "Deployment cancelled.\n";
      rec.Stopped("cancelled");
      return 0;
    }
  }
  // Catches a signal that came since the check after planning, the last point at which stopping
  // leaves the plan untouched.
  if (auto err = run.Err()) return rec.Fail(ctx, *err);
  // The engine's progress goes straight to standard error: what stands before it must be out.
  ctx.out << "\n🚀 Starting deployment...\n" << std::flush;

  auto manager =
      apply::NewResourceManager(client, v1 ? apply::EngineProfile::V1() : apply::EngineProfile::V2(),
                                {apply::WithLogger(NewExecutorLogger())});
  auto executed = manager->ApplyDeployment(run, plan, loaded->config, loaded->manifestContent);
  // Recorded before Err is looked at: the outcome has a Value beside its error, so a failed run's
  // result is kept as well.
  rec.Executed(ApplyRunResult(executed.Value, plan));
  if (executed.Err) return rec.Fail(ctx, Wrap(*executed.Err, "deployment failed"));
  // Without an Err the result may still have Success false; the error returned here then fails the
  // run.
  if (auto shown = DisplayDeploymentResults(executed.Value, ctx.out); !shown)
    return rec.Fail(ctx, shown.error());
  return 0;
}

}  // namespace

// Both prints the result and judges it: Ok on success, otherwise an error that counts the failed
// actions. Two of them give "deployment failed with 2 failed actions"; a failure with an empty
// list is still an error, with the count 0.
Result<void> DisplayDeploymentResults(const apply::ExecutionResult& result, std::ostream& out) {
  if (result.Success) {
    out << fmt::format("\n✅ Deployment completed successfully in {}\n", FormatDuration(result.Duration));
    if (!result.CompletedActions.empty()) {
      out << "\nCompleted actions:\n";
      for (const auto& action : result.CompletedActions)
        out << fmt::format("   ✅ {} {}\n", apply::String(action.Type), action.Target);
    }
    return Ok();
  }
  out << fmt::format("\n❌ Deployment failed after {}\n", FormatDuration(result.Duration));
  if (result.Error) out << fmt::format("Error: {}\n", result.Error->Message());
  if (!result.FailedActions.empty()) {
    out << "\nFailed actions:\n";
    for (const auto& action : result.FailedActions) {
      out << fmt::format("   ❌ {} {}: {}\n", apply::String(action.Type), action.Target,
                         action.Error ? action.Error->Message() : std::string("<nil>"));
    }
  }
  return Fail(Errorf("deployment failed with {} failed actions", result.FailedActions.size()));
}

}  // namespace ulvane::cli
