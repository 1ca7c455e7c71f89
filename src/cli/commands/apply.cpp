#include "cli/commands/apply.hpp"

#include <fmt/format.h>

#include "apply/executor.hpp"
#include "apply/manager.hpp"
#include "apply/planner.hpp"
#include "apply/preview.hpp"
#include "base/context.hpp"
#include "base/format.hpp"
#include "base/logger.hpp"
#include "cli/commands/version.hpp"
#include "cli/dialogue/deployment_file.hpp"
#include "cli/dialogue/run_events.hpp"
#include "cli/dialogue/secret_output.hpp"
#include "cli/dialogue/strategy_note.hpp"
#include "cli/render/help_formatter.hpp"
#include "cli/render/plan_diff.hpp"
#include "cli/render/target_table.hpp"
#include "cli/render/wave_report.hpp"
#include "cli/setup/client_factory.hpp"
#include "config/rollout.hpp"
#include "status/fingerprint.hpp"
#include "status/verification.hpp"

namespace ulvane::cli {
namespace {

// The run ended at a manual pause between two waves of the rollout: not a failure, not done.
constexpr int kPausedStatus = 3;

const PlanDialogue kDeploymentDialogue = {
    .heading = "Deployment Plan",
    .nothingToDo = "✅ No changes needed. Resources are already in desired state.",
    .prompt = "Do you want to proceed? (yes/no): ",
    .cancelled = "Deployment cancelled.",
    .starting = "🚀 Starting deployment...",
};

int runApply(const CLI::App* command, const ApplyOptions& values, const CommandContext& ctx, RunRecorder& rec,
             InterruptGuard& interrupts);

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

// What the failed run did on each cloudlet it touched.
void printCloudlets(const apply::ExecutionResult& result, const CommandContext& ctx) {
  const std::vector<std::string> lines = apply::CloudletReport(result);
  if (lines.empty()) return;
  ctx.out.flush();
  ctx.err << "Cloudlets this run changed:\n";
  for (const std::string& line : lines) ctx.err << "   " << line << "\n";
}

// What became of the other versions: retired, restored after a failure, or still running.
void printVersionNotes(const apply::ExecutionResult& result, std::ostream& out, const CommandContext& ctx) {
  auto list = [&](const std::vector<apply::ResourceNote>& notes, std::string_view heading,
                  std::string_view mark) {
    if (notes.empty()) return;
    ctx.out.flush();
    out << fmt::format("\n{} ({}):\n", heading, notes.size());
    // An app has no cloudlet to tell it apart: over several regions, its region does.
    const bool regions = result.Plan != nullptr && result.Plan->MultiRegion();
    for (const apply::ResourceNote& n : notes) {
      std::string where =
          n.Cloudlet ? fmt::format(" on {}:{}", n.Cloudlet->Organization, n.Cloudlet->Name) : std::string();
      if (!n.Cloudlet && regions) where = fmt::format(" in region {}", n.Region);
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
  AddRunOptions(*cmd, values, dryRun, "stop and roll back once DURATION has passed (e.g. 20m)");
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
  CLI::Option* savePlan =
      AddTextOption(*cmd, "--save-plan", values.savePlan,
                    "with --dry-run: save the plan to PLAN, to be carried out later with --plan PLAN")
          ->type_name("PLAN")
          ->needs(dryRun);
  AddTextOption(*cmd, "--plan", values.planFile,
                "carry out the plan saved in PLAN; refused when the file, its manifest or what the platform "
                "held has changed since")
      ->type_name("PLAN")
      ->excludes(savePlan);
  registry.Register(cmd, [cmd, &values](const CommandContext& ctx) { return RunApply(cmd, values, ctx); },
                    {file});
}

Result<apply::StrategyConfig> StrategySettings(const ApplyOptions& values) {
  apply::StrategyConfig strategy;
  if (!values.healthTimeout.empty()) {
    auto limit = ParseDuration(values.healthTimeout);
    if (!limit || *limit <= Duration::zero()) {
      return Fail(Errorf("invalid --health-timeout {}: {}", values.healthTimeout,
                         limit ? std::string("must be more than 0s") : limit.error().Message()));
    }
    strategy.HealthCheckTimeout = *limit;
  }
  strategy.WaitForHealthy = values.wait;
  strategy.BatchSize = values.batch;
  return strategy;
}

int RunApply(const CLI::App* command, const ApplyOptions& values, const CommandContext& ctx) {
  return RunDeclarative("apply", values, ctx,
                        [&](const CommandContext& dialogue, RunRecorder& rec, InterruptGuard& interrupts) {
                          return runApply(command, values, dialogue, rec, interrupts);
                        });
}

namespace {

SavedPlanOptions savedOptions(const ApplyOptions& values) {
  return SavedPlanOptions{.wait = values.wait, .batch = values.batch, .healthTimeout = values.healthTimeout};
}

// The plan as a saved plan holds it, over the reads `recorder` fingerprinted while planning.
Result<SavedPlan> savedPlanOf(const Settings& settings, const std::string& file,
                              const config::LoadedConfig& loaded, const SavedPlanOptions& options,
                              const status::RecordingClient& recorder, const apply::DeploymentPlan& plan,
                              const apply::ExecutionPreview& preview) {
  auto absolute = AbsoluteConfigPath(file);
  if (!absolute) return Fail(absolute.error());
  return MakeSavedPlan(SavedPlanSource{SavedPlanOrigin(settings), *absolute,
                                       loaded.config.Spec.GetManifestFile(), options, recorder.Reads(),
                                       SavedSteps(preview.Plan), ApplyPlanDocument(plan, preview)});
}

// Reads the strategy's options, plans against the platform and previews what the strategy will
// do. On failure the run record has it, and the exit status is returned.
std::expected<PlannedApply, int> planApply(const ApplyOptions& values, const CommandContext& ctx,
                                           RunRecorder& rec, const Context& run, DeclarativeStart& start) {
  const config::LoadedConfig& loaded = start.loaded;
  PlannedApply out;
  // A saved plan is checked where it was made for before anything is read.
  std::optional<SavedPlan> saved;
  if (!values.planFile.empty()) {
    auto read = ReadSavedPlan(values.planFile);
    if (!read) return std::unexpected(rec.Fail(ctx, read.error()));
    if (auto origin = CheckSavedPlanOrigin(values.planFile, *read, SavedPlanOrigin(ctx.settings)); !origin)
      return std::unexpected(rec.Fail(ctx, origin.error()));
    saved = std::move(*read);
  }
  auto settings = StrategySettings(values);
  if (!settings) return std::unexpected(rec.Fail(ctx, settings.error()));
  out.strategy = std::move(*settings);
  apply::StrategyConfig& strategy = out.strategy;
  strategy.Activities = start.progress;
  // Several regions are one wave each unless the file's rollout says otherwise.
  if (config::RolloutPlan waves = config::WavesOf(loaded.config.Spec); waves.Waves.size() > 1)
    strategy.Rollout = std::move(waves);

  ctx.out << "🔍 Analyzing current state and generating deployment plan...\n" << std::flush;
  apply::PlanOptions options = apply::DefaultPlanOptions();
  options.DryRun = values.dryRun;
  options.Activities = start.progress;
  // The planner writes its "Changes:" line to the same stream, between this line and the plan.
  // Saving a plan, or checking a saved one, fingerprints every read the planner makes.
  std::shared_ptr<status::RecordingClient> recorder;
  if (saved || !values.savePlan.empty())
    recorder = std::make_shared<status::RecordingClient>(start.client, start.client);
  const std::shared_ptr<sdk::ApplyClient> reads = recorder ? std::shared_ptr<sdk::ApplyClient>(recorder)
                                                           : std::shared_ptr<sdk::ApplyClient>(start.client);
  const std::shared_ptr<sdk::LineageClient> lineage = recorder
                                                          ? std::shared_ptr<sdk::LineageClient>(recorder)
                                                          : std::shared_ptr<sdk::LineageClient>(start.client);
  auto planned =
      apply::NewPlanner(reads, &ctx.out).WithLineage(lineage).PlanWithOptions(run, loaded.config, options);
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
  // What the platform holds may have other secrets than the file; a failure may quote them too.
  for (const apply::AppAction* app : out.plan->AppActions()) {
    if (app->Current) AddManifestSecrets(*rec.Secrets(), app->Current->Manifest);
  }
  if (recorder) {
    auto now = savedPlanOf(ctx.settings, values.file, loaded, savedOptions(values), *recorder, *out.plan,
                           out.preview);
    if (!now) return std::unexpected(rec.Fail(ctx, now.error()));
    if (saved) {
      // The same file and the same reads make the same plan; anything else is refused unchanged.
      if (auto differences = SavedPlanDifferences(*saved, *now); !differences.empty())
        return std::unexpected(rec.Fail(ctx, SavedPlanRefusal(values.planFile, differences)));
    } else {
      if (auto written = WriteSavedPlan(values.savePlan, *now); !written)
        return std::unexpected(rec.Fail(ctx, written.error()));
      out.savedTo = values.savePlan;
    }
  }
  rec.Planned(ApplyPlanDocument(*out.plan, out.preview), out.warnings);
  if (values.diff) {
    const DiffSource source{values.file, loaded.config.Spec.GetManifestFile(), loaded.manifestContent};
    ctx.err << PlanDiff(*out.plan, source, DiffStyle{.colour = DiffColour(ctx.err)}) << std::flush;
  }
  if (out.plan->TotalActions > 0) {
    ctx.out.flush();
    ctx.err << StrategyNote(loaded.config.Spec) << "\n" << std::flush;
  }
  return out;
}

}  // namespace

std::optional<int> ConfirmApply(const PlannedApply& planned, const ApplyOptions& values,
                                const CommandContext& ctx, RunRecorder& rec, InterruptGuard& interrupts) {
  const apply::DeploymentPlan& plan = *planned.plan;
  std::optional<Error> refusal;
  if (planned.preview.Refusal) refusal = Wrap(*planned.preview.Refusal, planned.failed);
  // The waves go inside the plan block, below the planner's summary.
  std::string summary = planned.heading + plan.Summary;
  if (!planned.preview.WaveLines.empty()) {
    summary += "\n\nWaves:";
    for (const std::string& line : planned.preview.WaveLines) summary += "\n   " + line;
  }
  const PlanShown shown{summary,
                        planned.warnings,
                        plan.TotalActions,
                        fmt::format("This will perform {} actions. Estimated time: {}", plan.TotalActions,
                                    FormatDuration(plan.EstimatedDuration)),
                        refusal,
                        values.output == OutputFormat::Table
                            ? DeploymentTargetTable(plan, planned.preview, TerminalOf(ctx.out))
                            : std::string()};
  return ConfirmPlan(planned.dialogue ? *planned.dialogue : kDeploymentDialogue, shown, values, ctx, rec,
                     interrupts);
}

namespace {

// Reads the platform back (by default the app and the file's instances, compared with the file).
// None: the run stands (everything matched, or the run was stopped before the reads could tell,
// which a line on `err` says); otherwise the error that fails it.
std::optional<Error> verifyAfterRun(const Context& run, const PlannedApply& planned, sdk::ApplyClient& client,
                                    const config::UlvaneConfig& document, std::ostream& err) {
  auto skipped = [&]() -> std::optional<Error> {
    err << "The run was stopped before its changes could be read back: they are not verified.\n"
        << std::flush;
    return std::nullopt;
  };
  if (run.Err()) return skipped();
  auto verified = planned.readBack ? planned.readBack(run) : status::VerifyDeployment(run, client, document);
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
  // The run ended at a manual pause of the rollout: what to say.
  std::optional<std::string> paused;
};

// Carries out the plan and, unless told not to, reads the platform back; the run record has the
// result.
ExecutedApply executeApply(const PlannedApply& planned, const ApplyOptions& values, const CommandContext& ctx,
                           RunRecorder& rec, const Context& run, DeclarativeStart& start) {
  auto manager = apply::NewResourceManager(
      start.ApplyEngineClient(), planned.profile,
      {apply::WithLogger(start.ExecutorLogger()),
       [&](apply::ResourceManagerOptions& o) { o.StrategyConfig = planned.strategy; }});
  const config::UlvaneConfig& document = planned.document ? *planned.document : start.loaded.config;
  const std::string& manifest = planned.manifest ? *planned.manifest : start.loaded.manifestContent;
  ExecutedApply out{manager->ApplyDeployment(run, *planned.plan, document, manifest), std::nullopt,
                    planned.preview.Paused};
  // Someone else may have changed the platform meanwhile: success is reported only for what holds.
  // At a pause the later waves do not match the file yet: nothing to compare.
  if (!out.outcome.Err && out.outcome.Value.Success && !values.noVerify && !out.paused)
    out.unverified = verifyAfterRun(run, planned, *start.client, document, ctx.err);
  start.progress->Close();
  RunResult result = ApplyRunResult(out.outcome.Value, *planned.plan, &planned.preview);
  if (out.unverified) {
    result.success = false;
    result.error = out.unverified->Message();
  }
  rec.Executed(std::move(result));
  return out;
}

// What became of each wave of the rollout, on `out`; nothing without waves.
void printWaves(const RunRecorder& rec, std::ostream& out, const CommandContext& ctx) {
  const std::optional<RunResult>& result = rec.Document().result;
  if (!result || result->waves.empty()) return;
  ctx.out.flush();
  out << WaveReport(result->waves) << std::flush;
}

// The run's report: the results, what became of the other versions and what a rollback could not
// put back, and in waves what became of each. Returns the exit status.
int reportApply(const PlannedApply& planned, const ExecutedApply& ran, const CommandContext& ctx,
                RunRecorder& rec) {
  const apply::Outcome<apply::ExecutionResult>& executed = ran.outcome;
  if (ran.unverified) {
    printUnverifiedRun(executed.Value, *ran.unverified, ctx.out);
    printVersionNotes(executed.Value, ctx.out, ctx);
    printWaves(rec, ctx.out, ctx);
    return rec.Fail(ctx, *ran.unverified);
  }
  if (executed.Err) {
    printVersionNotes(executed.Value, ctx.err, ctx);
    printRollbackFailures(executed.Value, ctx);
    printCloudlets(executed.Value, ctx);
    printWaves(rec, ctx.err, ctx);
    return rec.Fail(ctx, Wrap(*executed.Err, planned.failed));
  }
  if (auto result = DisplayDeploymentResults(executed.Value, ctx.out); !result)
    return rec.Fail(ctx, result.error());
  printVersionNotes(executed.Value, ctx.out, ctx);
  printWaves(rec, ctx.out, ctx);
  if (ran.paused) {
    // A manual pause: the waves so far are done and every cloudlet serves one version; the next
    // apply goes on from what the platform holds.
    rec.Stopped("paused");
    if (rec.Events() && planned.preview.PausedAfter && planned.preview.Rollout) {
      rec.Events()->PausedAfter(static_cast<int>(*planned.preview.PausedAfter + 1),
                                static_cast<int>(planned.preview.Rollout->Waves.size()), *ran.paused);
    }
    ctx.out << "\n" << *ran.paused << "\n" << std::flush;
    return kPausedStatus;
  }
  if (!planned.doneLine.empty()) ctx.out << "\n" << planned.doneLine << "\n" << std::flush;
  return 0;
}

int runApply(const CLI::App* command, const ApplyOptions& values, const CommandContext& ctx, RunRecorder& rec,
             InterruptGuard& interrupts) {
  const Context& run = interrupts.Ctx();
  auto start = StartDeclarative(command, values, ctx, rec, interrupts);
  if (!start) return start.error();
  auto planned = planApply(values, ctx, rec, run, *start);
  if (!planned) return planned.error();
  if (auto ended = ConfirmApply(*planned, values, ctx, rec, interrupts)) {
    if (planned->savedTo) {
      ctx.out.flush();
      ctx.err << fmt::format("Saved the plan to {}; carry it out with: ulvane apply --plan {} -f {}\n",
                             *planned->savedTo, *planned->savedTo, values.file)
              << std::flush;
    }
    return *ended;
  }
  return ExecuteApply(*planned, values, ctx, rec, run, *start);
}

}  // namespace

int ExecuteApply(const PlannedApply& planned, const ApplyOptions& values, const CommandContext& ctx,
                 RunRecorder& rec, const Context& run, DeclarativeStart& start) {
  return reportApply(planned, executeApply(planned, values, ctx, rec, run, start), ctx, rec);
}

PlanOrigin SavedPlanOrigin(const Settings& settings) {
  std::string version = VersionLine();
  constexpr std::string_view kPrefix = "ulvane ";
  if (version.starts_with(kPrefix)) version.erase(0, kPrefix.size());
  // A trailing slash names no other platform.
  std::string url = settings.GetString("base_url");
  while (url.ends_with('/')) url.pop_back();
  return PlanOrigin{std::move(version), GetAPIVersion(settings) == "v1" ? "v1" : "v2", std::move(url)};
}

Result<SavedPlan> RemakeSavedPlan(const Context& ctx, const Settings& settings, const std::string& file,
                                  const config::LoadedConfig& loaded, const SavedPlanOptions& options,
                                  const std::shared_ptr<sdk::PlatformClient>& client) {
  apply::StrategyConfig strategy;
  if (!options.healthTimeout.empty()) {
    auto limit = ParseDuration(options.healthTimeout);
    if (!limit || *limit <= Duration::zero())
      return Fail(Errorf("invalid --health-timeout {} in the saved plan", options.healthTimeout));
    strategy.HealthCheckTimeout = *limit;
  }
  strategy.WaitForHealthy = options.wait;
  strategy.BatchSize = static_cast<int>(options.batch);
  // The waves as planApply draws them, so that the steps compare.
  if (config::RolloutPlan waves = config::WavesOf(loaded.config.Spec); waves.Waves.size() > 1)
    strategy.Rollout = std::move(waves);
  auto recorder = std::make_shared<status::RecordingClient>(client, client);
  apply::PlanOptions planning = apply::DefaultPlanOptions();
  planning.DryRun = true;
  auto planned = apply::NewPlanner(recorder, nullptr)
                     .WithLineage(recorder)
                     .PlanWithOptions(ctx, loaded.config, planning);
  if (planned.Err) return Fail(Wrap(*planned.Err, "failed to generate deployment plan"));
  const apply::EngineProfile profile =
      GetAPIVersion(settings) == "v1" ? apply::EngineProfile::V1() : apply::EngineProfile::V2();
  const apply::ExecutionPreview preview =
      apply::PreviewExecution(*planned.Value.Plan, loaded.config, profile, strategy, file);
  // As planApply shows it: a strategy's own estimate stands for the planner's.
  apply::DeploymentPlan plan = *planned.Value.Plan;
  if (preview.Estimate) {
    plan.EstimatedDuration = *preview.Estimate;
    plan.Summary = plan.GenerateSummary();
  }
  return savedPlanOf(settings, file, loaded, options, *recorder, plan, preview);
}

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
