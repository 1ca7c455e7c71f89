#pragma once
// `status --wait`: the report once every instance of the file is Ready, as a pipeline's gate.
#include <optional>

#include "cli/commands/status.hpp"
#include "config/parser.hpp"
#include "status/report.hpp"

namespace ulvane::cli {

// Builds the client, waits (status::WaitUntilReady) with the health check's progress on standard
// error, then shows the last report as `status` does. Returns the exit status: 0 every instance
// Ready (with --detailed-exitcode 2 when the file is not in sync), 1 when one turned unhealthy,
// does not exist, or is not Ready when --timeout (default 5m0s) passes, naming it (also in the
// JSON document's error), or when a read failed.
int RunStatusWait(const StatusOptions& values, const CommandContext& ctx, const config::LoadedConfig& loaded,
                  const StatusHooks& hooks);

// Shows `report` (text or document, and --diff) and returns its exit status; `notReady` fails
// it after the report (status 1) with that error, also in the document.
int ShowStatusReport(const StatusOptions& values, const CommandContext& ctx,
                     const config::LoadedConfig& loaded, const status::StatusReport* report,
                     const StatusHooks& hooks, const std::optional<Error>& notReady = std::nullopt);

}  // namespace ulvane::cli
