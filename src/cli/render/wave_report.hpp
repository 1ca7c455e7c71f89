#pragma once
// The report of a run in waves: one line per wave of the rollout (where it ran, how it ended,
// which version its cloudlets serve now), then which cloudlets serve which version.
#include <string>
#include <vector>

#include "cli/render/plan_json.hpp"

namespace ulvane::cli {

// "\nWaves:\n   ✅ Wave 1 of 3 (munich-1): passed; on 1.1.0\n...\nNow serving: ...\n"; empty
// without waves.
std::string WaveReport(const std::vector<WaveOutcome>& waves);

// "1.1.0 on 1 cloudlet(s) (munich-1); 1.0.0 on 3 (paris-1, oslo-1, rome-1)": each version the
// waves' cloudlets serve, in the order the waves name them.
std::string ServingByVersion(const std::vector<WaveOutcome>& waves);

}  // namespace ulvane::cli
