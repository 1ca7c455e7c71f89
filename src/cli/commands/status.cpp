#include "cli/commands/status.hpp"

#include <charconv>
#include <cmath>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/context.hpp"
#include "cli/dialogue/deployment_file.hpp"
#include "cli/render/help_formatter.hpp"
#include "cli/render/plan_diff.hpp"
#include "cli/setup/client_factory.hpp"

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

// One report: read, show, and the exit status it gives.
int reportOnce(const StatusOptions& values, const CommandContext& ctx, sdk::ApplyClient& client,
               const config::LoadedConfig& loaded, const StatusHooks& hooks) {
  const config::UlvaneConfig& document = loaded.config;
  auto report = status::ReadStatus(Context::Background(), client, document);
  if (!report) return failed(values, ctx, report.error().Message());

  if (values.output == OutputFormat::JSON) {
    WriteStatusDocument(ctx.out, MakeStatusDocument(values.file, &*report));
  } else {
    const TableStyle style = TerminalOf(ctx.out);
    std::ostringstream text;
    // A terminal shows the latest report alone; elsewhere each follows the last.
    if (values.watch && style.width > 0) text << "\033[H\033[2J";
    WriteStatusText(text, *report, values.file, style, hooks.now());
    if (values.watch && style.width == 0) text << '\n';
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
  if (!values.detailedExitCode) return 0;
  return report->InSync() ? 0 : 2;
}

}  // namespace

Result<Duration> ParseWatchInterval(std::string_view text) {
  if (text.empty()) return kDefaultWatchInterval;
  std::size_t digits = 0;
  while (digits < text.size() && ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.'))
    ++digits;
  const std::string_view number = text.substr(0, digits);
  const std::string_view unit = text.substr(digits);
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size())
    return Fail(
        Errorf("invalid interval \"{}\": want seconds or a number with ms, s or m, e.g. 5 or 500ms", text));
  double ms = value * 1e3;
  if (unit == "ms") {
    ms = value;
  } else if (unit == "m") {
    ms = value * 60e3;
  } else if (!unit.empty() && unit != "s") {
    return Fail(Errorf("invalid interval \"{}\": the unit must be ms, s or m", text));
  }
  if (!std::isfinite(ms) || ms < 100 || ms > 86400e3)
    return Fail(Errorf("invalid interval \"{}\": it must be between 100ms and a day", text));
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(ms));
}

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
                                       "report again every INTERVAL (default 2s) until interrupted")
                           ->expected(0, 1)
                           ->type_name("[INTERVAL]")
                           ->check(interval)
                           ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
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
  auto client = NewSDKClient(notes);
  if (!client) return failed(values, ctx, BaseURLError(ctx.settings), false);

  if (!values.watch) return reportOnce(values, ctx, *client, *loaded, hooks);

  auto interval = ParseWatchInterval(values.watchInterval);
  if (!interval) return failed(values, ctx, interval.error().Message());
  const auto wait = hooks.wait ? hooks.wait : [](Duration d) {
    std::this_thread::sleep_for(d);
    return true;
  };
  int status = 0;
  do {
    status = reportOnce(values, ctx, *client, *loaded, hooks);
  } while (wait(*interval));
  return status;
}

}  // namespace ulvane::cli
