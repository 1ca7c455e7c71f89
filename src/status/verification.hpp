#pragma once
// The read-back that ends a successful `apply`: the app and every target's instance read again
// (a few at once, as `status` reads them) and compared with the file through the planner, so that
// a run reports success only when the platform holds what its file asks for at its end. Others
// may change the platform while a run goes on; nothing locks it.
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "config/types.hpp"
#include "sdk/platform.hpp"
#include "status/report.hpp"

namespace ulvane::status {

// One line per resource that differs from the file: "app NAME VERSION (REGION) differs from the
// file: CHANGE" or "ORG:CLOUDLET: instance NAME differs from the file: CHANGE", a multi-line change
// joined onto one line. Resources whose read failed are left out (see ReadFailures).
std::vector<std::string> Differences(const StatusReport& report);
// One line per failed read: "app NAME VERSION (REGION): ERROR", "ORG:CLOUDLET: instance NAME: ERROR".
std::vector<std::string> ReadFailures(const StatusReport& report);

// Reads back what `document` describes through `client` (at most `options.inFlight` reads at
// once; the lineage is not read) and compares it with the file. Errors:
//   "the platform changed during the run: D1; D2" naming every difference;
//   "failed to read the deployment back after the run: F1; F2" when a read failed (and nothing
//     differs among the rest);
//   the comparison's own failure ("failed to compare with the deployment file: %w").
// A read cut short by `ctx` (a stop) fails as a read.
Result<void> VerifyDeployment(const Context& ctx, sdk::ApplyClient& client,
                              const config::UlvaneConfig& document, StatusReadOptions options = {});

}  // namespace ulvane::status
