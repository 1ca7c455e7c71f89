/*
 * Builds a platform client for the configured API version, hands it to status::WaitUntilReady with
 * the loaded file, and shows the report the wait ends with through ShowStatusReport. A wait that
 * yields no report ends here with status 1; one that yields a report passes it on together with
 * its `notReady` error, if there is one. Progress and notes go to standard error throughout.
 */
#include "cli/commands/status_wait.hpp"

#include <unistd.h>

#include "apply/types.hpp"
#include "cli/dialogue/deployment_file.hpp"
#include "cli/render/progress.hpp"
#include "cli/setup/client_factory.hpp"
#include "status/ready_wait.hpp"

namespace ulvane::cli {

int RunStatusWait(const StatusOptions& values, const CommandContext& ctx, const config::LoadedConfig& loaded,
                  const StatusHooks& hooks) {
  // Standard output carries the table or the document and nothing else.
  const CommandContext notes{ctx.settings, ctx.globals, ctx.err, ctx.err, ctx.in};
  std::ostream& err = ctx.err;
  const LineSink toErr = [&err](std::string_view line) { err << line << std::flush; };
  ProgressSettings shown;
  shown.style = ResolveProgressStyle(ProgressMode::Auto, STDERR_FILENO);
  shown.heartbeatLog = NewExecutorLogger(toErr);
  auto progress = std::make_shared<ProgressDisplay>(std::move(shown));
  const bool v1 = GetAPIVersion(ctx.settings) == "v1";
  std::shared_ptr<sdk::PlatformClient> client =
      v1 ? NewSDKClientV1(notes, progress.get()) : NewSDKClientV2(notes, progress.get());
  if (!client) {
    std::string problem = ClientSetupError(ctx.settings);
    // Cuts the 7 characters of "Error: " so that the document's error field holds the bare
    // message.
    if (problem.starts_with("Error: ")) problem.erase(0, 7);
    if (values.output == OutputFormat::JSON)
      WriteStatusDocument(ctx.out, MakeStatusDocument(values.file, nullptr, problem));
    return 1;
  }

  status::ReadyWaitOptions options;
  if (values.timeout) options.timeout = *values.timeout;
  options.profile = v1 ? apply::EngineProfile::V1() : apply::EngineProfile::V2();
  options.retryDelay = hooks.retryDelay;
  options.clock = hooks.clock;
  options.pause = hooks.healthPause;
  options.activities = progress;
  // While the display is live, log lines go through its own sink instead of being written to
  // standard error beside it.
  options.logger = NewExecutorLogger(progress->Live() ? progress->Sink() : toErr);
  // A borrowed pointer: `client` has to stay alive as long as `options` is in use.
  options.reads.lineage = client.get();
  // The wait's own limit ends it on the clock above; this one only bounds the rest, a report's
  // reads included, should the platform stop answering.
  const Context run = Context::Background().WithTimeout(options.timeout + options.reads.timeout * 2);
  auto waited = status::WaitUntilReady(run, client, loaded.config, options);
  // Closed before anything is reported, so that the error or the table comes after the progress
  // display has ended.
  progress->Close();
  if (!waited) {
    ReportCommandError(ctx, waited.error());
    if (values.output == OutputFormat::JSON)
      WriteStatusDocument(ctx.out, MakeStatusDocument(values.file, nullptr, waited.error().Message()));
    return 1;
  }
  return ShowStatusReport(values, ctx, loaded, &waited->report, hooks, waited->notReady);
}

}  // namespace ulvane::cli
