// The apply command as a process against a fake platform on 127.0.0.1. Every scenario avoids the
// engine's retry pauses: refusals are 4xx answers (never retried) and nothing is deleted before a
// creation (no pause after instance deletion).
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/commands/apply.hpp"
#include "cli/declarative_fixture.hpp"

namespace ulvane::cli {
namespace {

constexpr const char* kUnansweredNote =
    "No answer: standard input ended before a yes; nothing was changed. In a pipeline use --auto-approve\n";

constexpr const char* kStrategyLine = "Strategy: recreate (the default: deploymentStrategy not set)\n";

using Args = std::vector<std::string>;

class ApplyCommandTest : public DeclarativeCommandTest {
 protected:
  Args applyArgs(Args extra = {}) {
    Args args{"apply", "-f", deployment_};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  static std::string rule() { return std::string(50, '='); }
  std::string planHead() const {
    return "📄 Loading configuration from: " + deployment_ +
           "\n✅ Configuration loaded successfully: web\n"
           "🔍 Analyzing current state and generating deployment plan...\n";
  }
  // The plan of a deployment that does not exist yet.
  std::string freshPlan() const {
    return planHead() + "\n📋 Deployment Plan:\n" + rule() +
           "\nDeployment plan for 'web':\n- CREATE application 'web'\n  - Create new application\n"
           "- CREATE 2 instance(s) across 2 cloudlet(s)\nEstimated duration: 3m0s\n" +
           rule() + "\n";
  }
  static constexpr const char* kWillPerform = "\nThis will perform 3 actions. Estimated time: 3m0s\n";
  static constexpr const char* kPrompt = "Do you want to proceed? (yes/no): ";
  static std::string deployedEverything() {
    return "\n🚀 Starting deployment...\n\n✅ Deployment completed successfully in D\n\nCompleted actions:\n"
           "   ✅ CREATE web\n   ✅ CREATE web-1.0-instance\n   ✅ CREATE web-1.0-instance\n";
  }

  // The deployment the document describes is on the platform, as the command creates it.
  void expectDeployed() {
    auto apps = platform_.Apps();
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].region, "EU");
    EXPECT_EQ(apps[0].app.Key.Name, "web");
    EXPECT_EQ(apps[0].app.DeploymentManifest, kManifest);
    auto instances = platform_.Instances();
    ASSERT_EQ(instances.size(), 2u);
    std::vector<std::string> cloudlets;
    for (const auto& i : instances) {
      EXPECT_EQ(i.instance.Key.Name, kInstanceName);
      cloudlets.push_back(i.instance.Key.CloudletKey.Organization + "/" + i.instance.Key.CloudletKey.Name);
    }
    std::ranges::sort(cloudlets);
    EXPECT_EQ(cloudlets, (std::vector<std::string>{"edge/munich", "edge2/berlin"}));
  }

  // Log lines of parallel work come in completion order.
  static std::vector<std::string> sortedLog(const std::string& err) {
    std::vector<std::string> lines = LogLines(err);
    for (std::string& line : lines) {
      if (auto at = line.find(" in ");
          at != std::string::npos && line.find("successfully in ") != std::string::npos)
        line = line.substr(0, at) + " in D";
    }
    std::ranges::sort(lines);
    return lines;
  }
};

// Only the first word of the answer counts, and only y, Y, yes and YES proceed; end of input is no.
TEST_F(ApplyCommandTest, Confirmation) {
  struct Case {
    std::string input;
    bool proceed;
  };
  const Case cases[] = {{"yes please\n", true}, {"Y\n", true}, {"Yes\n", false},
                        {"no\n", false},        {"\n", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    platform_.Clear();
    auto r = Run(applyArgs(), c.input);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    if (c.proceed) {
      EXPECT_EQ(StableDurations(r.out), freshPlan() + kWillPerform + kPrompt + deployedEverything());
      auto log = LogLines(r.err);
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.front() + "\n", "!" + std::string(kStrategyLine));
      log.erase(log.begin());
      EXPECT_TRUE(std::ranges::none_of(log, [](const std::string& l) { return l.starts_with("!"); }))
          << r.err;
      EXPECT_TRUE(log.back().starts_with("[ResourceManager] Deployment completed successfully in ")) << r.err;
      expectDeployed();
    } else {
      EXPECT_EQ(r.out, freshPlan() + kWillPerform + kPrompt + "Deployment cancelled.\n");
      // Only the end of input, before any answer, gets the note on standard error.
      EXPECT_EQ(r.err, kStrategyLine + std::string(c.input.empty() ? kUnansweredNote : ""));
      EXPECT_EQ(platform_.Changes(), 0u);
    }
  }
}

TEST_F(ApplyCommandTest, ProgressOptionChangesOnlyStandardError) {
  for (const char* mode : {"auto", "plain", "none"}) {
    SCOPED_TRACE(mode);
    platform_.Clear();
    auto r = Run(applyArgs({"--auto-approve", "--progress", mode}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(StableDurations(r.out), freshPlan() + kWillPerform + deployedEverything());
    EXPECT_EQ(r.err.find('\033'), std::string::npos) << "standard error is not a terminal here";
    expectDeployed();
  }
  platform_.Clear();
  auto bad = Run(applyArgs({"--auto-approve", "--progress", "fancy"}));
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.err.find("--progress"), std::string::npos) << bad.err;
  EXPECT_EQ(platform_.Changes(), 0u);
}

TEST_F(ApplyCommandTest, AutoApproveAsksNothing) {
  auto r = Run(applyArgs({"--auto-approve"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(StableDurations(r.out), freshPlan() + kWillPerform + deployedEverything());
  expectDeployed();
}

// A second run finds everything as the document describes it.
TEST_F(ApplyCommandTest, NothingToDo) {
  ASSERT_EQ(Run(applyArgs({"--auto-approve"})).exitCode, 0);
  server_.ClearRequests();
  auto r = Run(applyArgs(), "yes\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, planHead() + "\n📋 Deployment Plan:\n" + rule() +
                       "\nNo changes required - configuration matches current state\n" + rule() +
                       "\n\n✅ No changes needed. Resources are already in desired state.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(platform_.Changes(), 0u);

  // The dry-run test comes first.
  auto dry = Run(applyArgs({"--dry-run"}));
  EXPECT_TRUE(dry.out.ends_with(rule() + "\n\n🔍 Dry-run complete. No changes were made.\n")) << dry.out;
}

TEST_F(ApplyCommandTest, DryRun) {
  auto r = Run(applyArgs({"--dry-run"}), "yes\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, freshPlan() + "\n🔍 Dry-run complete. No changes were made.\n");
  EXPECT_EQ(r.err, kStrategyLine);
  EXPECT_EQ(platform_.Changes(), 0u);
  // The app's query, then the search for its other versions (a new app has none, so their
  // instances are not asked for).
  EXPECT_EQ(platform_.Calls("ShowApp"), 2u);
  EXPECT_EQ(platform_.Calls("ShowAppInst"), 2u);
}

// The planner's own "Changes:" line stands between the analysing line and the plan.
TEST_F(ApplyCommandTest, ChangesLineBeforeThePlan) {
  sdk::App current;
  current.Key = sdk::AppKey{"acme", "web", "1.0"};
  current.Deployment = "kubernetes";
  current.DeploymentManifest = kManifest;
  current.RequiredOutboundConnections = std::vector<sdk::SecurityRule>{{80, 80, "tcp", "0.0.0.0/0"}};
  platform_.AddApp("EU", current);
  auto r = Run(applyArgs({"--dry-run"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string changes =
      "Outbound connections changed:\n  - Added outbound connection: tcp 443-443 to 0.0.0.0/0\n"
      "  - Removed outbound connection: tcp 80-80 to 0.0.0.0/0\n";
  EXPECT_TRUE(r.out.starts_with(planHead() + "Changes: [" + changes + "]\n\n📋 Deployment Plan:\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n🔍 Dry-run complete. No changes were made.\n")) << r.out;
}

// The platform refuses the instances: the engine's error is reported on standard error with
// status 1, and the rollback removes the app this run created.
TEST_F(ApplyCommandTest, FailedDeployment) {
  platform_.Refuse("CreateAppInst", 400, "no capacity");
  auto r = Run(applyArgs({"--auto-approve"}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, freshPlan() + kWillPerform + "\n🚀 Starting deployment...\n");
  auto log = LogLines(r.err);
  ASSERT_FALSE(log.empty()) << r.err;
  EXPECT_TRUE(
      log.back().starts_with("!Error: deployment failed: failed to create instance web-1.0-instance: "))
      << r.err;
  EXPECT_NE(log.back().find("no capacity"), std::string::npos) << r.err;
  EXPECT_TRUE(std::ranges::count(log, "[ResourceManager] Deployment failed, attempting rollback...") == 1)
      << r.err;
  EXPECT_TRUE(platform_.Apps().empty());
  EXPECT_TRUE(platform_.Instances().empty());
  EXPECT_EQ(platform_.Calls("CreateAppInst"), 2u);
}

// After its last step the run reads the app and both instances back, and fails when someone else
// changed them meanwhile, naming each difference; it undoes nothing of what it did not change.
TEST_F(ApplyCommandTest, ReadBackAfterTheRun) {
  using Apps = std::vector<testing::FakePlatform::StoredApp>;
  using Instances = std::vector<testing::FakePlatform::StoredInstance>;
  struct Case {
    std::string name;
    Args extra;
    // Someone else's change, made right after the run's second (last) instance creation.
    std::function<void(Apps&, Instances&)> change;
    int exitCode;
    std::string error;  // the last line on standard error, "" for none
  };
  const Case cases[] = {
      {"unchanged", {}, nullptr, 0, ""},
      {"flavor",
       {},
       [](Apps&, Instances& instances) {
         for (auto& i : instances)
           if (i.instance.Key.CloudletKey.Name == "berlin") i.instance.Flavor.Name = "m4.large";
       },
       1,
       "!Error: the platform changed during the run: edge2:berlin: instance web-1.0-instance differs from "
       "the "
       "file: Flavor changed: m4.large -> m4.small"},
      {"app and instance gone",
       {},
       [](Apps& apps, Instances& instances) {
         apps.clear();
         std::erase_if(instances, [](const auto& i) { return i.instance.Key.CloudletKey.Name == "munich"; });
       },
       1,
       "!Error: the platform changed during the run: app web 1.0 (EU) differs from the file: Application "
       "does "
       "not exist; edge:munich: instance web-1.0-instance differs from the file: Instance does not exist"},
      {"not verified", {"--no-verify"}, [](Apps& apps, Instances&) { apps.clear(); }, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.Clear();
    if (c.change) {
      platform_.After("CreateAppInst", [this, &c](std::size_t n) {
        if (n == 2) platform_.Edit(c.change);
      });
    }
    Args args = applyArgs({"--auto-approve"});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = Run(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    auto log = LogLines(r.err);
    ASSERT_FALSE(log.empty()) << r.err;
    const bool verifies = std::ranges::find(c.extra, "--no-verify") == c.extra.end();
    // The planner's reads (the app, its other versions, the instances), then unless told not to
    // the read-back's.
    EXPECT_EQ(platform_.Calls("ShowApp"), verifies ? 3u : 2u);
    EXPECT_EQ(platform_.Calls("ShowAppInst"), verifies ? 4u : 2u);
    EXPECT_EQ(platform_.Calls("DeleteApp") + platform_.Calls("DeleteAppInst"), 0u) << "nothing undone";
    if (c.exitCode == 0) {
      EXPECT_EQ(StableDurations(r.out), freshPlan() + kWillPerform + deployedEverything());
      EXPECT_TRUE(log.back().starts_with("[ResourceManager] Deployment completed successfully in ")) << r.err;
    } else {
      EXPECT_EQ(log.back(), c.error);
      const std::string failure = c.error.substr(std::string_view("!Error: ").size());
      EXPECT_EQ(StableDurations(r.out),
                freshPlan() + kWillPerform +
                    "\n🚀 Starting deployment...\n\n❌ Deployment failed after D\nError: " + failure +
                    "\n\nCompleted actions:\n   ✅ CREATE web\n   ✅ CREATE "
                    "web-1.0-instance\n   ✅ CREATE web-1.0-instance\n");
    }
  }
}

// A read-back that cannot read fails the run too: success is not reported unchecked.
TEST_F(ApplyCommandTest, ReadBackThatFailsFailsTheRun) {
  platform_.After("CreateAppInst", [this](std::size_t n) {
    if (n == 2) platform_.Refuse("ShowAppInst", 403, "denied");
  });
  auto r = Run(applyArgs({"--auto-approve"}));
  EXPECT_EQ(r.exitCode, 1);
  auto log = LogLines(r.err);
  ASSERT_FALSE(log.empty()) << r.err;
  EXPECT_TRUE(
      log.back().starts_with("!Error: failed to read the deployment back after the run: edge:munich: "
                             "instance web-1.0-instance: "))
      << r.err;
  EXPECT_NE(log.back().find("edge2:berlin: instance web-1.0-instance: "), std::string::npos) << r.err;
  expectDeployed();
}

// Version 1 speaks other request bodies but prints the same dialogue and log.
TEST_F(ApplyCommandTest, APIVersion1PrintsTheSameLines) {
  auto v1 = Run(applyArgs({"--api-version", "v1"}), "yes\n");
  EXPECT_EQ(v1.exitCode, 0) << v1.err;
  expectDeployed();
  platform_.Clear();
  auto v2 = Run(applyArgs(), "yes\n");
  EXPECT_EQ(v2.exitCode, 0) << v2.err;
  EXPECT_EQ(StableDurations(v1.out), StableDurations(v2.out));
  EXPECT_EQ(sortedLog(v1.err), sortedLog(v2.err));
}

// Neither the password nor the token shows anywhere, with the debug trace on, in either command.
TEST_F(ApplyCommandTest, SecretsNeverShown) {
  const std::string password = "S3cr3tPw", token = "T0kenXYZ";
  const Args creds = {"--username", "ops", "--password", password, "--debug", "--auto-approve"};
  std::vector<ulvane::testing::ProcessResult> runs;
  runs.push_back(Run(applyArgs(creds)));
  runs.push_back(Run(applyArgs(creds)));  // nothing to do
  runs.push_back(Run({"delete", "-f", deployment_, "--username", "ops", "--debug", "--auto-approve"}, "",
                     {{"ULVANE_PASSWORD", password}}));
  platform_.Refuse("CreateApp", 403, "denied");
  runs.push_back(Run(applyArgs(creds)));
  EXPECT_EQ(runs[0].exitCode, 0) << runs[0].err;
  EXPECT_EQ(runs[2].exitCode, 0) << runs[2].err;
  EXPECT_EQ(runs[3].exitCode, 1);
  EXPECT_NE(runs[0].err.find("[DEBUG] "), std::string::npos);
  EXPECT_GT(server_.RequestCount("/api/v1/login"), 0u);
  for (const auto& r : runs) {
    for (const auto& secret : {password, token}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    }
  }
}

TEST(DeploymentResults, Report) {
  apply::ExecutionResult ok;
  ok.Success = true;
  ok.Duration = std::chrono::milliseconds(1500);
  apply::ActionResult created;
  created.Type = apply::ActionType::Create;
  created.Target = "web";
  created.Success = true;
  ok.CompletedActions = {created};
  apply::ExecutionResult failed;
  failed.Duration = std::chrono::seconds(2);
  failed.Error = Error("failed to create app: refused");
  apply::ActionResult refused = created;
  refused.Success = false;
  refused.Error = Error("refused");
  failed.FailedActions = {refused};
  apply::ExecutionResult bare;

  struct Case {
    const apply::ExecutionResult* result;
    std::string out;
    std::string error;
  };
  const Case cases[] = {
      {&ok, "\n✅ Deployment completed successfully in 1.5s\n\nCompleted actions:\n   ✅ CREATE web\n", ""},
      {&failed,
       "\n❌ Deployment failed after 2s\nError: failed to create app: refused\n\nFailed actions:\n"
       "   ❌ CREATE web: refused\n",
       "deployment failed with 1 failed actions"},
      {&bare, "\n❌ Deployment failed after 0s\n", "deployment failed with 0 failed actions"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    auto shown = DisplayDeploymentResults(*c.result, out);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(shown ? "" : shown.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace ulvane::cli
