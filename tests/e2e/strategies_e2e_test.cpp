// Updates to a new version without an outage, end to end: the real ulvane against the real
// emulator, whose new instances take a second to become Ready, in both API versions. While
// blue-green and rolling update three cloudlets the platform is sampled every 100 ms: every
// cloudlet has a Ready instance in every sample, blue-green deletes no old instance before all
// new ones are Ready, and rolling starts no more than --batch instances at once. A new version
// that never becomes Ready leaves the platform as it was.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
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

using Sample = Placement;

class Strategies : public E2ETest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    deployment_ = CopyExamples();
    StartEmulator({"--ready-after", "1s", "--never-ready", "9.9.9", "--progress-interval", "200ms"});
  }

  // The file at `version` with `strategy`.
  std::string File(const std::string& version, const std::string& strategy) {
    std::string text = deployment_;
    text.replace(text.find("appVersion: \"1.0.0\""), 19, "appVersion: \"" + version + "\"");
    text.replace(text.find("deploymentStrategy: recreate"), 28, "deploymentStrategy: " + strategy);
    return WriteFile("deploy/deployment.yaml", text);
  }
  ProcessResult Apply(const std::string& file, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"apply", "-f", file, "--auto-approve", "--api-version", GetParam()};
    args.insert(args.end(), more.begin(), more.end());
    return Ulvane(args);
  }
  // Version 1.0.0 on the three cloudlets, Ready (recreate does not wait, so the second is spent here).
  void DeployOld() {
    ProcessResult r = Apply(File("1.0.0", "recreate"));
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    for (int i = 0; i < 40; ++i) {
      bool ready = true;
      for (const auto& [c, versions] : StatesByCloudlet(Emu().State()))
        ready = ready && versions.at("1.0.0") == "Ready";
      if (ready) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "1.0.0 never became Ready";
  }

  // Runs the update while sampling the platform every 100 ms; the samples in order.
  std::vector<Sample> UpdateSampled(const std::string& file, std::vector<std::string> more,
                                    ProcessResult& result) {
    std::atomic<bool> done{false};
    std::thread run([&] {
      result = Apply(file, more);
      done = true;
    });
    std::vector<Sample> samples;
    while (!done) {
      samples.push_back(StatesByCloudlet(Emu().State()));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    run.join();
    samples.push_back(StatesByCloudlet(Emu().State()));
    return samples;
  }

  std::string deployment_;
};

TEST_P(Strategies, UpdatesKeepAReadyInstanceOnEveryCloudlet) {
  struct Case {
    std::string strategy;
    std::vector<std::string> options;
    int batch;  // rolling: most new instances starting at once
  };
  for (const Case& c : {Case{"blue-green", {}, 3}, Case{"rolling", {"--batch", "2"}, 2}}) {
    SCOPED_TRACE(c.strategy);
    DeployOld();
    if (HasFailure()) return;
    // Each case starts from 1.0.0; the previous one left 1.1.0 behind.
    const std::string file = File("1.1.0", c.strategy);
    ProcessResult r;
    const std::vector<Sample> samples = UpdateSampled(file, c.options, r);
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_THAT(r.out, HasSubstr("Retired old version resources (4):"));
    ASSERT_GE(samples.size(), 5u) << "the update took a second at least";

    bool allNewReady = false;
    for (std::size_t k = 0; k < samples.size(); ++k) {
      const Sample& s = samples[k];
      int starting = 0;
      int newReady = 0;
      for (const std::string& cl : kCloudlets) {
        const auto it = s.find(cl);
        const bool serving = it != s.end() && std::ranges::any_of(it->second, [](const auto& v) {
                               return v.second == "Ready";
                             });
        EXPECT_TRUE(serving) << cl << " had no Ready instance in sample " << k;
        if (it == s.end()) continue;
        if (auto n = it->second.find("1.1.0"); n != it->second.end()) {
          starting += n->second == "Creating" ? 1 : 0;
          newReady += n->second == "Ready" ? 1 : 0;
        }
      }
      // The old instances may go in the very sample that first shows every new one Ready: the
      // health reads notice within a fraction of a second, faster than the samples come.
      allNewReady = allNewReady || newReady == 3;
      if (c.strategy == "blue-green" && !allNewReady) {
        for (const std::string& cl : kCloudlets) {
          const auto it = s.find(cl);
          EXPECT_TRUE(it != s.end() && it->second.contains("1.0.0"))
              << "old instance on " << cl << " gone too early, sample " << k;
        }
      }
      EXPECT_LE(starting, c.batch) << "sample " << k;
    }
    const emulator::StoreDocument after = Emu().State();
    EXPECT_EQ(AppVersions(after), std::set<std::string>{"1.1.0"});
    for (const auto& [cl, versions] : StatesByCloudlet(after))
      EXPECT_EQ(versions, (std::map<std::string, std::string>{{"1.1.0", "Ready"}})) << cl;

    // Back to 1.0.0 for the next case: delete everything.
    ASSERT_EQ(Ulvane({"delete", "-f", file, "--auto-approve", "--api-version", GetParam()}).exitCode, 0);
  }
}

TEST_P(Strategies, ANewVersionThatNeverBecomesReadyLeavesThePlatformAsItWas) {
  DeployOld();
  if (HasFailure()) return;
  const emulator::StoreDocument before = Emu().State();
  for (const std::string strategy : {"blue-green", "rolling"}) {
    SCOPED_TRACE(strategy);
    ProcessResult r = Apply(File("9.9.9", strategy), {"--health-timeout", "1s"});
    EXPECT_EQ(r.exitCode, 1) << Describe(r);
    EXPECT_THAT(r.err, HasSubstr("is not Ready after 1s (state Creating)"));
    const emulator::StoreDocument after = Emu().State();
    EXPECT_EQ(AppVersions(after), AppVersions(before));
    EXPECT_EQ(StatesByCloudlet(after), StatesByCloudlet(before));
  }
  // The recreate file sees the version it does not retire; status of a blue-green file calls it
  // drift, and delete --app-version removes it.
  File("2.0.0", "blue-green");
  ProcessResult status = Ulvane({"status", "-f", (Dir() / "deploy/deployment.yaml").string(), "--api-version",
                                 GetParam(), "--detailed-exitcode"});
  EXPECT_EQ(status.exitCode, 2) << Describe(status);
  EXPECT_THAT(status.out, HasSubstr("version 1.0.0 left over"));
  ProcessResult removed = Ulvane({"delete", "-f", (Dir() / "deploy/deployment.yaml").string(),
                                  "--app-version", "1.0.0", "--auto-approve", "--api-version", GetParam()});
  EXPECT_EQ(removed.exitCode, 0) << Describe(removed);
  EXPECT_TRUE(Emu().State().Apps.empty());
  EXPECT_TRUE(Emu().State().Instances.empty());
}

INSTANTIATE_TEST_SUITE_P(E2E, Strategies, ::testing::Values("v1", "v2"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
}  // namespace ulvane::e2e
