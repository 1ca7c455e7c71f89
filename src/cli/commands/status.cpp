#include "cli/commands/status.hpp"

#include <charconv>
#include <cmath>
#include <sstream>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/context.hpp"
#include "base/format.hpp"
#include "cli/commands/apply.hpp"
#include "cli/commands/status_wait.hpp"
#include "cli/dialogue/deployment_file.hpp"
#include "cli/dialogue/interrupt.hpp"
#include "cli/render/help_formatter.hpp"
#include "cli/render/plan_diff.hpp"
#include "cli/setup/client_factory.hpp"
#include "sdk/http/auth.hpp"

namespace ulvane::cli {
namespace {

// Ends the command with `message` as its error: "Error: MESSAGE" on standard error and, in JSON
// mode, the document that carries it.
int failed(const StatusOptions& values, const CommandContext& ctx, const std::string& message,
           bool report = true) {
  if (report) ReportCommandError(ctx, Error(message));
  if (values.output == OutputFormat::JSON)
    WriteStatusDocument(ctx.out, MakeStatusDocument(values.file, nullptr, message));
  return 1;
}

}  // namespace

int ShowStatusReport(const StatusOptions& values, const CommandContext& ctx,
                     const config::LoadedConfig& loaded, const status::StatusReport* report,
                     const StatusHooks& hooks, const std::optional<Error>& notReady) {
  const config::UlvaneConfig& document = loaded.config;
  if (values.output == OutputFormat::JSON) {
    WriteStatusDocument(ctx.out,
                        MakeStatusDocument(values.file, &*report,
                                           notReady ? std::optional(notReady->Message()) : std::nullopt));
  } else {
    const TableStyle style = TerminalOf(ctx.out);
    std::ostringstream text;
    // A terminal shows the latest report alone; elsewhere each follows the last.
    if (values.watch && style.terminal) text << "\033[H\033[2J";
    WriteStatusText(text, *report, values.file, style, hooks.now());
    if (values.watch && !style.terminal) text << '\n';
    ctx.out << text.str() << std::flush;
  }
  if (values.diff && report->plan) {
    const DiffSource source{values.file, document.Spec.GetManifestFile(), loaded.manifestContent};
    ctx.err << PlanDiff(*report->plan, source, DiffStyle{.colour = DiffColour(ctx.err)}) << std::flush;
  }
  if (const std::size_t failedReads = report->FailedReads(); failedReads > 0) {
    ReportCommandError(ctx, Errorf("{} of {} reads failed", failedReads, report->instances.size() + 1));
    return 1;
  }
  if (report->otherVersionsError) {
    ReportCommandError(ctx, Wrap(*report->otherVersionsError, "failed to read the app's other versions"));
    return 1;
  }
  if (notReady) {
    ReportCommandError(ctx, *notReady);
    return 1;
  }
  if (!values.detailedExitCode) return 0;
  // A gate passes on real readiness: an instance still starting counts as a difference.
  return report->InSync() && report->AllReady() ? 0 : 2;
}

namespace {

// The refused login among the report's failed reads, as the provider said it: it failed every
// read, and trying again would only cost the account another failed login. Also a password that
// could not be had at all ("cannot log in: ...").
std::optional<std::string> refusedLogin(const status::StatusReport& report) {
  std::vector<const std::optional<Error>*> errors{&report.otherVersionsError};
  for (const status::AppStatus* app : report.Apps()) errors.push_back(&app->readError);
  for (const status::InstanceStatus& instance : report.instances) errors.push_back(&instance.readError);
  for (const std::optional<Error>* err : errors) {
    if (!*err) continue;
    for (std::optional<Error> e = **err; e; e = e->Cause()) {
      if (e->Payload<sdk::http::LoginRefused>()) return "login refused: " + e->Message();
      if (e->Payload<sdk::http::PasswordUnavailable>()) return "cannot log in: " + e->Message();
    }
  }
  return std::nullopt;
}

// One report: read, show, and the exit status it gives. A refused login fails it with one
// line instead of a report and sets `refused`.
int reportOnce(const StatusOptions& values, const CommandContext& ctx, sdk::PlatformClient& client,
               const config::LoadedConfig& loaded, const StatusHooks& hooks, const Context& run,
               bool& refused) {
  status::StatusReadOptions reads;
  reads.lineage = &client;
  auto report = status::ReadStatus(run, client, loaded.config, reads);
  if (!report) return failed(values, ctx, report.error().Message());
  if (std::optional<std::string> login = refusedLogin(*report)) {
    refused = true;
    return failed(values, ctx, *login);
  }
  return ShowStatusReport(values, ctx, loaded, &*report, hooks);
}

// After the report: whether the saved plan would still apply, made again over fresh reads as
// `apply --plan` makes it. Returns `status`, or 1 when the plan would be refused or cannot be
// checked.
int checkSavedPlan(const StatusOptions& values, const CommandContext& ctx,
                   const std::shared_ptr<sdk::PlatformClient>& client, const config::LoadedConfig& loaded,
                   const Context& run, int status) {
  auto saved = ReadSavedPlan(values.planFile);
  if (!saved) return ReportCommandError(ctx, saved.error());
  if (auto origin = CheckSavedPlanOrigin(values.planFile, *saved, SavedPlanOrigin(ctx.settings)); !origin)
    return ReportCommandError(ctx, origin.error());
  auto now = RemakeSavedPlan(run, ctx.settings, values.file, loaded, saved->options, client);
  if (!now) return ReportCommandError(ctx, now.error());
  if (auto differences = SavedPlanDifferences(*saved, *now); !differences.empty())
    return ReportCommandError(ctx, SavedPlanRefusal(values.planFile, differences));
  // Standard output carries the table or the document alone.
  std::ostream& verdict = values.output == OutputFormat::JSON ? ctx.err : ctx.out;
  verdict << fmt::format("The saved plan {} would still apply.\n", values.planFile) << std::flush;
  return status;
}

}  // namespace

Result<Duration> ParseWatchInterval(std::string_view text) {
  if (text.empty()) return kDefaultWatchInterval;
  Duration d{};
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec == std::errc() && end == text.data() + text.size() &&
      text.find_first_not_of("0123456789.") == std::string_view::npos) {
    // A bare number counts seconds.
    if (!std::isfinite(seconds) || seconds > 86400) seconds = 86401;
    d = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
  } else {
    auto parsed = ParseDuration(text);
    if (!parsed)
      return Fail(Errorf(
          "invalid interval \"{}\": want seconds or a number with ms, s, m or h, e.g. 5, 500ms or 1h", text));
    d = *parsed;
  }
  if (d < std::chrono::milliseconds(100) || d > std::chrono::hours(24))
    return Fail(Errorf("invalid interval \"{}\": it must be between 100ms and a day", text));
  return d;
}

namespace {

// The pause between two reports of a watch; false when standard output's reader went away
// meanwhile (a pipe or socket reports it at once, without a write).
bool pauseWatchingStdout(Duration d) {
  const Clock::time_point until = Clock::now() + d;
  for (;;) {
    if (ReaderGone(STDOUT_FILENO)) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return true;
    pollfd p{STDOUT_FILENO, 0, 0};
    // A terminal or a file never reports an error here: the poll is then just the pause.
    poll(&p, 1, static_cast<int>(std::min<decltype(left)>(left, 1 << 30)));
  }
}

}  // namespace

void SetupStatusCommand(CLI::App& root, CommandRegistry& registry, StatusOptions& values) {
  CLI::App* cmd = root.add_subcommand("status", "Show how a deployment stands on the platform");
  SetLongHelp(cmd,
              "Show the application and the instances of a configuration file as the platform\n"
              "holds them: one row per cloudlet with its state, flavor, ingress URL and age, and\n"
              "whether each matches the file (in sync exactly when apply would change nothing).");
  cmd->fallthrough();
  CLI::Option* file = AddTextOption(*cmd, "-f,--file", values.file, "configuration file path (required)");
  AddOutputOption(*cmd, values.output);
  cmd->add_flag("--detailed-exitcode", values.detailedExitCode,
                "exit status 0: in sync, 2: differences or missing resources, 1: failure");
  cmd->add_flag("--diff", values.diff,
                "also show on standard error a unified diff of what differs: the platform's manifest against "
                "the file's, and the other changed fields");
  CLI::Validator interval(
      [](std::string& text) -> std::string {
        auto parsed = ParseWatchInterval(text);
        return parsed ? std::string() : parsed.error().Message();
      },
      "", "interval");
  CLI::Option* watch = cmd->add_option("-w,--watch", values.watchInterval,
                                       "report again every INTERVAL (default 2s; e.g. 500ms, 1m, 1h) until "
                                       "interrupted")
                           ->expected(0, 1)
                           ->type_name("[INTERVAL]")
                           ->check(interval)
                           ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  AddTimeoutOption(*cmd, values.timeout,
                   "fail once DURATION has passed (ends a watch; bounds --wait, default 5m0s; e.g. 20m)");
  CLI::Option* plan =
      AddTextOption(*cmd, "--plan", values.planFile,
                    "also tell whether the plan saved in PLAN (apply --save-plan) would still apply")
          ->type_name("PLAN")
          ->excludes(watch);
  cmd->add_flag("--wait", values.wait,
                "wait until every instance of the file is Ready: exit 0 then, 1 at once when one turns "
                "unhealthy or when --timeout passes")
      ->excludes(plan)
      ->excludes(watch);
  registry.Register(cmd,
                    [cmd, watch, &values](const CommandContext& ctx) {
                      values.watch = watch->count() > 0;
                      return RunStatus(cmd, values, ctx);
                    },
                    {file});
}

int RunStatus(const CLI::App* command, const StatusOptions& values, const CommandContext& ctx,
              const StatusHooks& hooks) {
  // Standard output carries the table or the document and nothing else.
  const CommandContext notes{ctx.settings, ctx.globals, ctx.err, ctx.err, ctx.in};
  if (values.file.empty()) {
    ctx.err << "Error: configuration file is required\n" << HelpFor(command);
    return failed(values, ctx, "configuration file is required", false);
  }
  auto loaded = LoadDeploymentFile(values.file, ctx.err, ctx.err);
  if (!loaded) return failed(values, ctx, loaded.error().Message());
  if (values.wait) return RunStatusWait(values, ctx, *loaded, hooks);
  auto client = NewSDKClient(notes);
  if (!client) {
    // Already said on the text side; the JSON document gets the same reason.
    std::string problem = ClientSetupError(ctx.settings);
    if (problem.starts_with("Error: ")) problem.erase(0, 7);
    return failed(values, ctx, problem, false);
  }

  const Clock::time_point started = hooks.clock();
  // The reads run under the real clock's deadline; the watch's rounds count on hooks.clock.
  const Context run =
      values.timeout ? Context::Background().WithTimeout(*values.timeout) : Context::Background();
  auto deadlinePassed = [&] { return values.timeout && hooks.clock() - started >= *values.timeout; };
  auto deadlineFailure = [&] { return failed(values, ctx, DeadlineMessage(*values.timeout)); };

  bool refused = false;
  if (!values.watch) {
    int status = reportOnce(values, ctx, *client, *loaded, hooks, run, refused);
    if (!values.planFile.empty() && status != 1)
      status = checkSavedPlan(values, ctx, client, *loaded, run, status);
    return status != 0 && deadlinePassed() ? deadlineFailure() : status;
  }

  auto interval = ParseWatchInterval(values.watchInterval);
  if (!interval) return failed(values, ctx, interval.error().Message());
  bool readerGone = false;
  std::function<bool(Duration)> wait = hooks.wait;
  if (!wait) {
    SetClosedStdoutStatus(kWatchReaderGoneStatus);
    wait = [&readerGone](Duration d) { return !(readerGone = !pauseWatchingStdout(d)); };
  }
  int status = 0;
  for (;;) {
    status = reportOnce(values, ctx, *client, *loaded, hooks, run, refused);
    // The same credentials would only be refused again.
    if (refused) return status;
    if (deadlinePassed()) return deadlineFailure();
    Duration pause = *interval;
    if (values.timeout) pause = std::min(pause, *values.timeout - (hooks.clock() - started));
    if (!wait(pause)) break;
    if (deadlinePassed()) return deadlineFailure();
  }
  return readerGone ? kWatchReaderGoneStatus : status;
}

}  // namespace ulvane::cli
