// Runs cut short end to end: the real ulvane against the real emulator in both API versions,
// interrupted (SIGINT once, SIGTERM, SIGINT twice) while blue-green creates, waits for health and
// retires, and a rolling update whose emulator stalls (SIGSTOP: connections are still accepted,
// nothing answers) or is killed. The emulator's creations, deletions and readiness take a second
// each, so every moment is reached through the log lines, never by sleeping.
#include <signal.h>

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

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ulvane::testing::RunningProcess;

const std::vector<std::string> kCloudlets = {"munich-1", "paris-1", "oslo-1"};

using Holding = Placement;
std::set<std::string> versionsOfInstances(const emulator::StoreDocument& doc) {
  std::set<std::string> out;
  for (const auto& i : doc.Instances) out.insert(i.AppInst.AppKey.Version);
  return out;
}
bool everyCloudletServes(const Holding& h) {
  for (const std::string& c : kCloudlets) {
    const auto it = h.find(c);
    if (it == h.end() || std::ranges::none_of(it->second, [](const auto& v) { return v.second == "Ready"; }))
      return false;
  }
  return true;
}

class Interrupts : public E2ETest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    deployment_ = CopyExamples();
    StartEmulator({"--ready-after", "2s", "--create-duration", "1s", "--delete-duration", "1s",
                   "--progress-interval", "200ms"});
  }

  std::string File(const std::string& version, const std::string& strategy) {
    std::string text = deployment_;
    text.replace(text.find("appVersion: \"1.0.0\""), 19, "appVersion: \"" + version + "\"");
    text.replace(text.find("deploymentStrategy: recreate"), 28, "deploymentStrategy: " + strategy);
    return WriteFile("deploy/deployment.yaml", text);
  }
  ProcessResult Apply(const std::string& file, std::vector<std::string> more = {},
                      std::function<void(const RunningProcess&)> control = {}) {
    std::vector<std::string> args = {"apply", "-f", file, "--auto-approve", "--api-version", GetParam()};
    args.insert(args.end(), more.begin(), more.end());
    return Ulvane(args, {}, "", std::move(control));
  }
  // Version 1.0.0 on the three cloudlets, Ready.
  void DeployOld() {
    ProcessResult r = Apply(File("1.0.0", "recreate"));
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    for (int i = 0; i < 60; ++i) {
      if (everyCloudletServes(StatesByCloudlet(Emu().State()))) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "1.0.0 never became Ready";
  }

  std::string deployment_;
};

constexpr const char* kExitAtOnce =
    "Exiting at once; what was in flight may still complete on the platform: ";

TEST_P(Interrupts, BlueGreenStoppedBeforeItsRetirementLeavesTheOldVersionAlone) {
  struct Case {
    std::string moment;  // the log line after which the signal goes
    std::vector<int> signals;
    bool creating;  // and the platform already creates a new instance
  };
  const std::vector<Case> cases = {
      {"Phase 2: Creating 3 new instances", {SIGINT}, true},
      {"Phase 3: Waiting for 3 new instances to be Ready", {SIGTERM}, false},
      {"Phase 2: Creating 3 new instances", {SIGINT, SIGINT}, true},
  };
  DeployOld();
  if (HasFailure()) return;
  const Holding before = StatesByCloudlet(Emu().State());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moment + " x" + std::to_string(c.signals.size()));
    const ProcessResult r = Apply(File("1.1.0", "blue-green"), {}, [&](const RunningProcess& p) {
      ASSERT_TRUE(p.WaitForErr(c.moment));
      while (c.creating && !versionsOfInstances(Emu().State()).contains("1.1.0"))
        std::this_thread::sleep_for(10ms);
      p.Signal(c.signals[0]);
      if (c.signals.size() > 1) {
        ASSERT_TRUE(p.WaitForErr("press Ctrl-C again"));
        p.Signal(c.signals[1]);
      }
    });
    EXPECT_EQ(r.exitCode, 130) << Describe(r);
    if (c.signals.size() == 1) {
      // Stopped after the step: what it created is removed, the old version serves throughout.
      EXPECT_THAT(r.err, HasSubstr("Rollback completed successfully")) << Describe(r);
      EXPECT_EQ(StatesByCloudlet(Emu().State()), before);
      EXPECT_EQ(AppVersions(Emu().State()), std::set<std::string>{"1.0.0"});
    } else {
      // Exited at once, and the old version was never touched.
      EXPECT_FALSE(r.timedOut) << Describe(r);
      EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Rollback completed successfully"))) << Describe(r);
      const Holding now = StatesByCloudlet(Emu().State());
      for (const std::string& cl : kCloudlets) EXPECT_EQ(now.at(cl).at("1.0.0"), "Ready") << cl;
      // What it left is the next run's to retire or finish.
    }
  }
}

TEST_P(Interrupts, BlueGreenStoppedDuringItsRetirementKeepsTheNewVersion) {
  DeployOld();
  if (HasFailure()) return;
  const ProcessResult r = Apply(File("1.1.0", "blue-green"), {}, [](const RunningProcess& p) {
    ASSERT_TRUE(p.WaitForErr("Phase 4: Retiring"));
    p.Signal(SIGINT);
  });
  EXPECT_EQ(r.exitCode, 130) << Describe(r);
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Rollback completed successfully"))) << Describe(r);
  const Holding now = StatesByCloudlet(Emu().State());
  EXPECT_TRUE(everyCloudletServes(now)) << Describe(r);
  for (const std::string& cl : kCloudlets) EXPECT_EQ(now.at(cl).at("1.1.0"), "Ready") << cl;
  // The retirement is finished by the next run of the same file.
  const ProcessResult again = Apply(File("1.1.0", "blue-green"));
  EXPECT_EQ(again.exitCode, 0) << Describe(again);
  EXPECT_EQ(AppVersions(Emu().State()), std::set<std::string>{"1.1.0"});
  for (const auto& [cl, versions] : StatesByCloudlet(Emu().State()))
    EXPECT_EQ(versions, (std::map<std::string, std::string>{{"1.1.0", "Ready"}})) << cl;
}

TEST_P(Interrupts, RollingOnAStalledEmulatorExitsOnTheSecondSignal) {
  DeployOld();
  if (HasFailure()) return;
  const ProcessResult r = Apply(File("1.1.0", "rolling"), {"--batch", "2"}, [&](const RunningProcess& p) {
    ASSERT_TRUE(p.WaitForErr("Batch 2/2"));
    Emu().Signal(SIGSTOP);
    p.Signal(SIGINT);
    ASSERT_TRUE(p.WaitForErr("press Ctrl-C again"));
    p.Signal(SIGINT);
  });
  Emu().Signal(SIGCONT);
  EXPECT_EQ(r.exitCode, 130) << Describe(r);
  EXPECT_FALSE(r.timedOut) << Describe(r);
  // The first batch moved, the second kept its old instance.
  const Holding now = StatesByCloudlet(Emu().State());
  EXPECT_TRUE(everyCloudletServes(now));
  EXPECT_EQ(now.at("oslo-1").at("1.0.0"), "Ready");
}

TEST_P(Interrupts, RollingWhoseEmulatorIsKilledStopsAndExitsOnTheSecondSignal) {
  // Against a platform that is gone every call spends its retries, and so does every restore:
  // the run alone takes minutes. The person at the terminal stops it; the second signal exits.
  DeployOld();
  if (HasFailure()) return;
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = Apply(File("1.1.0", "rolling"), {"--batch", "2"}, [&](const RunningProcess& p) {
    ASSERT_TRUE(p.WaitForErr("Batch 2/2"));
    Emu().Stop(SIGKILL);
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.WaitForErr("a second signal exits at once"));
    p.Signal(SIGTERM);
  });
  EXPECT_EQ(r.exitCode, 130) << Describe(r);
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Rollback completed successfully"))) << Describe(r);
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("completed successfully in"))) << Describe(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

INSTANTIATE_TEST_SUITE_P(E2E, Interrupts, ::testing::Values("v1", "v2"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
}  // namespace ulvane::e2e
