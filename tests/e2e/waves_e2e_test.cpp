// A rollout in waves end to end: the real ulvane against the real emulator, whose new instances
// take a second to become Ready, in both API versions. Blue-green and rolling go to a canary,
// pause there (exit status 3, every cloudlet serving one version), and a second apply goes on
// from what the platform holds; the platform is sampled every 100 ms and every cloudlet has a
// Ready instance in every sample. A failing canary, an interrupt in the second wave and a lost
// answer there: the report, the JSON document, the event stream and the summary say per wave what
// ran where and which version each cloudlet serves, and the platform holds exactly that.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.hpp"
#include "sdk/codec/json.hpp"

namespace ulvane::e2e {
namespace {

// What the JSON document says of the waves.
struct WaveCloudletDoc {
  std::string Name;
  // An empty Version and a false Known are different answers: wavesOf prints the first as "-" and
  // the second as "?".
  std::optional<std::string> Version;
  bool Known = true;
};
struct WaveDoc {
  // The waves these tests expect are numbered from 1, so the default 0 stands for an entry that
  // names no wave.
  std::int64_t Wave = 0;
  std::string Outcome;
  bool RolledBack = false;
  std::vector<WaveCloudletDoc> Cloudlets;
};
// One completed action. The interrupt test checks its Wave for being at least 1 and uses Target
// only to name the action when that check fails.
struct OutcomeDoc {
  std::string Target;
  std::int64_t Wave = 0;
};
// Completed is read from the key "completed_actions"; the two lists are independent views of the
// same run, one per action and one per wave.
struct ResultDoc {
  std::vector<OutcomeDoc> Completed;
  std::vector<WaveDoc> Waves;
};
struct RunDoc {
  std::string Outcome;
  ResultDoc Result;
};
// One line of the event stream.
struct EventDoc {
  std::string Type;
  std::int64_t Wave = 0;
  // For instance "CreateAppInstance" or "DeleteAppInstance"; eventsOf keeps only steps whose
  // operation ends in "Instance".
  std::string Operation;
  std::string Outcome;
  std::string Target;  // the raw target object is not decoded: see cloudletOf
};

}  // namespace
}  // namespace ulvane::e2e

namespace ulvane::sdk {
// The specializations have to stand in the namespace of the template and before the first
// DecodeJSON that uses them, which is why the e2e namespace is closed above and opened again
// below.
template <>
inline constexpr auto kFields<e2e::WaveCloudletDoc> =
    RecordFields("WaveCloudletDoc", Field("Name", "name", &e2e::WaveCloudletDoc::Name),
                 Field("Version", "version", &e2e::WaveCloudletDoc::Version),
                 Field("Known", "known", &e2e::WaveCloudletDoc::Known));
template <>
inline constexpr auto kFields<e2e::WaveDoc> =
    RecordFields("WaveDoc", Field("Wave", "wave", &e2e::WaveDoc::Wave),
                 Field("Outcome", "outcome", &e2e::WaveDoc::Outcome),
                 Field("RolledBack", "rolled_back", &e2e::WaveDoc::RolledBack),
                 Field("Cloudlets", "cloudlets", &e2e::WaveDoc::Cloudlets));
template <>
inline constexpr auto kFields<e2e::OutcomeDoc> = RecordFields("OutcomeDoc",
                                                              Field("Target", "target",
                                                                    &e2e::OutcomeDoc::Target),
                                                              Field("Wave", "wave", &e2e::OutcomeDoc::Wave));
template <>
inline constexpr auto kFields<e2e::ResultDoc> = RecordFields("ResultDoc",
                                                             Field("Completed", "completed_actions",
                                                                   &e2e::ResultDoc::Completed),
                                                             Field("Waves", "waves", &e2e::ResultDoc::Waves));
template <>
inline constexpr auto kFields<e2e::RunDoc> = RecordFields("RunDoc",
                                                          Field("Outcome", "outcome", &e2e::RunDoc::Outcome),
                                                          Field("Result", "result", &e2e::RunDoc::Result));
// Target has no entry here, so decoding never fills it; eventsOf finds the cloudlet by searching
// the text of the line instead.
template <>
inline constexpr auto kFields<e2e::EventDoc> = RecordFields(
    "EventDoc", Field("Type", "type", &e2e::EventDoc::Type), Field("Wave", "wave", &e2e::EventDoc::Wave),
    Field("Operation", "operation", &e2e::EventDoc::Operation),
    Field("Outcome", "outcome", &e2e::EventDoc::Outcome));
}  // namespace ulvane::sdk

namespace ulvane::e2e {
namespace {

using ::testing::HasSubstr;

// The cloudlets the example file deploys to. Sampled, everyReady and eventsOf all go through this
// list, so a cloudlet missing from it would go unsampled and show as "-" in the event lines.
const std::vector<std::string> kCloudlets = {"munich-1", "paris-1", "oslo-1"};

// Per cloudlet, version -> state.
using Sample = Placement;

// Fixture for rollouts in waves, run once per API version (GetParam). The tests follow one
// pattern: DeployOld puts 1.0.0 on the platform, File writes the deployment file for the new
// version with a rollout section, Apply or Abort runs the command, and the emulator's state is
// compared with what the command reported.
class Waves : public E2ETest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    deployment_ = CopyExamples();
    // With a second until Ready, old and new instances stand side by side long enough for the 100
    // ms samples to see the change.
    StartEmulator({"--ready-after", "1s"});
  }

  // The file at `version` with `strategy`, and `rollout` appended to its spec.
  std::string File(const std::string& version, const std::string& strategy, const std::string& rollout = "") {
    // Works on a copy, so each call starts from the example's own version and strategy, whatever
    // the call before it wrote.
    std::string text = deployment_;
    // 19 and 28 are the lengths of the two searched texts, quotes included. If the example no
    // longer contains one of them, find gives npos and replace throws std::out_of_range, so a
    // changed example stops the test instead of passing unedited.
    text.replace(text.find("appVersion: \"1.0.0\""), 19, "appVersion: \"" + version + "\"");
    text.replace(text.find("deploymentStrategy: recreate"), 28, "deploymentStrategy: " + strategy);
    // Every call writes the same path, so a file name kept from an earlier call refers to the
    // newest content. The rollout text is appended as it is and must bring its own indentation to
    // land under spec.
    return WriteFile("deploy/deployment.yaml", text + rollout);
  }
  // A list given as `more` replaces the default, it does not add to it: callers with options of
  // their own must repeat --auto-approve, and a dry run leaves it out.
  ProcessResult Apply(const std::string& file, std::vector<std::string> more = {"--auto-approve"}) {
    std::vector<std::string> args = {"apply", "-f", file, "--api-version", GetParam()};
    args.insert(args.end(), more.begin(), more.end());
    return Ulvane(args);
  }
  void DeployOld() {
    // --wait makes the command return only once 1.0.0 is Ready. Without it the first samples of
    // the update that follows could find cloudlets with no Ready instance.
    ProcessResult r = Apply(File("1.0.0", "recreate"), {"--auto-approve", "--wait"});
    // A failed ASSERT leaves only this helper, not the test that called it; the callers therefore
    // check HasFailure() right after.
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
  }

  // The counterpart of Apply for "rollout abort", with the same rule for `more`.
  ProcessResult Abort(const std::string& file, std::vector<std::string> more = {"--auto-approve"}) {
    std::vector<std::string> args = {"rollout", "abort", "-f", file, "--api-version", GetParam()};
    args.insert(args.end(), more.begin(), more.end());
    return Ulvane(args);
  }

  // The run (apply by default), with the platform sampled every 100 ms meanwhile: no sample may
  // show a cloudlet without a Ready instance.
  ProcessResult Sampled(const std::string& file,
                        const std::function<ProcessResult(const std::string&)>& cmd = {}) {
    // The command runs in a thread of its own while this one samples. `done` is the only thing
    // both touch during the run; `result` is written before it is set and read after the join.
    std::atomic<bool> done{false};
    ProcessResult result;
    std::thread run([&] {
      result = cmd ? cmd(file) : Apply(file);
      done = true;
    });
    int k = 0;
    // The number of samples depends on how long the command takes, and a command that ends before
    // the first check gives none. The final state is not sampled here, so the tests read it
    // themselves afterwards.
    while (!done) {
      const Sample s = StatesByCloudlet(Emu().State());
      for (const std::string& cl : kCloudlets) {
        const auto it = s.find(cl);
        // Any version counts, old or new, since the promise is only that something serves. A
        // cloudlet that is absent from the state counts as not serving.
        const bool serving = it != s.end() && std::ranges::any_of(it->second, [](const auto& v) {
                               return v.second == "Ready";
                             });
        EXPECT_TRUE(serving) << cl << " had no Ready instance in sample " << k;
      }
      ++k;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The join is needed even though `done` is set: a std::thread destroyed while still joinable
    // ends the whole program.
    run.join();
    return result;
  }

  std::string deployment_;
};

// Two runs of the same command on the same file: the first stops at the canary with exit status 3,
// the second finishes with 0. The state between them is checked as closely as the end state,
// because a pause may last.
TEST_P(Waves, ACanaryPausesAndASecondApplyFinishes) {
  const std::string rollout =
      "  rollout:\n"
      "    waves:\n"
      "      - cloudlets: [paris-1]\n"
      "        pause: manual\n"
      "        bake: 200ms\n";
  // Both strategies share one emulator, so each pass must begin and end with an empty platform:
  // DeployOld fills it and the delete at the end clears it.
  for (const std::string strategy : {"blue-green", "rolling"}) {
    SCOPED_TRACE(strategy);
    DeployOld();
    if (HasFailure()) return;
    const std::string version = strategy == "blue-green" ? "1.1.0" : "1.2.0";
    const std::string file = File(version, strategy, rollout);

    // The file lists only paris-1. The cloudlets no wave names, munich-1 and oslo-1, form a last
    // wave of their own, hence "of 2" for a single listed wave.
    ProcessResult dry = Apply(file, {"--dry-run"});
    ASSERT_EQ(dry.exitCode, 0) << Describe(dry);
    EXPECT_THAT(dry.out,
                HasSubstr("Waves:\n   Wave 1 of 2: 1 cloudlet(s) in EU (paris-1); healthy for 200ms; then "
                          "a pause until apply is run again\n   Wave 2 of 2: 2 cloudlet(s) in EU "
                          "(munich-1, oslo-1)\n"));

    ProcessResult paused = Sampled(file);
    // Status 3 keeps a pause apart from a finished rollout (0) and a failed one (1), so a pipeline
    // can tell them apart.
    ASSERT_EQ(paused.exitCode, 3) << Describe(paused);
    EXPECT_THAT(paused.out, HasSubstr("\nPaused after wave 1 of 2: 1 of 3 cloudlets on " + version +
                                      "; run apply again to continue\n"));
    // Not const because operator[] is used below: for a missing cloudlet it creates an empty
    // entry, whose size 0 fails the ASSERT before begin() is dereferenced.
    Sample held = StatesByCloudlet(Emu().State());
    for (const std::string& cl : kCloudlets) {
      // One version on each: the canary runs the new one, the others the old one.
      ASSERT_EQ(held[cl].size(), 1u) << cl;
      // For blue-green this expects paris-1 on 1.1.0 and the other two on 1.0.0; for rolling,
      // paris-1 on 1.2.0.
      EXPECT_EQ(held[cl].begin()->first, cl == "paris-1" ? version : "1.0.0") << cl;
      EXPECT_EQ(held[cl].begin()->second, "Ready") << cl;
    }

    // Nothing on the command line says that this is a continuation. "waves 1-1 done" has to come
    // from finding paris-1 already on the new version.
    ProcessResult resumed = Sampled(file);
    ASSERT_EQ(resumed.exitCode, 0) << Describe(resumed);
    EXPECT_THAT(resumed.out, HasSubstr("waves 1-1 done; continuing with wave 2"));
    held = StatesByCloudlet(Emu().State());
    for (const std::string& cl : kCloudlets) {
      ASSERT_EQ(held[cl].size(), 1u) << cl;
      EXPECT_EQ(held[cl].begin()->first, version) << cl;
    }
    // A vector rather than the set AppVersions gives, so that two apps of the same version would
    // fail the comparison too.
    std::vector<std::string> apps;
    for (const auto& a : Emu().State().Apps) apps.push_back(a.App.Key.Version);
    EXPECT_EQ(apps, std::vector<std::string>{version}) << "the old app is retired after the last wave";
    ASSERT_EQ(Ulvane({"delete", "-f", file, "--auto-approve", "--api-version", GetParam()}).exitCode, 0);
  }
}

// A canary on paris-1 followed by a manual pause, without a bake time. An apply with it ends with
// status 3 and leaves paris-1 on the new version, which is the starting point of the abort tests.
const std::string kCanaryPause =
    "  rollout:\n"
    "    waves:\n"
    "      - cloudlets: [paris-1]\n"
    "        pause: manual\n";

// Takes a paused rollout through status, a dry run of the abort, the abort itself and a second
// abort that finds nothing to do.
TEST_P(Waves, AfterAPauseStatusNamesTheWavesAndRolloutAbortTakesTheCanaryBack) {
  for (const std::string strategy : {"blue-green", "rolling"}) {
    SCOPED_TRACE(strategy);
    DeployOld();
    if (HasFailure()) return;
    const std::string file = File("1.1.0", strategy, kCanaryPause);
    ASSERT_EQ(Apply(file).exitCode, 3);

    ProcessResult status = Ulvane({"status", "-f", file, "--api-version", GetParam()});
    // Without --detailed-exitcode an unfinished rollout is no error for status, so 0 is expected
    // here although two cloudlets are still on 1.0.0.
    ASSERT_EQ(status.exitCode, 0) << Describe(status);
    EXPECT_THAT(status.out, HasSubstr("\nRollout of version 1.1.0: 1 of 3 cloudlets on it; 1.0.0 on 2\n"
                                      "   waves 1-1 of 2 done; paused after wave 1 (pause: manual)\n"
                                      "   next: Wave 2 of 2: 2 cloudlet(s) in EU (munich-1, oslo-1)\n"));
    status = Ulvane({"status", "-f", file, "--api-version", GetParam(), "--output", "json"});
    EXPECT_THAT(status.out, HasSubstr("\"waves_done\":1,\"paused_after\":1,\"next_wave\":2,"));

    // Taken before the dry run, to prove afterwards that planning the abort left every instance in
    // place.
    const Sample paused = StatesByCloudlet(Emu().State());
    ProcessResult dry = Abort(file, {"--dry-run"});
    ASSERT_EQ(dry.exitCode, 0) << Describe(dry);
    EXPECT_THAT(dry.out,
                HasSubstr("Back from version 1.1.0 to 1.0.0 on 1 of 3 cloudlet(s) (paris-1); 2 stay on "
                          "1.0.0\n\nDeployment plan for 'guestbook':\n- CREATE 1 instance(s) across 1 "
                          "cloudlet(s)\n- RETIRE version 1.1.0: 1 instance(s) and the app\n"));
    EXPECT_THAT(dry.out,
                HasSubstr("Rollout abort: version 1.0.0 starts beside 1.1.0 on 1 cloudlet(s) and must be "
                          "Ready there (health check up to 5m0s) before 1 instance(s) of 1.1.0 and its "
                          "app are retired; a failure while starting or waiting removes what this run "
                          "started\n"));
    EXPECT_EQ(StatesByCloudlet(Emu().State()), paused) << "a dry run changes nothing";
    EXPECT_EQ(AppVersions(Emu().State()), (std::set<std::string>{"1.0.0", "1.1.0"}));

    // Sampled hands over only the file name; the lambda calls Abort with its default options.
    // Going back is held to the same rule as going forward: 1.0.0 must be Ready on paris-1 before
    // 1.1.0 leaves it.
    ProcessResult aborted = Sampled(file, [&](const std::string& f) { return Abort(f); });
    ASSERT_EQ(aborted.exitCode, 0) << Describe(aborted);
    EXPECT_THAT(aborted.out,
                HasSubstr("\nRollout of version 1.1.0 aborted: 1 of 3 cloudlet(s) back on 1.0.0\n"));
    const Sample held = StatesByCloudlet(Emu().State());
    for (const std::string& cl : kCloudlets) {
      ASSERT_EQ(held.at(cl).size(), 1u) << cl;
      EXPECT_EQ(held.at(cl).begin()->first, "1.0.0") << cl;
      EXPECT_EQ(held.at(cl).begin()->second, "Ready") << cl;
    }
    EXPECT_EQ(AppVersions(Emu().State()), std::set<std::string>{"1.0.0"}) << "the new app is retired";

    // The file still names 1.1.0, but no cloudlet runs it any more. That is an error with status
    // 1, not a silent success.
    ProcessResult nothing = Abort(file);
    EXPECT_EQ(nothing.exitCode, 1);
    EXPECT_THAT(nothing.err,
                HasSubstr("Error: failed to plan the rollout abort: nothing to abort: none of the 3 "
                          "cloudlet(s) of the file runs guestbook version 1.1.0\n"));
    // File rewrites the deployment file for 1.0.0 first, because that is the version now on the
    // platform; `file` named 1.1.0, which the abort has retired.
    ASSERT_EQ(
        Ulvane({"delete", "-f", File("1.0.0", "recreate"), "--auto-approve", "--api-version", GetParam()})
            .exitCode,
        0);
  }
}

// The old version fails to start again on the canary: the abort is undone as a failed apply is,
// and the canary keeps serving the new version.
TEST_P(Waves, AFailedRolloutAbortIsReportedAndUndone) {
  // The emulator from SetUp keeps no state file. This test needs one, since the platform has to
  // survive the restart that brings in the fault.
  const std::string state = (Dir() / "state.json").string();
  StartEmulator({"--state", state, "--ready-after", "1s"});
  DeployOld();
  if (HasFailure()) return;
  const std::string file = File("1.1.0", "blue-green", kCanaryPause);
  ASSERT_EQ(Apply(file).exitCode, 3);
  const Sample paused = StatesByCloudlet(Emu().State());
  ASSERT_EQ(Emu().Stop(), 0);
  // The fault is added only now: had it been there from the start, DeployOld could not have got
  // 1.0.0 Ready.
  StartEmulator({"--state", state, "--ready-after", "1s", "--fail-ready", "1.0.0"});
  // Shows that the restart changed nothing, including the 1.0.0 instances that were already Ready.
  // Only then does comparing with `paused` at the end say something about the abort.
  ASSERT_EQ(StatesByCloudlet(Emu().State()), paused);

  ProcessResult r = Sampled(file, [&](const std::string& f) {
    return Abort(f, {"--auto-approve", "--output", "json"});
  });
  ASSERT_EQ(r.exitCode, 1) << Describe(r);
  EXPECT_THAT(r.err, HasSubstr("Deployment failed, attempting rollback..."));
  EXPECT_THAT(r.err, HasSubstr("Error: rollout abort failed: health check failed: "));
  EXPECT_THAT(r.out, HasSubstr("\"command\":\"rollout abort\""));
  EXPECT_THAT(r.out, HasSubstr("\"rollback_success\":true"));
  // paris-1 is back to 1.1.0 alone and the others are still on 1.0.0, which is why both app
  // versions must remain in the next check.
  EXPECT_EQ(StatesByCloudlet(Emu().State()), paused) << "what the abort started is removed again";
  EXPECT_EQ(AppVersions(Emu().State()), (std::set<std::string>{"1.0.0", "1.1.0"}));
}

// "failed, rolled back: paris-1=1.0.0": each wave of the document, its cloudlets and what they
// serve ("-": nothing, "?": not known).
std::vector<std::string> wavesOf(const RunDoc& doc) {
  std::vector<std::string> out;
  for (const WaveDoc& w : doc.Result.Waves) {
    std::vector<std::string> where;
    // Known is looked at first, so an unknown version is "?" even when Version is empty. A wave
    // that passed on two cloudlets reads "passed: munich-1=1.1.0,oslo-1=1.1.0", with no space
    // after the comma.
    for (const WaveCloudletDoc& c : w.Cloudlets)
      where.push_back(c.Name + "=" + (!c.Known ? "?" : c.Version.value_or("-")));
    out.push_back(
        fmt::format("{}{}: {}", w.Outcome, w.RolledBack ? ", rolled back" : "", fmt::join(where, ",")));
  }
  return out;
}

// "wave_started 1", "step_started 1 CreateAppInstance munich-1", "wave_ended 1 failed": the
// waves and the platform changes of the stream, with the cloudlet each change went to.
std::vector<std::string> eventsOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The decoder's version is fixed: this is a free function without access to the test
    // parameter, and the same call serves the runs with v1 and v2.
    auto e = sdk::DecodeJSON<EventDoc>(line, sdk::ApiVersion::V2);
    EXPECT_TRUE(e.has_value()) << line;
    // A line that does not decode has already failed the test; skipping it lets the remaining
    // lines still be shown.
    if (!e) continue;
    if (e->Type == "wave_started") out.push_back(fmt::format("wave_started {}", e->Wave));
    if (e->Type == "wave_ended") out.push_back(fmt::format("wave_ended {} {}", e->Wave, e->Outcome));
    // Wave events have been added above and leave the loop here. Steps on the app itself, such as
    // CreateApp, are dropped as well because they belong to no cloudlet.
    if ((e->Type != "step_started" && e->Type != "rollback_step_started") ||
        !e->Operation.ends_with("Instance"))
      continue;
    std::string cloudlet = "-";
    for (const std::string& c : kCloudlets) {
      // The quotes make the whole name match, not a part of a longer one. If a line held several
      // of the names, the last in kCloudlets order would win; with none it stays "-".
      if (line.find("\"name\":\"" + c + "\"") != std::string::npos) cloudlet = c;
    }
    out.push_back(fmt::format("{} {} {} {}", e->Type, e->Wave, e->Operation, cloudlet));
  }
  return out;
}

// Stopped while the old version starts again: undone as a stopped apply is, the canary keeps the
// new version.
TEST_P(Waves, ARolloutAbortStoppedDuringItsWaitIsUndone) {
  DeployOld();
  if (HasFailure()) return;
  const std::string file = File("1.1.0", "blue-green", kCanaryPause);
  ASSERT_EQ(Apply(file).exitCode, 3);
  const Sample paused = StatesByCloudlet(Emu().State());
  // Calls Ulvane directly because Abort has no way to pass the function that controls the running
  // process.
  const ProcessResult r =
      Ulvane({"rollout", "abort", "-f", file, "--api-version", GetParam(), "--auto-approve"}, {}, "",
             [](const ulvane::testing::RunningProcess& p) {
               // The signal must not be sent before this text appears, or the abort might be
               // stopped before it has started anything that needs undoing. The ASSERT leaves only
               // the lambda.
               ASSERT_TRUE(p.WaitForErr("Phase 3: Waiting for 1 new instances to be Ready"));
               p.Signal(SIGINT);
             });
  // 130 is the shell's convention for a process ended by SIGINT: 128 plus signal number 2.
  EXPECT_EQ(r.exitCode, 130) << Describe(r);
  EXPECT_THAT(r.err, HasSubstr("Rollback completed successfully")) << Describe(r);
  EXPECT_EQ(StatesByCloudlet(Emu().State()), paused);
  EXPECT_EQ(AppVersions(Emu().State()), (std::set<std::string>{"1.0.0", "1.1.0"}));
}

// A fault in a later wave, or in the canary, with the report, the JSON document, the event
// stream and the summary of the run.
class WaveFaults : public Waves {
 protected:
  // The platform holding 1.0.0 Ready on every cloudlet, served by an emulator started with `faults`
  // (so that they hit the rollout, not the first deployment).
  void DeployOldThenFault(std::vector<std::string> faults) {
    // The state file joins the two emulators: the first deploys without faults, the second loads
    // the same platform with them.
    const std::string state = (Dir() / "emulator-state.json").string();
    StartEmulator({"--ready-after", "1s", "--state", state});
    DeployOld();
    if (HasFailure()) return;
    // Polls for at most 50 times 100 ms, about five seconds, and the ASSERT after it reports a
    // platform that never got there.
    for (int i = 0; i < 50 && !everyReady(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(everyReady());
    ASSERT_EQ(Emu().Stop(), 0);
    // Creations now take 300 ms, and `faults` comes after the common options. The restart also
    // means that faults counted per creation begin counting with the rollout.
    std::vector<std::string> args = {"--ready-after", "1s", "--create-duration", "300ms", "--state", state};
    args.insert(args.end(), faults.begin(), faults.end());
    StartEmulator(args);
  }
  bool everyReady() {
    const Sample s = StatesByCloudlet(Emu().State());
    // Exactly one version per cloudlet is required, so a leftover beside a Ready instance does not
    // pass.
    return std::ranges::all_of(kCloudlets, [&](const std::string& c) {
      const auto it = s.find(c);
      return it != s.end() && it->second.size() == 1 && it->second.begin()->second == "Ready";
    });
  }
  // Three waves: paris-1, munich-1, then oslo-1; blue-green to 1.1.0.
  std::string ThreeWaves() {
    // Only two waves are written out; oslo-1, which neither names, becomes the third.
    return File("1.1.0", "blue-green",
                "  rollout:\n"
                "    waves:\n"
                "      - cloudlets: [paris-1]\n"
                "      - cloudlets: [munich-1]\n");
  }
  ProcessResult Run(const std::string& file,
                    std::function<void(const ulvane::testing::RunningProcess&)> control = {}) {
    // Standard output carries the JSON document here, so the tests look for the readable report on
    // standard error. One run thus fills all four accounts that are compared: document, events,
    // summary and report.
    std::vector<std::string> args = {"apply",          "-f",         file,   "--api-version", GetParam(),
                                     "--auto-approve", "--output",   "json", "--events",      EventsFile(),
                                     "--summary-file", SummaryFile()};
    return Ulvane(args, {}, "", std::move(control));
  }
  RunDoc Document(const ProcessResult& r) {
    auto doc = sdk::DecodeJSON<RunDoc>(r.out, sdk::ApiVersion::V2);
    EXPECT_TRUE(doc.has_value()) << Describe(r);
    // After a failed decode an empty document is returned instead of dereferencing nothing; the
    // comparisons that follow then fail with a readable difference.
    return doc ? *doc : RunDoc{};
  }
  std::string EventsFile() const { return (Dir() / "events.jsonl").string(); }
  std::string SummaryFile() const { return (Dir() / "summary.md").string(); }
  // Per cloudlet the one version it holds, Ready; "mixed" otherwise.
  std::map<std::string, std::string> Serving() {
    std::map<std::string, std::string> out;
    for (const auto& [cl, versions] : StatesByCloudlet(Emu().State())) {
      // With 1.0.0 Ready and 1.1.0 Creating the result is "mixed", and so it is for a single
      // version that is still Creating.
      out[cl] =
          versions.size() == 1 && versions.begin()->second == "Ready" ? versions.begin()->first : "mixed";
    }
    return out;
  }
};

// Only the new instance on paris-1 can hit the fault, since 1.0.0 was Ready there before the
// restart. The rollback must remove that one instance and wave 2 must never begin.
TEST_P(WaveFaults, AFailingCanaryLeavesEveryOtherCloudletUntouched) {
  DeployOldThenFault({"--fail-ready", "paris-1"});
  if (HasFailure()) return;
  const ProcessResult r = Run(File("1.1.0", "blue-green",
                                   "  rollout:\n"
                                   "    waves:\n"
                                   "      - cloudlets: [paris-1]\n"));
  ASSERT_EQ(r.exitCode, 1) << Describe(r);
  EXPECT_EQ(Serving(), (std::map<std::string, std::string>{
                           {"munich-1", "1.0.0"}, {"oslo-1", "1.0.0"}, {"paris-1", "1.0.0"}}));
  EXPECT_EQ(AppVersions(Emu().State()), std::set<std::string>{"1.0.0"});
  const RunDoc doc = Document(r);
  EXPECT_EQ(doc.Outcome, "failed");
  // Wave 2 is the unlisted rest of the cloudlets. "not run" still comes with the versions they
  // serve, because the document reports the platform and not just the changes.
  EXPECT_THAT(wavesOf(doc), ::testing::ElementsAre("failed, rolled back: paris-1=1.0.0",
                                                   "not run: munich-1=1.0.0,oslo-1=1.0.0"));
  // Nothing but the canary was ever asked to change.
  EXPECT_THAT(
      eventsOf(ReadFile(EventsFile())),
      ::testing::ElementsAre("wave_started 1", "step_started 1 CreateAppInstance paris-1",
                             "wave_ended 1 failed", "rollback_step_started 0 DeleteAppInstance paris-1"));
  EXPECT_THAT(r.err, HasSubstr("\nWaves:\n   ↩️ Wave 1 of 2 (paris-1): failed, rolled back; on 1.0.0\n"
                               "   ⬜ Wave 2 of 2 (munich-1, oslo-1): not run; on 1.0.0\n"
                               "Now serving: 1.0.0 on 3 cloudlet(s) (paris-1, munich-1, oslo-1)\n"));
  EXPECT_THAT(ReadFile(SummaryFile()), HasSubstr("| 1 of 2 | paris-1 | failed, rolled back | 1.0.0 |\n"
                                                 "| 2 of 2 | munich-1, oslo-1 | not run | 1.0.0 |\n"));
}

TEST_P(WaveFaults, AnInterruptInTheSecondWaveKeepsTheFirstAndLeavesTheThirdAlone) {
  DeployOldThenFault({});
  if (HasFailure()) return;
  const ProcessResult r = Run(ThreeWaves(), [&](const ulvane::testing::RunningProcess& p) {
    // Two waits come before the signal: the text shows that wave 1 is over, the state shows that
    // wave 2 has something to undo. Interrupting earlier would test a different case.
    ASSERT_TRUE(p.WaitForErr("Wave 2/3"));
    // Its new instance is starting on munich-1.
    while (!StatesByCloudlet(Emu().State())["munich-1"].contains("1.1.0"))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    p.Signal(SIGINT);
  });
  EXPECT_EQ(r.exitCode, 130) << Describe(r);
  // Only the wave in progress is undone: paris-1 keeps 1.1.0 from the wave that passed, munich-1
  // is back on 1.0.0 and oslo-1 was never touched.
  EXPECT_EQ(Serving(), (std::map<std::string, std::string>{
                           {"munich-1", "1.0.0"}, {"oslo-1", "1.0.0"}, {"paris-1", "1.1.0"}}));
  EXPECT_EQ(AppVersions(Emu().State()), (std::set<std::string>{"1.0.0", "1.1.0"}));
  const RunDoc doc = Document(r);
  EXPECT_THAT(wavesOf(doc),
              ::testing::ElementsAre("passed: paris-1=1.1.0", "stopped, rolled back: munich-1=1.0.0",
                                     "not run: oslo-1=1.0.0"));
  // OutcomeDoc starts with wave 0, so a completed action that carries no wave fails this check.
  for (const OutcomeDoc& o : doc.Result.Completed)
    EXPECT_GE(o.Wave, 1) << o.Target << ": every outcome names its wave";
  const std::vector<std::string> events = eventsOf(ReadFile(EventsFile()));
  EXPECT_THAT(events, ::testing::Contains("wave_ended 1 passed"));
  EXPECT_THAT(events, ::testing::Contains("wave_ended 2 stopped"));
  EXPECT_THAT(events, ::testing::Not(::testing::Contains("wave_started 3")));
  EXPECT_THAT(r.err, HasSubstr("Now serving: 1.1.0 on 1 cloudlet(s) (paris-1); 1.0.0 on 2 cloudlet(s) "
                               "(munich-1, oslo-1)\n"));
  // The next run goes on from the platform: the first wave is done.
  const ProcessResult again = Apply(ThreeWaves());
  // This run goes through Apply, without --output json, so its report is looked for on standard
  // output, unlike that of Run.
  ASSERT_EQ(again.exitCode, 0) << Describe(again);
  EXPECT_THAT(again.out, HasSubstr("waves 1-1 done; continuing with wave 2"));
  EXPECT_THAT(again.out, HasSubstr("   ✅ Wave 1 of 3 (paris-1): done before this run; on 1.1.0\n"));
  EXPECT_EQ(Serving(), (std::map<std::string, std::string>{
                           {"munich-1", "1.1.0"}, {"oslo-1", "1.1.0"}, {"paris-1", "1.1.0"}}));
}

TEST_P(WaveFaults, ALostAnswerInTheSecondWaveIsSettledAndTheRolloutFinishes) {
  // munich-1's first creation is carried out and its answer lost.
  DeployOldThenFault({"--lose-answer", "munich-1:1"});
  if (HasFailure()) return;
  const ProcessResult r = Run(ThreeWaves());
  // A lost answer must not count as a failed creation: the run ends with 0 and no wave is rolled
  // back.
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_EQ(Serving(), (std::map<std::string, std::string>{
                           {"munich-1", "1.1.0"}, {"oslo-1", "1.1.0"}, {"paris-1", "1.1.0"}}));
  const RunDoc doc = Document(r);
  EXPECT_EQ(doc.Outcome, "succeeded");
  EXPECT_THAT(wavesOf(doc), ::testing::ElementsAre("passed: paris-1=1.1.0", "passed: munich-1=1.1.0",
                                                   "passed: oslo-1=1.1.0"));
  // The creation on munich-1 was sent again and found carried out, all within wave 2's step.
  EXPECT_THAT(Emu().Log(), ::testing::ContainsRegex(
                               "CreateAppInst -> 200 \\(CreateAppInst, [0-9.]+ms, connection dropped\\)"));
  // The 200 above is the creation whose answer was dropped, the 409 the answer to sending it
  // again: the instance already exists, and the run takes that as done.
  EXPECT_THAT(Emu().Log(), HasSubstr("-> 409 (CreateAppInst"));
  EXPECT_THAT(eventsOf(ReadFile(EventsFile())),
              ::testing::Contains("step_started 2 CreateAppInstance munich-1"));
  EXPECT_THAT(r.err, HasSubstr("Now serving: 1.1.0 on 3 cloudlet(s) (paris-1, munich-1, oslo-1)\n"));
}

// A derived fixture needs its own instantiation. The tests written for Waves are not repeated with
// WaveFaults; only the TEST_P(WaveFaults, ...) ones run here.
INSTANTIATE_TEST_SUITE_P(E2E, WaveFaults, ::testing::Values("v1", "v2"));

// The two strings go to the command line unchanged, as the value of --api-version.
INSTANTIATE_TEST_SUITE_P(E2E, Waves, ::testing::Values("v1", "v2"));

}  // namespace
}  // namespace ulvane::e2e
