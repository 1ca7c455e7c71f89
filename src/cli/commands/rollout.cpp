/*
 * Plans the way back from a rollout and runs it through the same confirm and execute steps as an
 * apply. `RunDeclarative` wraps `runAbort`, which loads the file, has `PlanAbort` read the
 * platform, lets `FinishPlan` turn the result into steps, and gathers everything in a
 * `PlannedApply`. That record passes first through `ConfirmApply`, which may end the command, and
 * then through `ExecuteApply`. One shared `AbortPlan` backs the document, the manifest and the
 * read-back, so it has to live until the run is over.
 */
#include "cli/commands/rollout.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "apply/planner.hpp"
#include "apply/preview.hpp"
#include "apply/rollout_abort.hpp"
#include "base/format.hpp"
#include "cli/dialogue/secret_output.hpp"
#include "cli/render/help_formatter.hpp"
#include "cli/render/plan_json.hpp"

namespace ulvane::cli {
namespace {

// The planned run keeps a pointer to this record, which works because it lives as long as the
// program.
const PlanDialogue kAbortDialogue = {
    .heading = "Rollout Abort Plan",
    .nothingToDo = "✅ Nothing to take back.",
    .prompt = "Do you want to proceed? (yes/no): ",
    .cancelled = "Rollout abort cancelled.",
    .starting = "↩️  Starting the rollout abort...",
};

// `OnNew` holds positions in the abort document's `InfraTemplate`, not names, so they must be
// looked up in that same document.
std::string cloudletNames(const apply::AbortPlan& abort) {
  std::vector<std::string> names;
  for (std::size_t i : abort.OnNew) names.push_back(abort.Document.Spec.InfraTemplate[i].CloudletName);
  return fmt::format("{}", fmt::join(names, ", "));
}

// What the abort will do, read off its steps, for the plan's warnings block.
std::string abortWarning(const apply::AbortPlan& abort, const apply::ExecutionPreview& preview,
                         const apply::StrategyConfig& strategy) {
  // Counted from the finished steps, so the warning matches what will run. Three instance creates,
  // three deletes of an old instance and one delete of the old app give creates = 3, retired = 3
  // and app = true.
  std::size_t creates = 0;
  std::size_t retired = 0;
  bool app = false;
  for (const apply::ExecutionStep& s : preview.Steps) {
    if (s.Type == apply::ActionType::Create && s.InstanceIndex) ++creates;
    // A delete that carries an old version is either an instance being retired or, with no old
    // instance set, the app itself.
    if (s.Type == apply::ActionType::Delete && s.OldVersion) (s.OldInstance ? ++retired : app = true);
  }
  // Each health wait that has targets closes one batch. Three such waits add ", in 3 batches" to
  // the text; a single one adds nothing.
  const auto batches = std::ranges::count_if(preview.Plan, [](const apply::Step& s) {
    return s.Kind == apply::StepKind::WaitHealthy && !s.Targets.empty();
  });
  // Mind the direction: `OldVersion` is the one being started again, and `NewVersion`, the file's,
  // is the one retired.
  return fmt::format(
      "Rollout abort: version {} starts beside {} on {} cloudlet(s) and must be Ready there (health check up "
      "to {}) "
      "before {} instance(s) of {}{} are retired{}; a failure while starting or waiting removes what this "
      "run "
      "started",
      abort.OldVersion, abort.NewVersion, creates, FormatDuration(strategy.HealthCheckTimeout), retired,
      abort.NewVersion,
      app ? std::string(" and its app")
          : std::string(" (its app stays: instances of it remain on other cloudlets)"),
      batches > 1 ? fmt::format(", in {} batches", batches) : std::string());
}

// Returns the exit status. Nothing on the platform is changed before `ExecuteApply`; each earlier
// return leaves the rollout as it was.
int runAbort(const CLI::App* command, const RolloutOptions& values, const CommandContext& ctx,
             RunRecorder& rec, InterruptGuard& interrupts) {
  const Context& run = interrupts.Ctx();
  auto start = StartDeclarative(command, values, ctx, rec, interrupts);
  // The error here is already an exit status, so it is returned as it is, unlike the later errors,
  // which go through `rec.Fail`.
  if (!start) return start.error();
  const config::UlvaneConfig& file = start->loaded.config;
  // Worked out before the platform is read, so strategy options that are refused end the command
  // without planning.
  auto settings = StrategySettings(values);
  if (!settings) return rec.Fail(ctx, settings.error());

  ctx.out << "🔍 Reading the rollout from the platform and generating the abort plan...\n" << std::flush;
  auto planned =
      apply::PlanAbort(run, *start->client, file, apply::DefaultPlanOptions().Timeout, start->progress);
  if (!planned) return rec.Fail(ctx, Wrap(planned.error(), "failed to plan the rollout abort"));
  // Interrupted while reading: nothing has changed, and nothing will.
  if (auto err = run.Err()) return rec.Fail(ctx, Wrap(*err, "failed to plan the rollout abort"));
  // The engine's plan and the document it runs refer to this for the whole run.
  const auto abort = std::make_shared<const apply::AbortPlan>(std::move(*planned));
  // The plan can carry a manifest that differs from the file's. Its secrets must join the
  // recorder's set before the plan is recorded and shown below.
  if (start->loaded.manifestContent != abort->Manifest) AddManifestSecrets(*rec.Secrets(), abort->Manifest);

  PlannedApply out;
  out.strategy = std::move(*settings);
  out.strategy.Activities = start->progress;
  out.profile = start->v1 ? apply::EngineProfile::V1() : apply::EngineProfile::V2();
  // The steps are built from the abort's own plan and document, not from the file as loaded. The
  // strategy must be complete by now, since it shapes the plan.
  apply::FinalPlan final =
      apply::FinishPlan(abort->Plan, abort->Document, out.profile, out.strategy, values.file);
  out.plan = std::move(final.Plan);
  out.preview = std::move(final.Preview);
  // The strategy's own warning speaks of an old version it retires: here that is the file's.
  out.warnings = {abortWarning(*abort, out.preview, out.strategy)};
  // These are plain pointers into `*abort`; they stay valid because `abort` is held here until
  // `ExecuteApply` has returned.
  out.document = &abort->Document;
  out.manifest = &abort->Manifest;
  out.dialogue = &kAbortDialogue;
  const std::size_t targets = file.Spec.InfraTemplate.size();
  // Only the cloudlets in `OnNew` go back, out of all those the file lists: with five in the file
  // and two on its version, this reads "on 2 of 5 cloudlet(s)".
  out.heading = fmt::format("Back from version {} to {} on {} of {} cloudlet(s) ({}); {} stay on {}\n\n",
                            abort->NewVersion, abort->OldVersion, abort->OnNew.size(), targets,
                            cloudletNames(*abort), abort->Staying, abort->OldVersion);
  out.failed = "rollout abort failed";
  out.doneLine = fmt::format("Rollout of version {} aborted: {} of {} cloudlet(s) back on {}",
                             abort->NewVersion, abort->OnNew.size(), targets, abort->OldVersion);
  std::shared_ptr<sdk::PlatformClient> client = start->client;
  // Holds its own shares of the plan and the client, so it does not depend on this function's
  // variables. An empty list of differences means success; otherwise they are joined into one
  // error. Its `ctx` is the run's context passed in by the caller, not the command context
  // outside.
  out.readBack = [abort, client](const Context& ctx) -> Result<void> {
    auto differences = apply::ReadAbortDifferences(ctx, *client, *abort, apply::DefaultPlanOptions().Timeout);
    if (!differences) return Fail(Wrap(differences.error(), "failed to read the rollout back after the run"));
    if (differences->empty()) return Ok();
    return Fail(Errorf("the platform does not show the abort done: {}", fmt::join(*differences, "; ")));
  };
  // Recorded before the confirmation, so the record has the plan even when the command ends there.
  rec.Planned(ApplyPlanDocument(*out.plan, out.preview), out.warnings);
  // Standard output is flushed first so that, on a shared terminal, this line appears after what
  // was already printed. An empty plan gets no strategy line.
  if (out.plan->TotalActions > 0) {
    ctx.out.flush();
    ctx.err << fmt::format("Strategy: {} (version {} starts beside {} before {} is retired)\n",
                           abort->Document.Spec.GetDeploymentStrategy(), abort->OldVersion, abort->NewVersion,
                           abort->NewVersion)
            << std::flush;
  }
  // A value here is the exit status of a command that ends now; no value means go on and execute.
  if (auto ended = ConfirmApply(out, values, ctx, rec, interrupts)) return *ended;
  return ExecuteApply(out, values, ctx, rec, run, *start);
}

}  // namespace

void SetupRolloutCommands(CLI::App& root, CommandRegistry& registry, RolloutOptions& values) {
  CLI::App* group = root.add_subcommand("rollout", "Manage a rollout in waves");
  SetLongHelp(group,
              "Act on a rollout of a deployment file's waves (spec.rollout) as the platform holds it:\n"
              "which cloudlets run the file's version is read from the platform, nothing is kept on disk.");
  group->fallthrough();
  CLI::App* cmd = group->add_subcommand(
      "abort", "Take a rollout back: the cloudlets on the file's version return to the fleet's version");
  SetLongHelp(cmd,
              "Take a paused or stopped rollout back. The cloudlets of the file that already run its\n"
              "appVersion get the version the rest of its cloudlets run again: it is started beside the\n"
              "file's version, waited for until Ready, and then the file's version is retired there; at\n"
              "the end the file's app is retired. It fails, changing nothing, when no cloudlet runs the\n"
              "file's version, when no other version runs on the others, or when they run more than one.\n"
              "A failure before anything is retired removes what the run started.");
  cmd->fallthrough();
  CLI::Option* file =
      AddTextOption(*cmd, "-f,--file", values.file, "configuration file path (required)")->type_name("FILE");
  CLI::Option* dryRun = cmd->add_flag("--dry-run", values.dryRun, "preview changes without applying them");
  cmd->add_flag("--auto-approve", values.autoApprove, "automatically approve the abort plan");
  AddRunOptions(*cmd, values, dryRun, "stop and roll back once DURATION has passed (e.g. 20m)");
  AddTextOption(*cmd, "--health-timeout", values.healthTimeout,
                "how long each restarted instance may take to become Ready (default 5m0s)")
      ->type_name("DURATION");
  // The parser refuses values outside 1 to 5, so 0 or 6 never reaches the planning. The "1" here
  // is only the default shown in the help.
  cmd->add_option("--batch", values.batch, "a rolling file: cloudlets taken back at once (1 to 5)")
      ->type_name("N")
      ->check(CLI::Range(1, 5))
      ->default_str("1");
  cmd->add_flag("--no-verify", values.noVerify,
                "do not read the platform back after the run to check that the abort is done");
  // The file option is passed as required, and the command itself is captured so that its usage
  // text can be printed when the file name is empty.
  registry.Register(
      cmd, [cmd, &values](const CommandContext& ctx) { return RunRolloutAbort(cmd, values, ctx); }, {file});
}

int RunRolloutAbort(const CLI::App* command, const RolloutOptions& values, const CommandContext& ctx) {
  // `runAbort` must write through `dialogue`, the context handed in by the wrapper, and not
  // through the outer `ctx`, or its output would bypass the wrapper's choice of streams.
  return RunDeclarative("rollout abort", values, ctx,
                        [&](const CommandContext& dialogue, RunRecorder& rec, InterruptGuard& interrupts) {
                          return runAbort(command, values, dialogue, rec, interrupts);
                        });
}

}  // namespace ulvane::cli
