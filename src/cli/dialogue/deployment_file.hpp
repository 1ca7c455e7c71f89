#pragma once
// What `apply` and `delete` share: their options, loading the deployment file with its console
// lines, the way their failures are reported, and the dialogue around the plan.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/error.hpp"
#include "cli/core/command.hpp"
#include "cli/dialogue/interrupt.hpp"
#include "cli/dialogue/run_events.hpp"
#include "cli/dialogue/run_recorder.hpp"
#include "cli/render/output_format.hpp"
#include "cli/render/progress.hpp"
#include "config/parser.hpp"
#include "sdk/client/platform_client.hpp"

namespace ulvane::cli {

// The options of a declarative command.
struct DeclarativeOptions {
  std::string file;
  bool dryRun = false;
  bool autoApprove = false;
  OutputFormat output = OutputFormat::Text;
  bool detailedExitCode = false;  // with --dry-run: 0 nothing to do, 2 changes, 1 failure
  bool strict = false;            // a deployment file with keys nothing reads is refused
  ProgressMode progress = ProgressMode::Auto;
  bool diff = false;  // apply: a unified diff of what the plan updates, on standard error
  // The run stops as on a first interrupt once this much has passed (--timeout), and fails with
  // "deadline of DURATION passed".
  std::optional<Duration> timeout = std::nullopt;
  // apply only: the health check's limit as written (empty: the strategy's 5m0s), the recreate
  // strategy's health waits, and how many cloudlets a rolling update changes at once.
  std::string healthTimeout;
  bool wait = false;
  int batch = 1;
  // apply only: skip reading the platform back and comparing it with the file after the run.
  bool noVerify = false;
  // apply only: with --dry-run, where to save the plan (--save-plan); the saved plan to carry out
  // (--plan). Empty: neither.
  std::string savePlan;
  std::string planFile;
  // delete only: remove this version of the file's app instead of the file's own.
  std::string appVersion;
  // --events FILE and --summary-file FILE (run_events.hpp); empty: none.
  std::string events;
  std::string summaryFile;
};

// Adds --strict (DeclarativeOptions::strict).
CLI::Option* AddStrictOption(CLI::App& command, bool& value);
// Adds --timeout DURATION ("20m", "1h30m", "90s"; more than zero).
CLI::Option* AddTimeoutOption(CLI::App& command, std::optional<Duration>& value, std::string_view what);
// Adds what every declarative run has, in the order its help lists them: --output, --strict,
// --events and --summary-file, --progress, --timeout (`timeoutHelp`) and --detailed-exitcode (which
// needs `dryRun`).
void AddRunOptions(CLI::App& command, DeclarativeOptions& values, CLI::Option* dryRun,
                   std::string_view timeoutHelp);

// `path` made absolute against the working directory and cleaned; "failed to resolve config file
// path: %w" when the working directory cannot be read.
Result<std::string> AbsoluteConfigPath(const std::string& path);

// Resolves `path`, checks that it exists ("configuration file not found: %s" with the absolute
// path, before anything is printed), prints "📄 Loading configuration from: PATH", loads and
// validates the file ("failed to parse configuration: %w"), validates the document once more
// ("configuration validation failed: %w") and prints "✅ Configuration loaded successfully: NAME".
// Keys the document has but no record knows are named on `err`, with their place and the known
// key they are closest to, also when loading then fails; with `strict` they then fail the load:
// "the deployment file has keys that nothing reads (--strict): PATH, ...".
Result<config::LoadedConfig> LoadDeploymentFile(const std::string& path, std::ostream& out, std::ostream& err,
                                                bool strict = false);

// The dialogue of a declarative command: `command` ("apply" or "delete") names its run record,
// `body` does the work with the dialogue's context, the record and the signal guard. Returns the
// exit status: a failure after a stop is the stop's (130 for a signal, 141 for a closed standard
// output, 1 for the deadline, whose error the failure then reports); a run whose last step
// completed it stands.
using DeclarativeBody = std::function<int(const CommandContext&, RunRecorder&, InterruptGuard&)>;
int RunDeclarative(std::string command, const DeclarativeOptions& values, const CommandContext& ctx,
                   const DeclarativeBody& body);

// What planning starts from: the loaded document and the client of the settings' API version.
struct DeclarativeStart {
  config::LoadedConfig loaded;
  // Shows what is in flight on standard error; the client's debug trace and retry announcements
  // go through it. Declared before the client, which refers to it.
  std::shared_ptr<ProgressDisplay> progress;
  std::shared_ptr<sdk::PlatformClient> client;
  bool v1 = false;
  // Interrupt notices go through the display, and an exit at once names what it has in flight.
  // Declared after the display, so it ends first.
  std::optional<InterruptGuard::Registration> notices;

  // --events: the run's event stream, or none.
  std::shared_ptr<RunEvents> events;
  // The run's secrets, which the executor logger masks.
  std::shared_ptr<const config::SecretMask> secrets = std::make_shared<config::SecretMask>();

  // The executor logger, written through the display when it is live.
  LoggerPtr ExecutorLogger() const;
  // The client the engines carry out the plan with: the client, its changes told as events.
  std::shared_ptr<sdk::ApplyClient> ApplyEngineClient() const;
  std::shared_ptr<sdk::DeletionClient> DeletionEngineClient() const;
};

// Checks that --file is given ("Error: configuration file is required" and `command`'s usage),
// loads the file, then builds the client (after the loading lines, so a bad base URL is
// reported below them). On failure the run record has it, and the exit status is returned.
std::expected<DeclarativeStart, int> StartDeclarative(const CLI::App* command,
                                                      const DeclarativeOptions& values,
                                                      const CommandContext& ctx, RunRecorder& rec,
                                                      InterruptGuard& interrupts);

// Of the activities in flight, those that change the platform (not the queries, backups and
// pauses): what may still complete there after an exit at once.
std::vector<std::string> PlatformChanges(const std::vector<std::string>& activities);

// The texts that tell the dialogue around a deployment plan from the one around a deletion plan.
struct PlanDialogue {
  std::string_view heading;      // of the plan block
  std::string_view nothingToDo;  // the line for an empty plan
  std::string_view prompt;       // the confirmation question
  std::string_view cancelled;    // the line after any answer but yes
  std::string_view starting;     // the line before the engine runs
};

// A plan as the dialogue shows it; `scale` is the line with its size and estimate. A plan with a
// `refusal` cannot be carried out: a run that would execute it fails with it before asking.
struct PlanShown {
  std::string_view summary;
  const std::vector<std::string>& warnings;
  int totalActions;
  std::string scale;
  std::optional<Error> refusal = std::nullopt;
  // --output table: the plan's table of targets, shown below the plan block; empty: none.
  std::string targets = {};
};

// Shows the plan block and ends the command for a dry run, an empty plan or an answer but yes
// (exit status 0, recorded), or for a refused plan or when `run` has ended meanwhile (recorded
// failure). Otherwise
// prints the scale line, asks unless `autoApprove` (a signal at the prompt exits at once) and
// prints the starting line; none is returned and the engine is to run.
std::optional<int> ConfirmPlan(const PlanDialogue& texts, const PlanShown& plan,
                               const DeclarativeOptions& values, const CommandContext& ctx, RunRecorder& rec,
                               InterruptGuard& interrupts);

}  // namespace ulvane::cli
