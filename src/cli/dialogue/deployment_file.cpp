/*
 * Carries a declarative command through everything around its engine: options, loading the file,
 * building the client, the dialogue about the plan and the closing of the run record.
 * RunDeclarative creates the recorder and the interrupt guard, opens the optional outputs and
 * calls the command's body with them. StartDeclarative prepares what planning needs and
 * ConfirmPlan decides whether the plan is carried out; each gives back an exit status when the run
 * ends there. The recorder ties them together: it is told of failures and early stops, and its
 * secrets are masked in the streams, events and summary.
 */
#include "cli/dialogue/deployment_file.hpp"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/format.hpp"
#include "cli/core/hints.hpp"
#include "cli/dialogue/run_events.hpp"
#include "cli/dialogue/run_recorder.hpp"
#include "cli/dialogue/secret_output.hpp"
#include "cli/render/console.hpp"
#include "cli/render/help_formatter.hpp"
#include "cli/setup/client_factory.hpp"
#include "cli/setup/ignored_input.hpp"
#include "config/files.hpp"
#include "config/paths.hpp"

namespace ulvane::cli {

// An absolute path is cleaned without asking for the working directory, so an unreadable one
// matters to relative paths only.
Result<std::string> AbsoluteConfigPath(const std::string& path) {
  if (config::IsAbsPath(path)) return config::CleanPath(path);
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Fail(Wrap(Error("getwd: " + ec.message()), "failed to resolve config file path"));
  return config::JoinPath(cwd.string(), path);
}

CLI::Option* AddStrictOption(CLI::App& command, bool& value) {
  return command.add_flag("--strict", value, "refuse a deployment file with keys that nothing reads");
}

// `dryRun` must already have been added to the command, since the detailed exit code option is
// given it.
void AddRunOptions(CLI::App& command, DeclarativeOptions& values, CLI::Option* dryRun,
                   std::string_view timeoutHelp) {
  // table: the plan as a table of targets as well.
  AddListOutputOption(command, values.output);
  AddStrictOption(command, values.strict);
  AddRunRecordOptions(command, values.events, values.summaryFile);
  AddProgressOption(command, values.progress);
  AddTimeoutOption(command, values.timeout, timeoutHelp);
  AddDetailedExitCodeOption(command, values.detailedExitCode, dryRun);
}

// The text is parsed while the command line is read, so a bad duration is refused before a run
// begins. `value` stays empty without the option, which means no limit, and must outlive the
// parsing. When the option is repeated the last one counts: `--timeout 5m --timeout 20m` gives 20
// minutes.
CLI::Option* AddTimeoutOption(CLI::App& command, std::optional<Duration>& value, std::string_view what) {
  return command
      .add_option_function<std::string>(
          "--timeout",
          [&value](const std::string& text) {
            auto d = ParseDuration(text);
            // Zero is refused like unreadable text, so "0s" is an error and not a way to ask for
            // no limit.
            if (!d || *d <= Duration::zero())
              throw CLI::ValidationError(
                  "--timeout", fmt::format("invalid duration \"{}\": want e.g. 90s, 20m or 1h30m", text));
            value = *d;
          },
          std::string(what))
      ->type_name("DURATION")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

Result<config::LoadedConfig> LoadDeploymentFile(const std::string& path, std::ostream& out, std::ostream& err,
                                                bool strict) {
  auto absolute = AbsoluteConfigPath(path);
  if (!absolute) return Fail(absolute.error());
  if (config::PathIsMissing(*absolute)) return Fail(Errorf("configuration file not found: {}", *absolute));

  out << fmt::format("📄 Loading configuration from: {}\n", *absolute);
  const config::ConfigParser parser;
  std::vector<config::IgnoredKey> ignored;
  auto loaded = parser.ParseFile(*absolute, &ignored);
  // Handled before `loaded` is checked, because the parser may have noted unknown keys and still
  // failed. Flushing `out` first keeps the loading line above the warnings.
  if (!ignored.empty()) {
    out.flush();
    for (const config::IgnoredKey& key : ignored) err << UnknownKeyWarning(*absolute, key) << "\n";
    err.flush();
  }
  if (!loaded) return Fail(Wrap(loaded.error(), "failed to parse configuration"));
  // Comes after the parse error and before validation: a file that does not parse reports that,
  // and one with unknown keys is refused without being validated. Ignored paths "a.b" and "c" end
  // the message with "a.b, c".
  if (strict && !ignored.empty()) {
    std::vector<std::string> paths;
    for (const config::IgnoredKey& key : ignored) paths.push_back(key.path);
    return Fail(
        Errorf("the deployment file has keys that nothing reads (--strict): {}", fmt::join(paths, ", ")));
  }
  if (auto valid = parser.Validate(&loaded->config); !valid)
    return Fail(Wrap(valid.error(), "configuration validation failed"));
  out << fmt::format("✅ Configuration loaded successfully: {}\n", loaded->config.Metadata.Name);
  return loaded;
}

int RunDeclarative(std::string command, const DeclarativeOptions& values, const CommandContext& ctx,
                   const DeclarativeBody& body) {
  RunRecorder rec(std::move(command), values.dryRun, values.output, values.detailedExitCode);
  // The line end after an interrupted prompt goes where the prompt went.
  InterruptGuard interrupts(
      {.outFd = values.output == OutputFormat::JSON ? 2 : 1, .timeout = values.timeout});
  // Lets the recorder report the deadline as the error of a run it stopped; other causes yield
  // none. The callback refers to `interrupts`, which is destroyed before `rec`, so it may be
  // called only while this function runs.
  rec.StoppedBy([&interrupts]() -> std::optional<Error> {
    if (interrupts.Cause() != StopCause::Deadline) return std::nullopt;
    return Error(DeadlineMessage(*interrupts.Timeout()));
  });
  // The event stream and the summary file are opened before anything runs, so that a path that
  // cannot be written fails the command before it changes anything.
  const auto began = std::chrono::steady_clock::now();
  if (!values.events.empty()) {
    auto events = RunEvents::Open(values.events);
    if (!events) return rec.Finish(ctx, rec.Fail(ctx, events.error()));
    (*events)->MaskWith(rec.Secrets());
    // Attached only after the mask is set, so the recorder sends no event through an unmasked
    // stream.
    rec.Attach(*events);
  }
  // Only probes the path; the summary itself is appended after the run.
  if (!values.summaryFile.empty()) {
    if (auto writable = SummaryFileWritable(values.summaryFile); !writable)
      return rec.Finish(ctx, rec.Fail(ctx, writable.error()));
  }
  // Error texts and the document may quote what the platform answered, the manifest included.
  MaskedStream out(ctx.out, rec.Secrets());
  MaskedStream err(ctx.err, rec.Secrets());
  const int status = body(rec.Dialogue(ctx), rec, interrupts);
  const int finished = rec.Finish(ctx, status);
  // The body's own status decides, not the finished one: a dry run that found changes has status 0
  // but may finish with 2 under --detailed-exitcode, and that 2 must not be taken for a failure.
  // Only a failed body has its status replaced by that of the stop.
  const int exitStatus = status != 0 ? interrupts.StoppedStatus(finished) : finished;
  // Counted from before the event file was opened, so time spent waiting at the prompt is
  // included.
  const Duration took = std::chrono::steady_clock::now() - began;
  // Told after Finish, when the record is complete and the exit status is settled.
  if (rec.Events()) rec.Events()->Ended(rec.Document(), exitStatus, took);
  if (!values.summaryFile.empty()) {
    // A summary that cannot be appended is only a warning, since the run is over and its exit
    // status must still tell how it went.
    if (auto appended = AppendRunSummary(values.summaryFile, rec.Document(), exitStatus, took, values.file,
                                         rec.Secrets().get());
        !appended)
      ctx.err << "Warning: " << appended.error().Message() << "\n" << std::flush;
  }
  return exitStatus;
}

std::expected<DeclarativeStart, int> StartDeclarative(const CLI::App* command,
                                                      const DeclarativeOptions& values,
                                                      const CommandContext& ctx, RunRecorder& rec,
                                                      InterruptGuard& interrupts) {
  if (values.file.empty()) {
    ctx.err << "Error: configuration file is required\n" << HelpFor(command);
    rec.Failed("configuration file is required");
    return std::unexpected(1);
  }
  // Standard input cannot hold both the password and the answer to the prompt.
  if (ctx.globals.passwordStdin && !values.autoApprove && !values.dryRun) {
    return std::unexpected(rec.Fail(ctx, Error("--password-stdin takes standard input, which the "
                                               "confirmation prompt needs: add --auto-approve")));
  }
  auto loaded = LoadDeploymentFile(values.file, ctx.out, ctx.err, values.strict);
  if (!loaded) return std::unexpected(rec.Fail(ctx, loaded.error()));
  // Added before the display, the logger and the client are built, so the manifest's secrets are
  // known to the mask when those begin to write.
  AddManifestSecrets(*rec.Secrets(), loaded->manifestContent);
  const bool v1 = PickAPIVersion(ctx.settings, ctx.err) == "v1";
  ProgressSettings shown;
  shown.style = ResolveProgressStyle(values.progress, STDERR_FILENO);
  shown.out = MaskedSink(rec.Secrets(), StderrSink());
  shown.heartbeatLog = NewExecutorLogger(MaskedSink(rec.Secrets(), StderrSink()));
  auto progress = std::make_shared<ProgressDisplay>(std::move(shown));
  if (rec.Events()) progress->Listen(rec.Events());
  // The client gets a bare pointer to the display, so the display must outlive it; `start` keeps
  // both, and its member order ensures this.
  auto client = v1 ? NewSDKClientV1(ctx, progress.get()) : NewSDKClientV2(ctx, progress.get());
  if (!client) {
    rec.Failed(ClientSetupError(ctx.settings));
    return std::unexpected(1);
  }
  // The values follow the member order of DeclarativeStart. `notices` starts empty and is filled
  // below, and the local `progress` has been moved from, hence the use of `start.progress`
  // afterwards.
  DeclarativeStart start{std::move(*loaded), std::move(progress), std::move(client), v1,
                         std::nullopt,       rec.Events(),        rec.Secrets()};
  ProgressDisplay* display = start.progress.get();
  // The callbacks hold a plain pointer to the display. Returning `start` moves only the shared
  // pointer, not the display, so that pointer stays valid.
  start.notices.emplace(interrupts.ShowThrough([display](std::string_view line) { display->Line(line); },
                                               [display] { return PlatformChanges(display->InFlight()); }));
  return start;
}

// Filters by the first words of each activity: "querying apps" is dropped while "creating app" is
// kept. Whatever matches none of the prefixes counts as a change, so a new kind of read-only
// activity needs its prefix added here.
std::vector<std::string> PlatformChanges(const std::vector<std::string>& activities) {
  std::vector<std::string> changes;
  for (const std::string& what : activities) {
    if (what.starts_with("querying ") || what.starts_with("waiting ") || what.starts_with("backing up "))
      continue;
    changes.push_back(what);
  }
  return changes;
}

// A live display must do the writing itself, or log lines would run into what it is drawing;
// otherwise the logger writes masked lines to standard error. With an event stream, the logger is
// wrapped so that the stream sees the lines too.
LoggerPtr DeclarativeStart::ExecutorLogger() const {
  LoggerPtr logger = progress && progress->Live() ? NewExecutorLogger(progress->Sink())
                                                  : NewExecutorLogger(MaskedSink(secrets, StderrSink()));
  return events ? events->Watch(std::move(logger)) : logger;
}

// Without an event stream this is the same client under its narrower interface, sharing ownership.
std::shared_ptr<sdk::ApplyClient> DeclarativeStart::ApplyEngineClient() const {
  return events ? events->Apply(client) : std::shared_ptr<sdk::ApplyClient>(client);
}

std::shared_ptr<sdk::DeletionClient> DeclarativeStart::DeletionEngineClient() const {
  return events ? events->Deletion(client) : std::shared_ptr<sdk::DeletionClient>(client);
}

std::optional<int> ConfirmPlan(const PlanDialogue& texts, const PlanShown& plan,
                               const DeclarativeOptions& values, const CommandContext& ctx, RunRecorder& rec,
                               InterruptGuard& interrupts) {
  PrintPlanBlock(ctx.out, texts.heading, plan.summary, plan.warnings);
  if (!plan.targets.empty()) ctx.out << "\n" << plan.targets;
  // Taken before the empty-plan check, so a dry run without actions is still recorded as
  // "dry_run".
  if (values.dryRun) {
    ctx.out << "\n🔍 Dry-run complete. No changes were made.\n";
    rec.Stopped("dry_run");
    return 0;
  }
  if (plan.totalActions == 0) {
    ctx.out << "\n" << texts.nothingToDo << "\n";
    rec.Stopped("no_changes");
    return 0;
  }
  // Checked after the two exits above: a refused plan can still be previewed, and it fails only
  // where it would be carried out.
  if (plan.refusal) return rec.Fail(ctx, *plan.refusal);
  ctx.out << "\n" << plan.scale << "\n";
  if (!values.autoApprove) {
    // Nothing has changed yet: a signal at the prompt ends the command at once.
    auto atOnce = interrupts.ExitOnInterrupt();
    // A refusal and missing input both cancel with status 0; missing input also gets a note on
    // standard error. The flush keeps the cancelled line above that note.
    if (const Answer answer = Confirm(ctx.in, ctx.out, texts.prompt); answer != Answer::Yes) {
      ctx.out << texts.cancelled << "\n" << std::flush;
      // A pipeline that forgot --auto-approve would otherwise pass without a word.
      // Only the process's own standard input can be a terminal.
      if (answer == Answer::NoInput)
        NoteUnansweredPrompt(ctx.err, &ctx.in == &std::cin && isatty(STDIN_FILENO) == 1);
      rec.Stopped("cancelled");
      return 0;
    }
  }
  // Catches a stop or deadline that came since planning, the last chance before the engine runs.
  if (auto err = interrupts.Ctx().Err()) return rec.Fail(ctx, *err);
  // The engine's progress goes straight to standard error: what stands before it must be out.
  ctx.out << "\n" << texts.starting << "\n" << std::flush;
  return std::nullopt;
}

}  // namespace ulvane::cli
