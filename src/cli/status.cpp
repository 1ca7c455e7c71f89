/*
 * Implements the status command: SetupStatusCommand declares its options and registers a callback,
 * and RunStatus loads the deployment file, creates the client, reads the platform's state and
 * prints it. Failures before the output go through failed(), which in JSON mode still writes a
 * document, so a consumer of standard output gets one either way. The exit status is settled last,
 * with failed reads taking precedence over differences.
 */
#include "cli/status.hpp"

#include <fmt/format.h>

#include "base/context.hpp"
#include "cli/client_factory.hpp"
#include "cli/deployment_file.hpp"
#include "cli/help_formatter.hpp"

namespace ulvane::cli {
namespace {

// Ends the command with `message` as its error: "Error: MESSAGE" on standard error and, in JSON
// mode, the document that carries it.
int failed(const StatusOptions& values, const CommandContext& ctx, const std::string& message,
           bool report = true) {
  // Callers pass false for `report` to keep the message out of standard error here; the JSON
  // document carries it regardless.
  if (report) ReportCommandError(ctx, Error(message));
  if (values.output == OutputFormat::JSON)
    WriteStatusDocument(ctx.out, MakeStatusDocument(values.file, nullptr, message));
  return 1;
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
  // `values` is captured by reference and filled in by parsing, so it has to outlive the
  // registered callback.
  registry.Register(cmd, [cmd, &values](const CommandContext& ctx) { return RunStatus(cmd, values, ctx); },
                    {file});
}

int RunStatus(const CLI::App* command, const StatusOptions& values, const CommandContext& ctx,
              const std::function<WallClock::time_point()>& now) {
  // Standard output carries the table or the document and nothing else.
  const CommandContext notes{ctx.settings, ctx.globals, ctx.err, ctx.err, ctx.in};
  if (values.file.empty()) {
    ctx.err << "Error: configuration file is required\n" << HelpFor(command);
    return failed(values, ctx, "configuration file is required", false);
  }
  auto loaded = LoadDeploymentFile(values.file, ctx.err);
  if (!loaded) return failed(values, ctx, loaded.error().Message());
  // Created with `notes`, whose output stream is ctx.err, so anything printed there stays out of
  // the table or document.
  auto client = NewSDKClient(notes);
  if (!client) return failed(values, ctx, BaseURLError(ctx.settings), false);

  auto report = ReadStatus(Context::Background(), *client, loaded->config);
  if (!report) return failed(values, ctx, report.error().Message());

  if (values.output == OutputFormat::JSON) {
    WriteStatusDocument(ctx.out, MakeStatusDocument(values.file, &*report));
  } else {
    WriteStatusText(ctx.out, *report, values.file, TerminalOf(ctx.out), now());
    ctx.out.flush();
  }
  // Checked after the output, so partial results are still shown. The + 1 stands for the
  // application: with three instances and one failure the message is "1 of 4 reads failed". This
  // returns 1 even with --detailed-exitcode.
  if (const std::size_t failedReads = report->FailedReads(); failedReads > 0) {
    ReportCommandError(ctx, Errorf("{} of {} reads failed", failedReads, report->instances.size() + 1));
    return 1;
  }
  if (!values.detailedExitCode) return 0;
  return report->InSync() ? 0 : 2;
}

}  // namespace ulvane::cli
