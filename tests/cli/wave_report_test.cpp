// The report of a run in waves: one line per wave with where it ran, how it ended and what its
// cloudlets serve now, then the fleet by version.
#include "cli/render/wave_report.hpp"

#include <gtest/gtest.h>

namespace ulvane::cli {
namespace {

// The last field is true for a cloudlet whose state is known. With false the report says "not
// known", and a known cloudlet without a version is reported as having no instance.
WaveCloudlet on(const std::string& name, const std::string& version) {
  return WaveCloudlet{"edge", name, version, true};
}

TEST(WaveReport, SaysPerWaveWhatRanWhereAndWhatServesNow) {
  struct Case {
    const char* name;
    std::vector<WaveOutcome> waves;
    std::string report;
  };
  // The third field says whether the wave was rolled back. It adds ", rolled back" to the outcome
  // and picks the arrow as the mark; the stopped wave without a rollback further down gets another
  // mark.
  const std::vector<WaveOutcome> stopped = {
      {1, "passed", false, {on("munich-1", "1.1.0")}},
      {2, "failed", true, {on("paris-1", "1.0.0"), on("oslo-1", "1.0.0")}},
      {3, "not run", false, {on("rome-1", "1.0.0")}},
  };
  // Seven names are two more than the report spells out, which gives "and 2 more" both in the wave
  // line and in the summary.
  std::vector<WaveCloudlet> seven;
  for (int i = 1; i <= 7; ++i) seven.push_back(on("c" + std::to_string(i), "1.0.0"));
  // The closing line groups cloudlets by version across waves: in the first case 1.0.0 collects
  // paris-1 and oslo-1 from wave 2 and rome-1 from wave 3. A wave whose cloudlets agree gets just
  // the version; one whose cloudlets differ lists names behind each state.
  const Case cases[] = {
      {"onFailure stop after a failed second wave", stopped,
       "\nWaves:\n"
       "   ✅ Wave 1 of 3 (munich-1): passed; on 1.1.0\n"
       "   ↩️ Wave 2 of 3 (paris-1, oslo-1): failed, rolled back; on 1.0.0\n"
       "   ⬜ Wave 3 of 3 (rome-1): not run; on 1.0.0\n"
       "Now serving: 1.1.0 on 1 cloudlet(s) (munich-1); 1.0.0 on 3 cloudlet(s) (paris-1, oslo-1, rome-1)\n"},
      {"a wave whose cloudlets differ, one of them not put back",
       {{1, "done before this run", false, {on("a", "1.1.0")}},
        {2,
         "stopped",
         true,
         {on("b", "1.0.0"), WaveCloudlet{"edge", "c", std::nullopt, true},
          WaveCloudlet{"edge", "d", std::nullopt, false}}}},
       "\nWaves:\n"
       "   ✅ Wave 1 of 2 (a): done before this run; on 1.1.0\n"
       "   ↩️ Wave 2 of 2 (b, c, d): stopped, rolled back; on 1.0.0: b; no instance: c; not known (the "
       "rollback could not put everything back): d\n"
       "Now serving: 1.1.0 on 1 cloudlet(s) (a); 1.0.0 on 1 cloudlet(s) (b); nothing on 1 cloudlet(s) (c); "
       "not known on 1 cloudlet(s) (d)\n"},
      {"many cloudlets are named five at a time",
       {{1, "stopped", false, seven}},
       "\nWaves:\n"
       "   ⛔ Wave 1 of 1 (c1, c2, c3, c4, c5 and 2 more): stopped; on 1.0.0\n"
       "Now serving: 1.0.0 on 7 cloudlet(s) (c1, c2, c3, c4, c5 and 2 more)\n"},
      {"no waves", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WaveReport(c.waves), c.report);
  }
}

}  // namespace
}  // namespace ulvane::cli
