#include "cli/commands/apply.hpp"

#include <fmt/format.h>

#include "apply/manager.hpp"
#include "apply/planner.hpp"
#include "apply/preview.hpp"
#include "base/context.hpp"
#include "base/format.hpp"
#include "base/logger.hpp"
#include "cli/dialogue/deployment_file.hpp"
#include "cli/render/help_formatter.hpp"
#include "cli/render/plan_diff.hpp"
#include "status/verification.hpp"

namespace ulvane::cli {
namespace {

const PlanDialogue kDeploymentDialogue = {
    .heading = "Deployment Plan",
    .nothingToDo = "✅ No changes needed. Resources are already in desired state.",
    .prompt = "Do you want to proceed? (yes/no): ",
    .cancelled = "Deployment cancelled.",
    .starting = "🚀 Starting deployment...",
};

int runApply(const CLI::App* command, const ApplyOptions& values, const CommandContext& ctx, RunRecorder& rec,
             InterruptGuard& interrupts);

// What planning hands on to the confirmation and the execution: the plan to carry out (with the
// strategy's own estimate), the strategy's settings, the engine profile and the preview of what
// the strategy will do.
struct PlannedApply {
  std::shared_ptr<const apply::DeploymentPlan> plan;
  apply::StrategyConfig strategy;
  apply::EngineProfile profile;
  apply::ExecutionPreview preview;
  std::vector<std::string> warnings;
};

// After a rollback that could not put everything back, what is left as the run made it, one line
// each, so the operator knows what to repair by hand.
void printRollbackFailures(const apply::ExecutionResult& result, const CommandContext& ctx) {
  if (result.RollbackFailures.empty()) return;
  ctx.out.flush();
  ctx.err << fmt::format("Rollback could not undo or restore {} resource(s):\n",
                         result.RollbackFailures.size());
  for (const apply::RollbackFailure& f : result.RollbackFailures) {
    const std::string where =
        f.Cloudlet ? fmt::format(" on {}:{}", f.Cloudlet->Organization, f.Cloudlet->Name) : std::string();
    ctx.err << fmt::format("   ❌ {} {}{} ({}): {}\n", f.Resource, f.Target, where, f.Region,
                           f.Error.Message());
  }
}

// What became of the other versions: retired, restored after a failure, or still running.
void printVersionNotes(const apply::ExecutionResult& result, std::ostream& out, const CommandContext& ctx) {
  auto list = [&](const std::vector<apply::ResourceNote>& notes, std::string_view heading,
                  std::string_view mark) {
    if (notes.empty()) return;
    ctx.out.flush();
    out << fmt::format("\n{} ({}):\n", heading, notes.size());
    for (const apply::ResourceNote& n : notes) {
      const std::string where =
          n.Cloudlet ? fmt::format(" on {}:{}", n.Cloudlet->Organization, n.Cloudlet->Name) : std::string();
      out << fmt::format("   {} {} {}{} (version {})\n", mark, n.Resource, n.Target, where, n.Version);
    }
  };
  list(result.Retired, "Retired old version resources", "🗑️");
  list(result.Restored, "Restored old version resources", "↩️");
  list(result.Remaining, "Old version resources still running", "⚠️");
}

}  // namespace

void SetupApplyCommand(CLI::App& root, CommandRegistry& registry, ApplyOptions& values) {
  CLI::App* cmd = root.add_subcommand("apply", "Deploy Ulvane applications from configuration files");
  SetLongHelp(cmd,
              "Deploy Ulvane applications and their instances from YAML configuration files.\n"
              "This command reads a configuration file, analyzes the current state, and applies\n"
              "the necessary changes to deploy your applications across multiple cloudlets.");
  cmd->fallthrough();
  CLI::Option* file =
      AddTextOption(*cmd, "-f,--file", values.file, "configuration file path (required)")->type_name("FILE");
  CLI::Option* dryRun = cmd->add_flag("--dry-run", values.dryRun, "preview changes without applying them");
  cmd->add_flag("--auto-approve", values.autoApprove, "automatically approve the deployment plan");
  AddOutputOption(*cmd, values.output);
  AddStrictOption(*cmd, values.strict);
  AddRunRecordOptions(*cmd, values.events, values.summaryFile);
  AddProgressOption(*cmd, values.progress);
  AddTimeoutOption(*cmd, values.timeout, "stop and roll back once DURATION has passed (e.g. 20m)");
  AddDetailedExitCodeOption(*cmd, values.detailedExitCode, dryRun);
  cmd->add_flag(
      "--diff", values.diff,
      "also show on standard error a unified diff of what the plan updates: the platform's manifest "
      "against the file's, and the other changed fields");
  AddTextOption(*cmd, "--health-timeout", values.healthTimeout,
                "how long each new instance may take to become Ready (default 5m0s)")
      ->type_name("DURATION");
  cmd->add_flag("--wait", values.wait,
                "recreate strategy: wait until every created instance is Ready, else roll back");
  cmd->add_option("--batch", values.batch, "rolling strategy: cloudlets updated at once (1 to 5)")
      ->type_name("N")
      ->check(CLI::Range(1, 5))
      ->default_str("1");
  cmd->add_flag("--no-verify", values.noVerify,
                "do not read the app and its instances back after the run to check that they match the file");
  registry.Register(cmd, [cmd, &values](const CommandContext& ctx) { return RunApply(cmd, values, ctx); },
                    {file});
}

int RunApply(const CLI::App* command, const ApplyOptions& values, const CommandContext& ctx) {
  return RunDeclarative("apply", values, ctx,
                        [&](const CommandContext& dialogue, RunRecorder& rec, InterruptGuard& interrupts) {
                          return runApply(command, values, dialogue, rec, interrupts);
                        });
}

namespace {

// Reads the strategy's options, plans against the platform and previews what the strategy will
// do. On failure the run record has it, and the exit status is returned.
std::expected<PlannedApply, int> planApply(const ApplyOptions& values, const CommandContext& ctx,
                                           RunRecorder& rec, const Context& run, DeclarativeStart& start) {
  const config::LoadedConfig& loaded = start.loaded;
  PlannedApply out;
  apply::StrategyConfig& strategy = out.strategy;
  if (!values.healthTimeout.empty()) {
    auto limit = ParseDuration(values.healthTimeout);
    if (!limit || *limit <= Duration::zero()) {
      return std::unexpected(
          rec.Fail(ctx, Errorf("invalid --health-timeout {}: {}", values.healthTimeout,
                               limit ? std::string("must be more than 0s") : limit.error().Message())));
    }
    strategy.HealthCheckTimeout = *limit;
  }
  strategy.WaitForHealthy = values.wait;
  strategy.BatchSize = values.batch;
  strategy.Activities = start.progress;
  // The app lives in one region, the first target's: instances elsewhere could only fail after
  // the run has changed the platform. A dry run changes nothing: its plan shows the rest, with
  // the reason in its warnings.
  std::optional<std::string> regionWarning;
  if (auto one = loaded.config.Spec.SingleRegion(); !one) {
    if (!values.dryRun) return std::unexpected(rec.Fail(ctx, one.error()));
    regionWarning = one.error().Message();
  }

  ctx.out << "🔍 Analyzing current state and generating deployment plan...\n" << std::flush;
  apply::PlanOptions options = apply::DefaultPlanOptions();
  options.DryRun = values.dryRun;
  options.Activities = start.progress;
  // The planner writes its "Changes:" line to the same stream, between this line and the plan.
  auto planned = apply::NewPlanner(start.client, &ctx.out)
                     .WithLineage(start.client)
                     .PlanWithOptions(run, loaded.config, options);
  if (planned.Err)
    return std::unexpected(rec.Fail(ctx, Wrap(*planned.Err, "failed to generate deployment plan")));
  // Interrupted while planning: nothing has changed, and nothing will.
  if (auto err = run.Err())
    return std::unexpected(rec.Fail(ctx, Wrap(*err, "failed to generate deployment plan")));
  out.profile = start.v1 ? apply::EngineProfile::V1() : apply::EngineProfile::V2();
  // The plan as its strategy runs it, its estimate included; what the strategy will really do goes
  // below the planner's warnings.
  apply::FinalPlan final =
      apply::FinishPlan(planned.Value.Plan, loaded.config, out.profile, strategy, values.file);
  out.plan = std::move(final.Plan);
  out.preview = std::move(final.Preview);
  out.warnings = planned.Value.Warnings;
  out.warnings.insert(out.warnings.end(), out.preview.Warnings.begin(), out.preview.Warnings.end());
  if (regionWarning) out.warnings.push_back(*regionWarning);
  rec.Planned(ApplyPlanDocument(*out.plan, out.preview), out.warnings);
  if (values.diff) {
    const DiffSource source{values.file, loaded.config.Spec.GetManifestFile(), loaded.manifestContent};
    ctx.err << PlanDiff(*out.plan, source, DiffStyle{.colour = DiffColour(ctx.err)}) << std::flush;
  }
  return out;
}

// Shows the plan and asks; an exit status when the run ends here (dry run, nothing to do, an
// answer but yes, a refused plan), none when the engine is to run.
std::optional<int> confirmApply(const PlannedApply& planned, const ApplyOptions& values,
                                const CommandContext& ctx, RunRecorder& rec, InterruptGuard& interrupts) {
  const apply::DeploymentPlan& plan = *planned.plan;
  std::optional<Error> refusal;
  if (planned.preview.Refusal) refusal = Wrap(*planned.preview.Refusal, "deployment failed");
  const PlanShown shown{plan.Summary, planned.warnings, plan.TotalActions,
                        fmt::format("This will perform {} actions. Estimated time: {}", plan.TotalActions,
                                    FormatDuration(plan.EstimatedDuration)),
                        refusal};
  return ConfirmPlan(kDeploymentDialogue, shown, values, ctx, rec, interrupts);
}

// Reads the app and the file's instances back and compares them with the file. None: the run
// stands (everything matched, or the run was stopped before the reads could tell, which a line on
// `err` says); otherwise the error that fails it.
std::optional<Error> verifyAfterRun(const Context& run, sdk::ApplyClient& client,
                                    const config::UlvaneConfig& document, std::ostream& err) {
  auto skipped = [&]() -> std::optional<Error> {
    err << "The run was stopped before its changes could be read back: they are not verified.\n"
        << std::flush;
    return std::nullopt;
  };
  if (run.Err()) return skipped();
  auto verified = status::VerifyDeployment(run, client, document);
  if (verified) return std::nullopt;
  // A stop during the reads cuts them short: that is no finding about the platform.
  if (run.Err()) return skipped();
  return verified.error();
}

// A run whose steps all succeeded but whose read-back failed: the failure line with its duration
// and `failure`, then the actions it completed.
void printUnverifiedRun(const apply::ExecutionResult& result, const Error& failure, std::ostream& out) {
  out << fmt::format("\n❌ Deployment failed after {}\n", FormatDuration(result.Duration));
  out << fmt::format("Error: {}\n", failure.Message());
  if (result.CompletedActions.empty()) return;
  out << "\nCompleted actions:\n";
  for (const auto& action : result.CompletedActions)
    out << fmt::format("   ✅ {} {}\n", apply::String(action.Type), action.Target);
}

// What the execution hands on to the report.
struct ExecutedApply {
  apply::Outcome<apply::ExecutionResult> outcome;
  // The read-back after a run whose steps all succeeded found a difference or could not read.
  std::optional<Error> unverified;
};

// Carries out the plan and, unless told not to, reads the platform back; the run record has the
// result.
ExecutedApply executeApply(const PlannedApply& planned, const ApplyOptions& values, const CommandContext& ctx,
                           RunRecorder& rec, const Context& run, DeclarativeStart& start) {
  auto manager = apply::NewResourceManager(
      start.ApplyEngineClient(), planned.profile,
      {apply::WithLogger(start.ExecutorLogger()),
       [&](apply::ResourceManagerOptions& o) { o.StrategyConfig = planned.strategy; }});
  ExecutedApply out{
      manager->ApplyDeployment(run, *planned.plan, start.loaded.config, start.loaded.manifestContent),
      std::nullopt};
  // Someone else may have changed the platform meanwhile: success is reported only for what holds.
  if (!out.outcome.Err && out.outcome.Value.Success && !values.noVerify)
    out.unverified = verifyAfterRun(run, *start.client, start.loaded.config, ctx.err);
  start.progress->Close();
  RunResult result = ApplyRunResult(out.outcome.Value, *planned.plan);
  if (out.unverified) {
    result.success = false;
    result.error = out.unverified->Message();
  }
  rec.Executed(std::move(result));
  return out;
}

// The run's report: the results, what became of the other versions and what a rollback could not
// put back. Returns the exit status.
int reportApply(const ExecutedApply& ran, const CommandContext& ctx, RunRecorder& rec) {
  const apply::Outcome<apply::ExecutionResult>& executed = ran.outcome;
  if (ran.unverified) {
    printUnverifiedRun(executed.Value, *ran.unverified, ctx.out);
    printVersionNotes(executed.Value, ctx.out, ctx);
    return rec.Fail(ctx, *ran.unverified);
  }
  if (executed.Err) {
    printVersionNotes(executed.Value, ctx.err, ctx);
    printRollbackFailures(executed.Value, ctx);
    return rec.Fail(ctx, Wrap(*executed.Err, "deployment failed"));
  }
  if (auto result = DisplayDeploymentResults(executed.Value, ctx.out); !result)
    return rec.Fail(ctx, result.error());
  printVersionNotes(executed.Value, ctx.out, ctx);
  return 0;
}

int runApply(const CLI::App* command, const ApplyOptions& values, const CommandContext& ctx, RunRecorder& rec,
             InterruptGuard& interrupts) {
  const Context& run = interrupts.Ctx();
  auto start = StartDeclarative(command, values, ctx, rec, interrupts);
  if (!start) return start.error();
  auto planned = planApply(values, ctx, rec, run, *start);
  if (!planned) return planned.error();
  if (auto ended = confirmApply(*planned, values, ctx, rec, interrupts)) return *ended;
  return reportApply(executeApply(*planned, values, ctx, rec, run, *start), ctx, rec);
}

}  // namespace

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
