// SIGINT and SIGTERM sent to `ulvane apply` and `ulvane delete` at chosen moments, against a
// platform on 127.0.0.1 whose operations can be held, and what the platform holds afterwards.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli_fixture.hpp"
#include "cli/interrupt/gated_platform.hpp"

namespace ulvane::cli {
namespace {

using namespace std::chrono_literals;
using interrupt_testing::GatedPlatform;
using sdk::ApiVersion;
using ::testing::HasSubstr;
using ::testing::Not;
using ulvane::testing::ProcessResult;
using ulvane::testing::RunningProcess;
using Control = std::function<void(const RunningProcess&)>;

constexpr std::string_view kNotice =
    "Interrupt received: stopping after the current step; press Ctrl-C again to exit at once\n";
constexpr std::string_view kTermNotice =
    "SIGTERM received: stopping after the current step; a second signal exits at once\n";
constexpr const char* kOldManifest = "kind: Deployment\nmetadata: {name: old}\n";
constexpr const char* kNewManifest = "kind: Deployment\nmetadata: {name: new}\n";

const sdk::AppKey kAppKey{"acme", "web", "1.0"};
sdk::AppInstanceKey instanceKey(const std::string& cloudlet) {
  return {"acme", "web-1.0-instance", {"edge", cloudlet}};
}

size_t count(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class InterruptProcessTest : public CliProcessTest {
 protected:
  // A deployment of app acme/web 1.0 from a Kubernetes manifest onto the given cloudlets.
  std::string writeDeployment(const std::vector<std::string>& cloudlets) {
    WriteFile("manifest.yaml", kNewManifest);
    std::string doc = R"(kind: ulvane-deployment
metadata:
  name: web
  appVersion: "1.0"
  organization: acme
spec:
  k8sApp:
    manifestFile: manifest.yaml
  infraTemplate:
)";
    for (const auto& c : cloudlets) {
      doc += "    - {region: EU, cloudletOrg: edge, cloudletName: " + c + ", flavorName: m4.small}\n";
    }
    return WriteFile("deployment.yaml", doc);
  }

  // The app and its instances as an earlier deployment left them, with another manifest, so the
  // app is an update.
  void putDeployed(const std::vector<std::string>& cloudlets) {
    sdk::App app;
    app.Key = kAppKey;
    app.Deployment = "kubernetes";
    app.DeploymentManifest = kOldManifest;
    app.DefaultFlavor.Name = "m4.small";
    platform().PutApp(app);
    for (const auto& c : cloudlets) {
      sdk::AppInstance inst;
      inst.Key = instanceKey(c);
      inst.AppKey = kAppKey;
      inst.Flavor.Name = "m4.small";
      inst.State = "Ready";
      platform().PutInstance(inst);
    }
  }

  // With a `reader`, ulvane's standard output goes to it through a pipe (bash runs the pipeline
  // and exits with ulvane's status).
  ProcessResult run(const std::vector<std::string>& args, Control control, bool holdStdin = false,
                    const std::string& reader = "") {
    ulvane::testing::ProcessOptions options;
    options.args = args;
    if (!reader.empty()) {
      options.args = ulvane::testing::PipedThrough(ULVANE_BINARY, args, reader);
    }
    options.env = env_;
    options.env["ULVANE_BASE_URL"] = platform().BaseURL();
    options.env["ULVANE_API_VERSION"] = version_ == ApiVersion::V1 ? "v1" : "v2";
#ifdef __SANITIZE_THREAD__
    // The sanitizer's own pause at exit (a second by default) is not the program's.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    options.env["TSAN_OPTIONS"] = std::string(tsan ? tsan : "") + ":atexit_sleep_ms=0";
#endif
    options.holdStdin = holdStdin;
    options.control = std::move(control);
    options.timeout = 60s;
    auto result = ulvane::testing::RunProcess(reader.empty() ? ULVANE_BINARY : "/bin/bash", options);
    EXPECT_FALSE(result.timedOut) << result.out << result.err;
    return result;
  }

  // Runs `args`, sends `sig` once the platform holds the first `op`, and lets that operation go on
  // once the notice is out.
  ProcessResult runSignalledDuring(const std::string& op, const std::vector<std::string>& args,
                                   int sig = SIGINT, int skip = 0) {
    auto hold = platform().HoldNext(op, skip);
    return run(args, [&](const RunningProcess& p) {
      hold.arrived->Wait();
      p.Signal(sig);
      p.WaitForErr(sig == SIGTERM ? kTermNotice : kNotice);
      hold.release->Open();
    });
  }

  // Runs `args` (with a --timeout, or with a `reader` that goes away once the first `op` is in:
  // it reads up to the deployment's start, then blocks on the FIFO `go` until the test writes
  // to it), and lets that operation go on once the platform holds it and the run has said
  // `notice`.
  ProcessResult runStoppedDuring(const std::string& op, std::vector<std::string> args,
                                 std::string_view notice, bool pipeClosed = false) {
    auto hold = platform().HoldNext(op);
    const std::string go = (home_ / "go").string();
    std::filesystem::remove(go);
    if (pipeClosed && ::mkfifo(go.c_str(), 0600) != 0) ADD_FAILURE() << "cannot make the FIFO " << go;
    const std::string reader = "{ sed '/Starting deployment/q'; read -r _ < " + go + "; }";
    return run(
        args,
        [&](const RunningProcess& p) {
          hold.arrived->Wait();
          if (pipeClosed) WriteFile(go, "\n");  // opens the FIFO: the reader goes
          p.WaitForErr(notice);
          hold.release->Open();
        },
        false, pipeClosed ? reader : "");
  }

  GatedPlatform& platform() {
    return *platform_;
  }
  std::vector<std::string> changes() const {
    return platform_->Journal();
  }
  void resetPlatform(ApiVersion version = ApiVersion::V2) {
    version_ = version;
    platform_ = std::make_unique<GatedPlatform>(version);
  }

  ApiVersion version_ = ApiVersion::V2;
  std::unique_ptr<GatedPlatform> platform_ = std::make_unique<GatedPlatform>(ApiVersion::V2);
};

using Clock = std::chrono::steady_clock;

// The old app and instance are back as the platform held them.
void expectOldDeployment(const GatedPlatform& platform) {
  auto app = platform.FindApp(kAppKey);
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->DeploymentManifest, kOldManifest);
  EXPECT_EQ(app->Deployment, "kubernetes");
  EXPECT_EQ(app->DefaultFlavor.Name, "m4.small");
  auto inst = platform.FindInstance(instanceKey("munich"));
  ASSERT_TRUE(inst.has_value());
  EXPECT_EQ(interrupt_testing::AppId(inst->AppKey), interrupt_testing::AppId(kAppKey));
  EXPECT_EQ(inst->Flavor.Name, "m4.small");
}

const std::string kMunich = "acme/web-1.0-instance@edge/munich";
const std::string kBerlin = "acme/web-1.0-instance@edge/berlin";

TEST_F(InterruptProcessTest, SignalDuringThePauseAfterInstanceDeletionRestoresTheInstance) {
  // SIGTERM does what the first SIGINT does.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    resetPlatform();
    putDeployed({"munich"});
    auto file = writeDeployment({"munich"});
    Clock::time_point signalled{};
    auto r = run({"apply", "-f", file, "--auto-approve"}, [&](const RunningProcess& p) {
      if (!p.WaitForErr("Waiting 5s for namespace termination to complete...")) return;
      signalled = Clock::now();
      p.Signal(sig);
    });

    EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
    EXPECT_EQ(count(r.err, sig == SIGTERM ? kTermNotice : kNotice), 1u) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Error: deployment failed: context canceled"));
    // The pause ended at once, not after its 5 s.
    EXPECT_LT(r.ended - signalled, 4s);
    EXPECT_EQ(changes(), (std::vector<std::string>{"DeleteAppInst " + kMunich, "CreateAppInst " + kMunich}));
    expectOldDeployment(platform());
  }
}

TEST_F(InterruptProcessTest, SignalDuringTheAppCreationLetsItFinishThenRollsBack) {
  putDeployed({"munich"});
  auto file = writeDeployment({"munich"});
  auto r = runSignalledDuring("CreateApp", {"apply", "-f", file, "--auto-approve"});

  EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("Error: deployment failed: "));
  EXPECT_THAT(r.err, HasSubstr("context canceled"));
  // The creation in flight completed; no instance creation started; the rollback deleted the new
  // app and re-created the old one and its instance from the backups.
  EXPECT_EQ(changes(), (std::vector<std::string>{"DeleteAppInst " + kMunich, "DeleteApp acme/web/1.0",
                                                 "CreateApp acme/web/1.0", "DeleteApp acme/web/1.0",
                                                 "CreateApp acme/web/1.0", "CreateAppInst " + kMunich}));
  expectOldDeployment(platform());
}

// Stopped while the backups are read: the backup in flight completes, the next one is not read,
// so nothing is deleted and the rollback has nothing to restore; it reports success, truly.
TEST_F(InterruptProcessTest, SignalDuringTheBackupsDeletesNothing) {
  putDeployed({"munich", "berlin"});
  auto file = writeDeployment({"munich", "berlin"});
  // The planner reads both instances first; the third read is the backup of munich.
  auto r = runSignalledDuring("ShowAppInst", {"apply", "-f", file, "--auto-approve"}, SIGINT, 2);

  EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("Error: deployment failed: failed to backup instance web-1.0-instance "
                               "before deletion: context canceled"));
  EXPECT_THAT(r.err, HasSubstr("Rollback completed successfully"));
  EXPECT_THAT(r.err, Not(HasSubstr("Restoring instance")));
  EXPECT_TRUE(changes().empty());
  expectOldDeployment(platform());
  EXPECT_TRUE(platform().FindInstance(instanceKey("berlin")).has_value());
}

TEST_F(InterruptProcessTest, FreshDeploymentStoppedAfterTheAppCreationLeavesNothingBehind) {
  // Version 1 has no backups; what the run created is undone all the same.
  for (ApiVersion version : {ApiVersion::V1, ApiVersion::V2}) {
    SCOPED_TRACE(version == ApiVersion::V1 ? "v1" : "v2");
    resetPlatform(version);
    auto file = writeDeployment({"munich"});
    auto r = runSignalledDuring("CreateApp", {"apply", "-f", file, "--auto-approve"}, SIGTERM);

    EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("context canceled"));
    EXPECT_EQ(changes(), (std::vector<std::string>{"CreateApp acme/web/1.0", "DeleteApp acme/web/1.0"}));
    EXPECT_FALSE(platform().FindApp(kAppKey).has_value());
  }
}

TEST_F(InterruptProcessTest, SignalDuringPlanningChangesNothing) {
  putDeployed({"munich"});
  auto file = writeDeployment({"munich"});
  auto r = runSignalledDuring("ShowApp", {"apply", "-f", file, "--auto-approve"});

  EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("context canceled"));
  EXPECT_THAT(r.out, Not(HasSubstr("Starting deployment")));
  EXPECT_TRUE(changes().empty());
  expectOldDeployment(platform());
}

TEST_F(InterruptProcessTest, SignalAtThePromptExitsAtOnce) {
  for (const char* command : {"apply", "delete"}) {
    SCOPED_TRACE(command);
    resetPlatform();
    putDeployed({"munich"});
    auto file = writeDeployment({"munich"});
    auto r = run(
        {command, "-f", file},
        [](const RunningProcess& p) {
          if (p.WaitForOut("(yes/no): ")) p.Signal(SIGINT);
        },
        /*holdStdin=*/true);

    EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("(yes/no): \n"));
    EXPECT_THAT(r.err, Not(HasSubstr(kNotice)));
    EXPECT_TRUE(changes().empty());
    expectOldDeployment(platform());
  }
}

TEST_F(InterruptProcessTest, SecondSignalDuringASlowCreationExitsAtOnce) {
  auto file = writeDeployment({"munich"});
  auto hold = platform().HoldNext("CreateAppInst");
  Clock::time_point second{};
  auto r = run({"apply", "-f", file, "--auto-approve"}, [&](const RunningProcess& p) {
    hold.arrived->Wait();
    p.Signal(SIGINT);
    p.WaitForErr(kNotice);
    second = Clock::now();
    p.Signal(SIGINT);
  });
  // The held creation never answers before the process has gone.
  hold.release->Open();

  EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
  EXPECT_LT(r.ended - second, 1s);
  EXPECT_EQ(count(r.err, kNotice), 1u);
  // The creation was accepted: the platform may well finish it.
  EXPECT_THAT(r.err, HasSubstr("Exiting at once; what was in flight may still complete on the platform: "
                               "creating instance web-1.0-instance on edge:munich\n"));
}

// A deadline or a reader that goes away stops the run as a first signal does: the creation in
// flight completes, nothing new starts, and the rollback undoes all of it. The deadline's
// failure says so (in the JSON document too), with status 1; the closed pipe's ends with 141.
TEST_F(InterruptProcessTest, DeadlineAndClosedStdoutStopTheRunAndRollBack) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string notice;
    bool pipeClosed;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"deadline",
       {"--timeout", "2s"},
       "Deadline of 2s passed: stopping after the current step\n",
       false,
       1,
       "Error: deadline of 2s passed\n"},
      {"deadline, JSON",
       {"--timeout", "2s", "--output", "json"},
       "Deadline of 2s passed: stopping after the current step\n",
       false,
       1,
       "Error: deadline of 2s passed\n"},
      {"closed standard output",
       {},
       "Standard output was closed: stopping after the current step\n",
       true,
       141,
       "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetPlatform();
    auto file = writeDeployment({"munich"});
    std::vector<std::string> args = {"apply", "-f", file, "--auto-approve"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = runStoppedDuring("CreateApp", args, c.notice, c.pipeClosed);

    EXPECT_EQ(r.exitCode, c.status) << r.out << r.err;
    EXPECT_EQ(count(r.err, c.notice), 1u) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_EQ(changes(), (std::vector<std::string>{"CreateApp acme/web/1.0", "DeleteApp acme/web/1.0"}));
    EXPECT_FALSE(platform().FindApp(kAppKey).has_value());
    if (c.name == std::string("deadline, JSON")) {
      EXPECT_THAT(r.out, HasSubstr("\"outcome\":\"failed\""));
      EXPECT_THAT(r.out, HasSubstr("\"error\":\"deadline of 2s passed\""));
    }
    if (c.pipeClosed) {
      // The reader's output: everything up to the line it stopped at.
      EXPECT_THAT(r.out, ::testing::EndsWith("🚀 Starting deployment...\n"));
    }
  }
}

TEST_F(InterruptProcessTest, StepThatCompletesTheDeploymentIsReportedAsItEnded) {
  auto file = writeDeployment({"munich"});
  auto r = runSignalledDuring("CreateAppInst", {"apply", "-f", file, "--auto-approve"});

  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("✅ Deployment completed successfully in "));
  EXPECT_EQ(changes(), (std::vector<std::string>{"CreateApp acme/web/1.0", "CreateAppInst " + kMunich}));
}

TEST_F(InterruptProcessTest, DeleteStopsBetweenDeletionsAndReportsWhatWasDeleted) {
  putDeployed({"munich", "berlin"});
  auto file = writeDeployment({"munich", "berlin"});
  auto r = runSignalledDuring("DeleteAppInst", {"delete", "-f", file, "--auto-approve"});

  EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
  ASSERT_EQ(changes().size(), 1u);
  const std::string deleted = changes()[0];
  EXPECT_THAT(deleted, ::testing::StartsWith("DeleteAppInst acme/web-1.0-instance@edge/"));
  EXPECT_THAT(r.out, HasSubstr("Deleted resources:\n   ✅ instance web-1.0-instance\n"));
  EXPECT_THAT(r.err, HasSubstr("context canceled"));
  // The other instance and the app are still there.
  EXPECT_TRUE(platform().FindApp(kAppKey).has_value());
  const bool munichGone = deleted == "DeleteAppInst " + kMunich;
  EXPECT_NE(platform().FindInstance(instanceKey("munich")).has_value(), munichGone);
  EXPECT_EQ(platform().FindInstance(instanceKey("berlin")).has_value(), munichGone);
}

// Five deletions in flight when the signal comes: all five finish and are reported, no other
// starts, the app stays; in both versions.
TEST_F(InterruptProcessTest, ParallelDeleteLetsTheDeletionsInFlightFinishAndStartsNoMore) {
  const std::vector<std::string> cloudlets = {"c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8"};
  for (ApiVersion version : {ApiVersion::V1, ApiVersion::V2}) {
    SCOPED_TRACE(version == ApiVersion::V1 ? "v1" : "v2");
    resetPlatform(version);
    putDeployed(cloudlets);
    auto file = writeDeployment(cloudlets);
    auto held = platform().HoldEvery("DeleteAppInst", 5);
    auto r = run({"delete", "-f", file, "--auto-approve", "--parallel", "5"}, [&](const RunningProcess& p) {
      held.arrived->Wait();
      p.Signal(SIGINT);
      p.WaitForErr(kNotice);
      held.release->Open();
    });

    EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
    ASSERT_EQ(changes().size(), 5u) << ::testing::PrintToString(changes());
    for (const auto& change : changes()) EXPECT_THAT(change, ::testing::StartsWith("DeleteAppInst "));
    EXPECT_TRUE(platform().FindApp(kAppKey).has_value());
    EXPECT_EQ(count(r.out, "   ✅ instance web-1.0-instance\n"), 5u) << r.out;
    EXPECT_EQ(count(r.err, "Successfully deleted instance: web-1.0-instance"), 5u) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Failed to delete instance web-1.0-instance: context canceled"));
    EXPECT_THAT(r.err, HasSubstr("context canceled"));
    EXPECT_EQ(count(r.err, kNotice), 1u);
  }
}

TEST_F(InterruptProcessTest, JsonModeStillWritesTheDocumentOfAStoppedRun) {
  putDeployed({"munich", "berlin"});
  auto file = writeDeployment({"munich", "berlin"});
  auto r = runSignalledDuring("DeleteAppInst", {"delete", "-f", file, "--auto-approve", "--output", "json"});

  EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
  // One document on standard output, everything else (the deleted list included) on standard
  // error.
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.front(), '{');
  EXPECT_EQ(count(r.out, "\n"), 1u) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\"outcome\":\"failed\""));
  EXPECT_THAT(r.out, HasSubstr("context canceled"));
  EXPECT_THAT(r.err, HasSubstr("Deleted resources:\n   ✅ instance web-1.0-instance\n"));
  EXPECT_EQ(platform().Journal().size(), 1u);
}

}  // namespace
}  // namespace ulvane::cli
