// A rollout in waves end to end: the real ulvane against the real emulator, whose new instances
// take a second to become Ready, in both API versions. Blue-green and rolling go to a canary,
// pause there (exit status 3, every cloudlet serving one version), and a second apply goes on
// from what the platform holds; the platform is sampled every 100 ms and every cloudlet has a
// Ready instance in every sample.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.hpp"

namespace ulvane::e2e {
namespace {

using ::testing::HasSubstr;

const std::vector<std::string> kCloudlets = {"munich-1", "paris-1", "oslo-1"};

// Per cloudlet, version -> state.
using Sample = Placement;

class Waves : public E2ETest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    const std::filesystem::path examples = std::filesystem::path(ULVANE_SOURCE_DIR) / "examples";
    deployment_ = ReadFile(examples / "deployment.yaml");
    WriteFile("deploy/guestbook.yaml", ReadFile(examples / "guestbook.yaml"));
    StartEmulator({"--ready-after", "1s"});
  }

  // The file at `version` with `strategy`, and `rollout` appended to its spec.
  std::string File(const std::string& version, const std::string& strategy, const std::string& rollout = "") {
    std::string text = deployment_;
    text.replace(text.find("appVersion: \"1.0.0\""), 19, "appVersion: \"" + version + "\"");
    text.replace(text.find("deploymentStrategy: recreate"), 28, "deploymentStrategy: " + strategy);
    return WriteFile("deploy/deployment.yaml", text + rollout);
  }
  ProcessResult Apply(const std::string& file, std::vector<std::string> more = {"--auto-approve"}) {
    std::vector<std::string> args = {"apply", "-f", file, "--api-version", GetParam()};
    args.insert(args.end(), more.begin(), more.end());
    return Ulvane(args);
  }
  void DeployOld() {
    ProcessResult r = Apply(File("1.0.0", "recreate"), {"--auto-approve", "--wait"});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
  }

  ProcessResult Abort(const std::string& file, std::vector<std::string> more = {"--auto-approve"}) {
    std::vector<std::string> args = {"rollout", "abort", "-f", file, "--api-version", GetParam()};
    args.insert(args.end(), more.begin(), more.end());
    return Ulvane(args);
  }

  // The run (apply by default), with the platform sampled every 100 ms meanwhile: no sample may
  // show a cloudlet without a Ready instance.
  ProcessResult Sampled(const std::string& file,
                        const std::function<ProcessResult(const std::string&)>& cmd = {}) {
    std::atomic<bool> done{false};
    ProcessResult result;
    std::thread run([&] {
      result = cmd ? cmd(file) : Apply(file);
      done = true;
    });
    int k = 0;
    while (!done) {
      const Sample s = StatesByCloudlet(Emu().State());
      for (const std::string& cl : kCloudlets) {
        const auto it = s.find(cl);
        const bool serving = it != s.end() && std::ranges::any_of(it->second, [](const auto& v) {
                               return v.second == "Ready";
                             });
        EXPECT_TRUE(serving) << cl << " had no Ready instance in sample " << k;
      }
      ++k;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    run.join();
    return result;
  }

  std::string deployment_;
};

TEST_P(Waves, ACanaryPausesAndASecondApplyFinishes) {
  const std::string rollout =
      "  rollout:\n"
      "    waves:\n"
      "      - cloudlets: [paris-1]\n"
      "        pause: manual\n"
      "        bake: 200ms\n";
  for (const std::string strategy : {"blue-green", "rolling"}) {
    SCOPED_TRACE(strategy);
    DeployOld();
    if (HasFailure()) return;
    const std::string version = strategy == "blue-green" ? "1.1.0" : "1.2.0";
    const std::string file = File(version, strategy, rollout);

    ProcessResult dry = Apply(file, {"--dry-run"});
    ASSERT_EQ(dry.exitCode, 0) << Describe(dry);
    EXPECT_THAT(dry.out,
                HasSubstr("Waves:\n   Wave 1 of 2: 1 cloudlet(s) in EU (paris-1); healthy for 200ms; then "
                          "a pause until apply is run again\n   Wave 2 of 2: 2 cloudlet(s) in EU "
                          "(munich-1, oslo-1)\n"));

    ProcessResult paused = Sampled(file);
    ASSERT_EQ(paused.exitCode, 3) << Describe(paused);
    EXPECT_THAT(paused.out, HasSubstr("\nPaused after wave 1 of 2: 1 of 3 cloudlets on " + version +
                                      "; run apply again to continue\n"));
    Sample held = StatesByCloudlet(Emu().State());
    for (const std::string& cl : kCloudlets) {
      // One version on each: the canary runs the new one, the others the old one.
      ASSERT_EQ(held[cl].size(), 1u) << cl;
      EXPECT_EQ(held[cl].begin()->first, cl == "paris-1" ? version : "1.0.0") << cl;
      EXPECT_EQ(held[cl].begin()->second, "Ready") << cl;
    }

    ProcessResult resumed = Sampled(file);
    ASSERT_EQ(resumed.exitCode, 0) << Describe(resumed);
    EXPECT_THAT(resumed.out, HasSubstr("waves 1-1 done; continuing with wave 2"));
    held = StatesByCloudlet(Emu().State());
    for (const std::string& cl : kCloudlets) {
      ASSERT_EQ(held[cl].size(), 1u) << cl;
      EXPECT_EQ(held[cl].begin()->first, version) << cl;
    }
    std::vector<std::string> apps;
    for (const auto& a : Emu().State().Apps) apps.push_back(a.App.Key.Version);
    EXPECT_EQ(apps, std::vector<std::string>{version}) << "the old app is retired after the last wave";
    ASSERT_EQ(Ulvane({"delete", "-f", file, "--auto-approve", "--api-version", GetParam()}).exitCode, 0);
  }
}

const std::string kCanaryPause =
    "  rollout:\n"
    "    waves:\n"
    "      - cloudlets: [paris-1]\n"
    "        pause: manual\n";

TEST_P(Waves, AfterAPauseStatusNamesTheWavesAndRolloutAbortTakesTheCanaryBack) {
  for (const std::string strategy : {"blue-green", "rolling"}) {
    SCOPED_TRACE(strategy);
    DeployOld();
    if (HasFailure()) return;
    const std::string file = File("1.1.0", strategy, kCanaryPause);
    ASSERT_EQ(Apply(file).exitCode, 3);

    ProcessResult status = Ulvane({"status", "-f", file, "--api-version", GetParam()});
    ASSERT_EQ(status.exitCode, 0) << Describe(status);
    EXPECT_THAT(status.out, HasSubstr("\nRollout of version 1.1.0: 1 of 3 cloudlets on it; 1.0.0 on 2\n"
                                      "   waves 1-1 of 2 done; paused after wave 1 (pause: manual)\n"
                                      "   next: Wave 2 of 2: 2 cloudlet(s) in EU (munich-1, oslo-1)\n"));
    status = Ulvane({"status", "-f", file, "--api-version", GetParam(), "--output", "json"});
    EXPECT_THAT(status.out, HasSubstr("\"waves_done\":1,\"paused_after\":1,\"next_wave\":2,"));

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

    ProcessResult nothing = Abort(file);
    EXPECT_EQ(nothing.exitCode, 1);
    EXPECT_THAT(nothing.err,
                HasSubstr("Error: failed to plan the rollout abort: nothing to abort: none of the 3 "
                          "cloudlet(s) of the file runs guestbook version 1.1.0\n"));
    ASSERT_EQ(
        Ulvane({"delete", "-f", File("1.0.0", "recreate"), "--auto-approve", "--api-version", GetParam()})
            .exitCode,
        0);
  }
}

// The old version fails to start again on the canary: the abort is undone as a failed apply is,
// and the canary keeps serving the new version.
TEST_P(Waves, AFailedRolloutAbortIsReportedAndUndone) {
  const std::string state = (Dir() / "state.json").string();
  StartEmulator({"--state", state, "--ready-after", "1s"});
  DeployOld();
  if (HasFailure()) return;
  const std::string file = File("1.1.0", "blue-green", kCanaryPause);
  ASSERT_EQ(Apply(file).exitCode, 3);
  const Sample paused = StatesByCloudlet(Emu().State());
  ASSERT_EQ(Emu().Stop(), 0);
  StartEmulator({"--state", state, "--ready-after", "1s", "--fail-ready", "1.0.0"});
  ASSERT_EQ(StatesByCloudlet(Emu().State()), paused);

  ProcessResult r = Sampled(file, [&](const std::string& f) {
    return Abort(f, {"--auto-approve", "--output", "json"});
  });
  ASSERT_EQ(r.exitCode, 1) << Describe(r);
  EXPECT_THAT(r.err, HasSubstr("Deployment failed, attempting rollback..."));
  EXPECT_THAT(r.err, HasSubstr("Error: rollout abort failed: health check failed: "));
  EXPECT_THAT(r.out, HasSubstr("\"command\":\"rollout abort\""));
  EXPECT_THAT(r.out, HasSubstr("\"rollback_success\":true"));
  EXPECT_EQ(StatesByCloudlet(Emu().State()), paused) << "what the abort started is removed again";
  EXPECT_EQ(AppVersions(Emu().State()), (std::set<std::string>{"1.0.0", "1.1.0"}));
}

INSTANTIATE_TEST_SUITE_P(E2E, Waves, ::testing::Values("v1", "v2"));

}  // namespace
}  // namespace ulvane::e2e
