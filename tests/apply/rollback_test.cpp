// Rollback after a failed run: undoing every creation on the cloudlet where it was made, and with
// the v2 profile re-creating from backups what the run deleted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apply/exec_support.hpp"
#include "apply/manager.hpp"
#include "apply/mock_client.hpp"
#include "support/cancel_after.hpp"

namespace ulvane::apply::testing {
namespace {

using ::testing::_;
using ::testing::Invoke;
using ::testing::Return;
using ::testing::StrictMock;

// Passed to Stripped with the captured log, so the expected lines in these tests are written
// without the prefix. A lookup or comparison on unstripped lines would not match them.
const std::string kManager = "[ResourceManager] ";
// Held as a std::string so that expectations can join it to a literal, as in "DELETE " + kInst.
const std::string kInst = kInstanceName;

// Shortens only the strategy's retry delay, which the runs through ApplyDeployment wait out
// between attempts. The pause before a restore is retried belongs to the engine profile, so tests
// that retry restores wrap the profile in Fast instead.
ResourceManagerOption Quick() {
  return [](ResourceManagerOptions& o) { o.StrategyConfig.RetryDelay = 1ms; };
}

// Names start at 1 while plan indexes start at 0: Cloudlets(3) gives c1, c2, c3, and the action at
// index 2 is the one on c3. Expectations that mix InstanceIndex with cloudlet names depend on this
// offset.
std::vector<std::string> Cloudlets(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i <= n; ++i) out.push_back("c" + std::to_string(i));
  return out;
}

// Builds the expected contents of the fake platform, for c1 the entry {kOrg, kInst, "edge-c1",
// "c1", kRegion}. The instance name is the same everywhere, so only the cloudlet tells entries
// apart. As a set it compares equal to platform->Instances() whatever order things were restored
// in.
std::set<FakePlatform::InstanceId> InstancesOn(const std::vector<std::string>& cloudlets) {
  std::set<FakePlatform::InstanceId> out;
  for (const std::string& c : cloudlets) out.insert({kOrg, kInst, "edge-" + c, c, kRegion});
  return out;
}

// The lines the manager wrote from the rollback's start to the end.
std::vector<std::string> RollbackLines(const ulvane::testing::CapturingLogger& logger) {
  // The prefix has to go first, because the marker searched for next is written without it.
  std::vector<std::string> lines = Stripped(logger.Lines(), kManager);
  auto it = std::find(lines.begin(), lines.end(), "Deployment failed, attempting rollback...");
  // A run that never began a rollback yields an empty list, so a test expecting lines fails on the
  // comparison. When the marker is found, it is left out and the result starts at the line after
  // it.
  if (it == lines.end()) return {};
  return std::vector<std::string>(it + 1, lines.end());
}

// A phase-4 failure on the second of three targets must leave nothing of the run behind: every
// creation, also the one on the third target that succeeded after the failure, is deleted on its
// own cloudlet, and then the app can go.
TEST(Rollback, PhaseFourFailureLeavesNoInstanceOfTheRun) {
  // One row is a profile combined with a fresh or an existing deployment. In the update rows the
  // instances are planned as None, yet they are still deleted and created again, because replacing
  // the app takes its instances with it.
  struct Case {
    const char* name;
    EngineProfile profile;
    ActionType app;
    ActionType instances;
    // What the platform holds afterwards.
    std::size_t apps;
    std::set<FakePlatform::InstanceId> remaining;
    // Deletions the rollback could not put back: v1 keeps no backups.
    std::size_t notRestored = 0;
  };
  // The 4 in the v1 update row is the three old instances plus the old app. In the fresh rows the
  // run deletes nothing, so undoing its creations is enough to leave the platform empty under
  // either profile.
  const std::vector<Case> cases = {
      {"v1 fresh", EngineProfile::V1(), ActionType::Create, ActionType::Create, 0, {}},
      {"v2 fresh", EngineProfile::V2(), ActionType::Create, ActionType::Create, 0, {}},
      // v1 cannot restore: the old app and instances stay deleted.
      {"v1 update", EngineProfile::V1(), ActionType::Update, ActionType::None, 0, {}, 4},
      // v2 restores the old app and the three old instances from their backups.
      {"v2 update", EngineProfile::V2(), ActionType::Update, ActionType::None, 1, InstancesOn(Cloudlets(3))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const config::UlvaneConfig doc = Document(Cloudlets(3));
    const DeploymentPlan plan = Plan(c.app, doc, std::vector<ActionType>(3, c.instances));
    auto platform = std::make_shared<FakePlatform>();
    // Only the update rows start with something deployed. The seeded instances sit on the same
    // cloudlets as the targets, so a restored instance and one left over from the run look alike
    // in the final set; the call log checked at the end separates them.
    if (c.app == ActionType::Update) {
      platform->AddApp(DeployedApp(), kRegion);
      for (const auto& t : doc.Spec.InfraTemplate) platform->AddInstance(DeployedInstance(t), t.Region);
    }
    // The run's creation on c2 fails; the restore of the old instance there goes through.
    platform->failCreateOn = {{"c2", 1}};
    auto logger = std::make_shared<ulvane::testing::CapturingLogger>();
    auto manager = NewResourceManager(platform, Fast(c.profile), {WithLogger(logger), Quick()});

    Outcome<ExecutionResult> out = manager->ApplyDeployment(Context::Background(), plan, doc, "new manifest");
    ASSERT_TRUE(out.Err);
    // The 400 counts as non-retryable, so the single failure set up for c2 is enough to fail the
    // run. With a retryable error the second attempt would have gone through and there would be no
    // rollback to look at.
    EXPECT_EQ(out.Err->Message(), "failed to create instance " + kInst +
                                      ": non-retryable error: failed to create instance: " +
                                      ApiError(400, "no resources on c2").Message());
    // One deletion that cannot be put back is enough to clear both flags, even though the
    // creations themselves were undone.
    EXPECT_EQ(out.Value.RollbackPerformed, c.notRestored == 0);
    EXPECT_EQ(out.Value.RollbackSuccess, c.notRestored == 0);
    EXPECT_EQ(out.Value.RollbackFailures.size(), c.notRestored);
    for (const RollbackFailure& f : out.Value.RollbackFailures) EXPECT_EQ(f.Reason, kReasonNotRestored);
    EXPECT_EQ(platform->Apps().size(), c.apps);
    EXPECT_EQ(platform->Instances(), c.remaining);

    // The creations are undone last created first, each on its own cloudlet, then the app.
    const std::vector<std::string> calls = platform->Calls();
    // The search for the undo starts at the app's creation because an update has already deleted
    // the instances on c1 and c3 in its first phase. Searching from the beginning would find those
    // deletions instead of the rollback's.
    auto appCreated = std::find(calls.begin(), calls.end(), "CreateApp web");
    auto firstUndo = std::find(appCreated, calls.end(), "DeleteAppInstance c3");
    ASSERT_LE(firstUndo + 3, calls.end());
    // c2 is absent because its creation was refused, so there is nothing of this run to delete
    // there. The app comes last since instances that use it must be gone first.
    EXPECT_EQ(std::vector<std::string>(firstUndo, firstUndo + 3),
              (std::vector<std::string>{"DeleteAppInstance c3", "DeleteAppInstance c1", "DeleteApp web"}));
    // An undo of c1 ahead of c3 would fall between these two positions, so the zero count confirms
    // that c3 went first.
    EXPECT_EQ(std::count(appCreated, firstUndo, "DeleteAppInstance c1"), 0);
  }
}

// Follows one v2 update through failure and recovery by comparing the whole rollback log, so an
// added, missing or reordered line breaks it.
TEST(Rollback, V2RestoresFromBackupsWithTheLogOfEveryStep) {
  // App update with two unchanged instances, failing in phase 4 at the second instance.
  const config::UlvaneConfig doc = Document(Cloudlets(2));
  const DeploymentPlan plan = Plan(ActionType::Update, doc, {ActionType::None, ActionType::None});
  auto platform = std::make_shared<FakePlatform>();
  // The old app gets a serverless config and an outbound rule so that backup and restore run with
  // those optional fields filled. Which fields a restore copies is compared in
  // RestoreAppCopiesTheRecordAndDoublesItsErrorText.
  sdk::App old = DeployedApp("old manifest");
  old.ServerlessConfig = sdk::RawJSON::Parse(R"({"min": 1})").value();
  old.RequiredOutboundConnections = std::vector<sdk::SecurityRule>{
      {.PortRangeMax = 443, .PortRangeMin = 443, .Protocol = "tcp", .RemoteCIDR = "0.0.0.0/0"}};
  platform->AddApp(old, kRegion);
  for (const auto& t : doc.Spec.InfraTemplate) platform->AddInstance(DeployedInstance(t), t.Region);
  platform->failCreateOn = {{"c2", 1}};
  auto logger = std::make_shared<ulvane::testing::CapturingLogger>();
  auto manager = NewResourceManager(platform, Fast(EngineProfile::V2()), {WithLogger(logger), Quick()});

  Outcome<ExecutionResult> out = manager->ApplyDeployment(Context::Background(), plan, doc, "new manifest");
  ASSERT_TRUE(out.Err);
  // The list shows the order of the run: instances deleted, app deleted, app created, instances
  // created. The refused creation on c2 is not among the completed actions, so there are five
  // entries and not six. The two instance deletions read the same, so this comparison does not
  // tell which came first.
  EXPECT_EQ(Targets(out.Value.CompletedActions),
            (std::vector<std::string>{"DELETE " + kInst, "DELETE " + kInst, "DELETE web", "CREATE web",
                                      "CREATE " + kInst}));
  // The new app must be deleted before the old one can return under the same key, and the old app
  // must be back before the instances that refer to it. Each successful restore writes its success
  // line twice with identical text, so both copies belong in the expectation.
  EXPECT_EQ(RollbackLines(*logger), (std::vector<std::string>{
                                        "Starting rollback for deployment: web",
                                        "Phase 1: Rolling back created resources",
                                        "Successfully rolled back: " + kInst,
                                        "Successfully rolled back: web",
                                        "Phase 2: Restoring deleted resources",
                                        "Restoring app: acme/web version 1.0",
                                        "Successfully restored app: web",
                                        "Successfully restored app: web",
                                        "Restoring instance: " + kInst + " on edge-c1:c1",
                                        "Successfully restored instance: " + kInst,
                                        "Successfully restored instance: " + kInst,
                                        "Restoring instance: " + kInst + " on edge-c2:c2",
                                        "Successfully restored instance: " + kInst,
                                        "Successfully restored instance: " + kInst,
                                        "Rollback completed successfully",
                                    }));
  EXPECT_EQ(platform->Instances(), InstancesOn({"c1", "c2"}));
}

// The same failure as in the v2 test above, but with a profile that takes no backups. The
// creations on c1 and of the app are still undone; the difference lies in what happens to the
// three deletions.
TEST(Rollback, V1UndoesCreationsOnlyAndLogsNoPhases) {
  const config::UlvaneConfig doc = Document(Cloudlets(2));
  const DeploymentPlan plan = Plan(ActionType::Update, doc, {ActionType::None, ActionType::None});
  auto platform = std::make_shared<FakePlatform>();
  platform->AddApp(DeployedApp(), kRegion);
  for (const auto& t : doc.Spec.InfraTemplate) platform->AddInstance(DeployedInstance(t), t.Region);
  platform->failCreateOn = {{"c2", 1}};
  auto logger = std::make_shared<ulvane::testing::CapturingLogger>();
  auto manager = NewResourceManager(platform, EngineProfile::V1(), {WithLogger(logger), Quick()});
  Outcome<ExecutionResult> out = manager->ApplyDeployment(Context::Background(), plan, doc, "");
  ASSERT_TRUE(out.Err);
  // Nothing was saved, so the losses reported below can only come from the run's completed
  // deletions.
  EXPECT_FALSE(out.Value.DeletedAppBackup);
  EXPECT_TRUE(out.Value.DeletedInstancesBackup.empty());
  // What the run deleted is gone for good, and the rollback says so instead of calling itself
  // complete.
  const std::string lost = "API v1 keeps no backups";
  // The losses follow the order of deletion, instances before the app. The summary counts 2 + 1 =
  // 3 errors and joins them with a single space inside the brackets, without commas.
  EXPECT_EQ(RollbackLines(*logger), (std::vector<std::string>{
                                        "Starting rollback for deployment: web",
                                        "Successfully rolled back: " + kInst,
                                        "Successfully rolled back: web",
                                        "Not restoring " + kInst + ": " + lost,
                                        "Not restoring " + kInst + ": " + lost,
                                        "Not restoring web: " + lost,
                                        "Rollback failed: rollback encountered 3 errors: [" + kInst +
                                            " was deleted and is not restored: " + lost + " " + kInst +
                                            " was deleted and is not restored: " + lost +
                                            " web was deleted and is not restored: " + lost + "]",
                                    }));
  EXPECT_FALSE(out.Value.RollbackSuccess);
  ASSERT_EQ(out.Value.RollbackFailures.size(), 3u);
  // The failures keep the order of the log lines. Both instances have the same name, so the
  // recorded cloudlet is what tells a reader of the result which one was lost.
  EXPECT_EQ(out.Value.RollbackFailures[0].Resource, "instance");
  ASSERT_TRUE(out.Value.RollbackFailures[0].Cloudlet);
  EXPECT_EQ(out.Value.RollbackFailures[0].Cloudlet->Name, "c1");
  EXPECT_EQ(out.Value.RollbackFailures[1].Cloudlet->Name, "c2");
  EXPECT_EQ(out.Value.RollbackFailures[2].Resource, "app");
  EXPECT_EQ(out.Value.RollbackFailures[2].Reason, kReasonNotRestored);
  EXPECT_TRUE(platform->Apps().empty());
  EXPECT_TRUE(platform->Instances().empty());
}

// With a limit of 1 the actions of a phase run one after another. It lets a test check that the
// outcome of a failed phase does not depend on the actions overlapping.
ResourceManagerOption OneAtATime() {
  return [](ResourceManagerOptions& o) { o.ParallelLimit = 1; };
}

// The v2 platform as an app update with three unchanged instances finds it.
struct V2Update {
  // doc must stay declared before plan, because members are initialised in declaration order and
  // the initialiser of plan reads doc.
  config::UlvaneConfig doc = Document(Cloudlets(3));
  DeploymentPlan plan = Plan(ActionType::Update, doc, std::vector<ActionType>(3, ActionType::None));
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::shared_ptr<ulvane::testing::CapturingLogger> logger =
      std::make_shared<ulvane::testing::CapturingLogger>();

  // Puts the old app and its three instances on the platform. Tests then change plan or the
  // platform's failure counters before calling Run, so the setup itself is not subject to those
  // failures.
  V2Update() {
    platform->AddApp(DeployedApp(), kRegion);
    for (const auto& t : doc.Spec.InfraTemplate) platform->AddInstance(DeployedInstance(t), t.Region);
  }
  // Each call builds a new manager over the same platform and logger, so calls and log lines add
  // up if a test runs it twice. Without an extra option the list ends in an empty one, which
  // NewResourceManager has to accept.
  Outcome<ExecutionResult> Run(ResourceManagerOption extra = nullptr) {
    auto manager =
        NewResourceManager(platform, Fast(EngineProfile::V2()), {WithLogger(logger), Quick(), extra});
    return manager->ApplyDeployment(Context::Background(), plan, doc, "new manifest");
  }
  // Counts exact matches over the platform's whole call log, so the run's calls and the rollback's
  // are added together. The log is held in a local so that both iterators belong to the same
  // vector.
  std::size_t CallsOf(const std::string& call) const {
    const std::vector<std::string> calls = platform->Calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }
};

// The deletion on c2 fails, so that instance was never gone: only the deletions that succeeded
// (c1, and c3, which ran to its end beside it) are restored, and the rollback is a success.
TEST(Rollback, V2PhaseOneFailureRestoresOnlyWhatWasDeleted) {
  // The deletion on c3 is expected to happen in both modes: a failure on c2 does not stop the rest
  // of its phase, even when c3 is started after it.
  for (const bool parallel : {true, false}) {
    SCOPED_TRACE(parallel ? "parallel" : "one at a time");
    V2Update run;
    // The app is left alone and the three instances are updated, so the failure falls in the phase
    // that deletes instances. The run creates nothing, and the creations counted below are all the
    // rollback's.
    run.plan = Plan(ActionType::None, run.doc, std::vector<ActionType>(3, ActionType::Update));
    run.platform->failDeleteOn = {"c2"};
    const auto before = run.platform->Instances();
    Outcome<ExecutionResult> out = run.Run(parallel ? nullptr : OneAtATime());
    ASSERT_TRUE(out.Err);
    // The whole phase is backed up before its first deletion, so c2 has a backup although its
    // instance was never deleted. A backup alone is therefore no proof that something has to be
    // restored.
    EXPECT_EQ(out.Value.DeletedInstancesBackup.size(), 3u);
    EXPECT_TRUE(out.Value.RollbackAttempted);
    EXPECT_TRUE(out.Value.RollbackPerformed);
    EXPECT_TRUE(out.Value.RollbackSuccess);
    EXPECT_TRUE(out.Value.RollbackFailures.empty());
    EXPECT_EQ(run.platform->Instances(), before);
    // Restoring c2 would try to create an instance that still exists. Its backup is passed over
    // and, as the empty failure list shows, this does not count as an error.
    EXPECT_EQ(run.CallsOf("CreateAppInstance c2"), 0u);
    EXPECT_EQ(run.CallsOf("CreateAppInstance c1"), 1u);
    EXPECT_EQ(run.CallsOf("CreateAppInstance c3"), 1u);
    const std::vector<std::string> lines = Stripped(run.logger->Lines(), kManager);
    EXPECT_THAT(lines, ::testing::Contains("Not restoring instance " + kInst +
                                           " on edge-c2:c2: this run did not delete it"));
    EXPECT_EQ(lines.back(), "Rollback completed successfully");
  }
}

// A backup that cannot be read ends its phase before it deletes anything, so a later rollback
// never lacks what it would need.
TEST(Rollback, V2BackupThatCannotBeReadDeletesNothingOfItsPhase) {
  const std::string busy = ApiError(503, "busy").Message();
  struct Case {
    const char* name;
    // Maps a cloudlet to the number of reads that fail there. A count of 100 lies far above the 6
    // attempts a read gets, so it stands for a permanent failure; a count of 2 lets the third
    // attempt succeed.
    std::map<std::string, int> failShowOn;
    int failShowApp;
    std::string error;      // "" when the run succeeds
    std::size_t showCalls;  // of the failing read
    std::size_t instanceDeletions;
    std::size_t appDeletions;
  };
  // The rows differ in how far the run got. An unreadable instance stops it before any deletion,
  // hence 6 reads and 0 deletions. The app is backed up only after the instance phase, hence 3
  // instance deletions but none of the app. In the last row two failures and one success make 3
  // reads.
  const std::vector<Case> cases = {
      {"an instance backup keeps failing",
       {{"c2", 100}},
       0,
       "failed to backup instance " + kInst +
           " before deletion: failed after 6 attempts: "
           "failed to fetch instance for backup: " +
           busy,
       6,
       0,
       0},
      {"the app backup keeps failing",
       {},
       100,
       "failed to backup app before deletion: failed after 6 attempts: failed to fetch app for backup: " +
           busy,
       6,
       3,
       0},
      {"a backup read that fails twice is retried through", {{"c2", 2}}, 0, "", 3, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    V2Update run;
    run.platform->failShowOn = c.failShowOn;
    run.platform->failShowApp = c.failShowApp;
    const auto instancesBefore = run.platform->Instances();
    const auto appsBefore = run.platform->Apps();
    Outcome<ExecutionResult> out = run.Run();
    // The total covers the rollback too, so it also confirms that the rollback does not read the
    // failing resource again.
    EXPECT_EQ(run.CallsOf(c.failShowApp > 0 ? "ShowApp web" : "ShowAppInstance c2"), c.showCalls);
    EXPECT_EQ(run.CallsOf("DeleteAppInstance c1") + run.CallsOf("DeleteAppInstance c2") +
                  run.CallsOf("DeleteAppInstance c3"),
              c.error.empty() ? 3u : c.instanceDeletions);
    // A backup that succeeds on a later attempt leaves no trace in the result: the run completes
    // without a rollback, and the checks on failure below do not apply.
    if (c.error.empty()) {
      ASSERT_FALSE(out.Err) << out.Err->Message();
      EXPECT_TRUE(out.Value.Success);
      EXPECT_FALSE(out.Value.RollbackAttempted);
      continue;
    }
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.Err->Message(), c.error);
    EXPECT_EQ(run.CallsOf("DeleteApp web"), c.appDeletions);
    ASSERT_EQ(out.Value.FailedActions.size(), 1u);
    // A failed backup is recorded as a failed Delete action, since it is the first step of the
    // deletion. The index is set when an instance was being backed up and absent when it was the
    // app.
    EXPECT_EQ(out.Value.FailedActions[0].Type, ActionType::Delete);
    EXPECT_EQ(out.Value.FailedActions[0].InstanceIndex.has_value(), c.failShowApp == 0);
    // What was deleted before the failing backup is back; nothing else was touched.
    EXPECT_TRUE(out.Value.RollbackSuccess);
    // In the app row the three instances were really deleted and had to be created again; in the
    // instance row they were never touched. Comparing with the earlier snapshot covers both.
    EXPECT_EQ(run.platform->Instances(), instancesBefore);
    EXPECT_EQ(run.platform->Apps(), appsBefore);
  }
}

// An instance that is gone by the time its backup is read is not asked for again.
TEST(Rollback, V2BackupOfAnInstanceThatIsGoneIsNotRetried) {
  V2Update run;
  // c4 is added to the plan but not to the platform, so reading it for the backup reports that it
  // does not exist.
  run.plan.InstanceActions.push_back(Instance(ActionType::None, Target("c4")));
  Outcome<ExecutionResult> out = run.Run();
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Message(), "failed to backup instance " + kInst +
                                    " before deletion: non-retryable error: failed to fetch instance for "
                                    "backup: instance: resource not found");
  // Not found is treated as final, unlike the 503 in the test above, so there is one read instead
  // of six. c1 keeps its instance because the deletions wait until every backup of the phase has
  // been taken.
  EXPECT_EQ(run.CallsOf("ShowAppInstance c4"), 1u);
  EXPECT_EQ(run.CallsOf("DeleteAppInstance c1"), 0u);
}

// The run record lists what the rollback could not put back, where it was.
TEST(Rollback, WhatCouldNotBeRestoredIsRecorded) {
  V2Update run;
  run.platform->failCreateOn = {{"c2", 100}};  // the run's creation and the restore both fail
  Outcome<ExecutionResult> out = run.Run();
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(out.Value.RollbackAttempted);
  EXPECT_FALSE(out.Value.RollbackPerformed);
  EXPECT_FALSE(out.Value.RollbackSuccess);
  // The failed creation on c2 is the run's own error and is not repeated here. Only the old
  // instance that could not be put back is listed, with enough detail to find it: cloudlet
  // organisation, cloudlet name and region.
  ASSERT_EQ(out.Value.RollbackFailures.size(), 1u);
  const RollbackFailure& f = out.Value.RollbackFailures[0];
  EXPECT_EQ(f.Resource, "instance");
  EXPECT_EQ(f.Target, kInst);
  ASSERT_TRUE(f.Cloudlet);
  EXPECT_EQ(f.Cloudlet->Organization, "edge-c2");
  EXPECT_EQ(f.Cloudlet->Name, "c2");
  EXPECT_EQ(f.Region, kRegion);
  // The prefix appears twice, first with the instance name and then without it, because the outer
  // and the inner step each add their own. The 400 is not retried, so no number of attempts is
  // mentioned.
  EXPECT_EQ(f.Error.Message(), "failed to restore instance " + kInst + ": failed to restore instance: " +
                                   ApiError(400, "no resources on c2").Message());
  EXPECT_EQ(Stripped(run.logger->Lines(), kManager).back(),
            "Rollback failed: rollback encountered 1 errors: [" + f.Error.Message() + "]");
  // The failed restore on c2 does not hold back the others: c1 and c3 have their old instances
  // again.
  EXPECT_EQ(run.platform->Instances(), InstancesOn({"c1", "c3"}));
}

// ---------------------------------------------------------------------------------------------
// RollbackDeployment called directly with a prepared result.

struct Direct {
  std::shared_ptr<StrictMock<MockApplyClient>> client = std::make_shared<StrictMock<MockApplyClient>>();
  std::shared_ptr<ulvane::testing::CapturingLogger> logger =
      std::make_shared<ulvane::testing::CapturingLogger>();
  config::UlvaneConfig doc = Document(Cloudlets(3));
  DeploymentPlan plan = Plan(ActionType::Update, doc, std::vector<ActionType>(3, ActionType::None));

  // The default profile is wrapped in Fast, so restore retries do not wait out the real pause.
  // Tests that need v1 or the real timing pass their own profile.
  std::unique_ptr<ResourceManagerInterface> Manager(EngineProfile profile = Fast(EngineProfile::V2())) {
    return NewResourceManager(client, profile, {WithLogger(logger)});
  }
  // The result points at this object's plan and does not copy it. The Direct must therefore
  // outlive the result, and a change to the plan is seen through results already made.
  ExecutionResult MakeResult() const {
    ExecutionResult r;
    r.Plan = &plan;
    return r;
  }
  std::vector<std::string> Lines() const { return Stripped(logger->Lines(), kManager); }
};

// A completed action of the run: on the instance at `index` of the plan, or on the app when none.
ActionResult Done(ActionType type, const std::string& target, std::optional<std::size_t> index) {
  ActionResult r;
  r.Type = type;
  r.Target = target;
  r.Success = true;
  r.InstanceIndex = index;
  return r;
}
ActionResult Created(const std::string& target, std::optional<std::size_t> index) {
  return Done(ActionType::Create, target, index);
}
ActionResult Deleted(const std::string& target, std::optional<std::size_t> index) {
  return Done(ActionType::Delete, target, index);
}

// Phase 1 is announced even when there is nothing to undo, but phase 2 only when something is to
// be restored. v1 names no phases. The strict mock has no expectations here, so the platform must
// not be called at all.
TEST(RollbackDeployment, NothingToUndo) {
  for (const bool v2 : {false, true}) {
    Direct d;
    ExecutionResult r = d.MakeResult();
    EXPECT_TRUE(d.Manager(v2 ? EngineProfile::V2() : EngineProfile::V1())
                    ->RollbackDeployment(Context::Background(), r));
    std::vector<std::string> expected = {"Starting rollback for deployment: web"};
    if (v2) expected.push_back("Phase 1: Rolling back created resources");
    expected.push_back("Rollback completed successfully");
    EXPECT_EQ(d.Lines(), expected);
  }
}

// A deletion with nothing to restore it from is a loss, whatever the profile: v1 keeps no
// backups (V1CannotRestoreAndSaysSo), and a v2 result without the backup cannot be put back either.
TEST(RollbackDeployment, AV2DeletionWithoutABackupIsALoss) {
  Direct d;
  ExecutionResult r = d.MakeResult();
  // Neither an index nor a backup is given. The loss is still reported, with a reason that differs
  // from v1's, because this profile does keep backups but holds none for this deletion.
  ActionResult deletion;
  deletion.Type = ActionType::Delete;
  deletion.Target = kInst;
  deletion.Success = true;
  r.CompletedActions.push_back(deletion);
  Result<void> undone = d.Manager(EngineProfile::V2())->RollbackDeployment(Context::Background(), r);
  ASSERT_FALSE(undone);
  EXPECT_THAT(undone.error().Message(), ::testing::HasSubstr("is not restored: no copy of it was kept"));
  EXPECT_EQ(d.Lines(), (std::vector<std::string>{"Starting rollback for deployment: web",
                                                 "Phase 1: Rolling back created resources",
                                                 "Not restoring " + kInst + ": no copy of it was kept"}));
}

TEST(RollbackDeployment, EachCreationIsDeletedWhereItWasMade) {
  Direct d;
  // Gives the third target its own region, so the test can tell a region taken from the target
  // from one shared by the whole plan.
  d.plan.InstanceActions[2].Target.Region = "US";
  ExecutionResult r = d.MakeResult();
  // Undone from the back: the entry without an index falls back to the first instance of that name
  // in the plan, c1; index 0 is c1 again; index 2 is c3 in the US region. That makes three
  // instance deletions, with c1 named twice.
  r.CompletedActions = {Created(kName, std::nullopt), Created(kInst, 2), Created(kInst, 0),
                        Created(kInst, std::nullopt)};  // not made by the strategy: first of that name
  std::vector<std::string> deleted;
  EXPECT_CALL(*d.client, DeleteAppInstance(_, _, _))
      .Times(3)
      .WillRepeatedly(Invoke([&](const Context&, const sdk::AppInstanceKey& key, const std::string& region) {
        EXPECT_EQ(key.Organization, kOrg);
        EXPECT_EQ(key.Name, kInst);
        deleted.push_back(key.CloudletKey.Organization + ":" + key.CloudletKey.Name + "@" + region);
        return Ok();
      }));
  EXPECT_CALL(*d.client, DeleteApp(_, _, kRegion))
      .WillOnce(Invoke([&](const Context&, const sdk::AppKey& key, const std::string&) {
        EXPECT_EQ(key.Organization, kOrg);
        EXPECT_EQ(key.Name, kName);
        EXPECT_EQ(key.Version, kVersion);
        return Ok();
      }));
  EXPECT_TRUE(d.Manager()->RollbackDeployment(Context::Background(), r));
  EXPECT_EQ(deleted, (std::vector<std::string>{"edge-c1:c1@EU", "edge-c1:c1@EU", "edge-c3:c3@US"}));
}

// The index ties a backup to an action of the plan. Tests give the same index to the Deleted
// action that is meant to match it.
InstanceBackup Backup(const std::string& cloudlet, std::optional<std::size_t> index) {
  return InstanceBackup{
      .Instance = DeployedInstance(Target(cloudlet)), .Region = kRegion, .InstanceIndex = index};
}

TEST(RollbackDeployment, RestoreAppCopiesTheRecordAndDoublesItsErrorText) {
  Direct d;
  ExecutionResult r = d.MakeResult();
  sdk::App old = DeployedApp("the manifest the platform had");
  old.ServerlessConfig = sdk::RawJSON::Parse(R"({"min": 1})").value();
  // The ports and the creation time are filled in so that their absence from the restore request
  // below shows they were dropped and not merely empty to begin with.
  old.AccessPorts = "tcp:80";
  old.CreatedAt = "yesterday";
  // An empty list is not the same as no list: the restore has to send the field as present with no
  // rules in it.
  old.RequiredOutboundConnections = std::vector<sdk::SecurityRule>{};
  // The region differs from kRegion and the separate manifest text is a decoy. The request must
  // take its region from the backup and its manifest from the app record.
  r.DeletedAppBackup = AppBackup{.App = old, .Region = "US", .ManifestContent = "not used"};
  // The backup is used only because this completed deletion goes with it; without the action the
  // app would be skipped as not deleted by the run.
  r.CompletedActions = {Deleted(kName, std::nullopt)};
  const Error e500 = ApiError(500, "broken");
  EXPECT_CALL(*d.client, CreateApp(_, _))
      .WillOnce(Invoke([&](const Context&, const sdk::NewAppInput& in) -> Result<void> {
        EXPECT_EQ(in.Region, "US");
        EXPECT_EQ(in.App.Key.Name, kName);
        EXPECT_EQ(in.App.Deployment, old.Deployment);
        EXPECT_EQ(in.App.ImageType, old.ImageType);
        EXPECT_EQ(in.App.ImagePath, old.ImagePath);
        EXPECT_EQ(in.App.AllowServerless, old.AllowServerless);
        EXPECT_EQ(in.App.DefaultFlavor.Name, old.DefaultFlavor.Name);
        EXPECT_EQ(in.App.ServerlessConfig, old.ServerlessConfig);
        EXPECT_EQ(in.App.DeploymentManifest, "the manifest the platform had");
        EXPECT_EQ(in.App.DeploymentGenerator, old.DeploymentGenerator);
        EXPECT_TRUE(in.App.RequiredOutboundConnections.has_value());  // present though empty
        // The fallback holds one rule, so a missing list fails this check too instead of passing
        // as empty.
        EXPECT_TRUE(in.App.RequiredOutboundConnections.value_or(std::vector<sdk::SecurityRule>{1}).empty());
        EXPECT_EQ(in.App.AccessPorts, "");  // not among the copied fields
        EXPECT_EQ(in.App.GlobalID, "");
        EXPECT_EQ(in.App.CreatedAt, "");
        return Fail(e500);  // no retry
      }));
  auto err = d.Manager()->RollbackDeployment(Context::Background(), r);
  ASSERT_FALSE(err);
  // The text "failed to restore app" appears twice because the message gets the same prefix at two
  // levels. The log line further down has the same doubling, so the prefix cannot be removed at
  // one level without changing both expectations.
  EXPECT_EQ(err.error().Message(),
            "rollback encountered 1 errors: [failed to restore app: failed to restore app: " +
                e500.Message() + "]");
  EXPECT_EQ(d.Lines(), (std::vector<std::string>{
                           "Starting rollback for deployment: web",
                           "Phase 1: Rolling back created resources",
                           "Phase 2: Restoring deleted resources",
                           "Restoring app: acme/web version 1.0",
                           "Failed to restore app: failed to restore app: " + e500.Message(),
                       }));
}

// Instance restores are retried on a 503 while the app restore above gives up after one call. The
// six attempts are one first try and five retries, which is why the log counts to 5.
TEST(RollbackDeployment, RestoreInstanceRetriesSixTimes) {
  Direct d;
  ExecutionResult r = d.MakeResult();
  r.DeletedInstancesBackup = {Backup("c1", 0), Backup("c2", 1)};
  r.CompletedActions = {Deleted(kInst, 0), Deleted(kInst, 1)};
  const Error e503 = ApiError(503, "busy");
  int c1Calls = 0;
  // c1 never recovers and c2 works at once, so the test also shows that giving up on one instance
  // does not end the phase.
  EXPECT_CALL(*d.client, CreateAppInstance(_, _))
      .WillRepeatedly(Invoke([&](const Context&, const sdk::NewAppInstanceInput& in) -> Result<void> {
        EXPECT_EQ(in.Region, kRegion);
        EXPECT_EQ(in.AppInst.Key.Name, kInst);
        EXPECT_EQ(in.AppInst.AppKey.Version, kVersion);
        EXPECT_EQ(in.AppInst.Flavor.Name, "small");
        EXPECT_EQ(in.AppInst.State, "");  // only key, app key and flavor are copied
        EXPECT_EQ(in.AppInst.UniqueID, "");
        if (in.AppInst.Key.CloudletKey.Name == "c1") {
          ++c1Calls;
          return Fail(e503);
        }
        return Ok();
      }));
  auto err = d.Manager()->RollbackDeployment(Context::Background(), r);
  EXPECT_EQ(c1Calls, 6);
  ASSERT_FALSE(err);
  // Once the attempts are used up the message states their number; a restore refused at once reads
  // "failed to restore instance: " instead.
  const std::string cause = "failed to restore instance after 6 attempts: " + e503.Message();
  EXPECT_EQ(err.error().Message(),
            "rollback encountered 1 errors: [failed to restore instance " + kInst + ": " + cause + "]");
  std::vector<std::string> expected = {
      "Starting rollback for deployment: web", "Phase 1: Rolling back created resources",
      "Phase 2: Restoring deleted resources", "Restoring instance: " + kInst + " on edge-c1:c1"};
  // The first five failures each write two lines, the failure and the announced retry. The sixth
  // writes only the final line added after the loop, which carries the number of attempts.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    expected.push_back("Failed to restore instance " + kInst + ": " + e503.Message() + " (will retry)");
    expected.push_back(fmt::format("Retrying instance restore {} (attempt {}/5)", kInst, attempt));
  }
  expected.push_back("Failed to restore instance " + kInst + ": " + cause);
  expected.push_back("Restoring instance: " + kInst + " on edge-c2:c2");
  expected.push_back("Successfully restored instance: " + kInst);
  expected.push_back("Successfully restored instance: " + kInst);
  EXPECT_EQ(d.Lines(), expected);
}

// Both cases return the same status, 409, so the decision has to rest on the message: "being
// terminated" describes a passing state that is worth waiting for, while another conflict is
// final.
TEST(RollbackDeployment, RestoreInstanceRetryRule) {
  struct Case {
    const char* name;
    Error err;
    int calls;  // until success or giving up
    std::string collected;
  };
  const Error e409 = ApiError(409, "exists");
  const Error terminating = ApiError(409, "namespace is being terminated");
  const std::vector<Case> cases = {
      {"4xx gives up at once", e409, 1,
       "failed to restore instance " + kInst + ": failed to restore instance: " + e409.Message()},
      {"being terminated is retried", terminating, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Direct d;
    ExecutionResult r = d.MakeResult();
    r.DeletedInstancesBackup = {Backup("c1", 0)};
    r.CompletedActions = {Deleted(kInst, 0)};
    int calls = 0;
    EXPECT_CALL(*d.client, CreateAppInstance(_, _)).WillRepeatedly(Invoke([&](auto&&...) -> Result<void> {
      // The first two calls fail and the third succeeds. A rule that gives up stops at calls == 1;
      // one that retries ends at calls == 3 without an error.
      if (++calls < 3) return Fail(c.err);
      return Ok();
    }));
    auto err = d.Manager()->RollbackDeployment(Context::Background(), r);
    EXPECT_EQ(calls, c.calls);
    if (c.collected.empty()) {
      EXPECT_TRUE(err);
    } else {
      ASSERT_FALSE(err);
      EXPECT_EQ(err.error().Message(), "rollback encountered 1 errors: [" + c.collected + "]");
    }
  }
}

TEST(RollbackDeployment, CancelDuringARestorePause) {
  Direct d;
  ExecutionResult r = d.MakeResult();
  r.DeletedInstancesBackup = {Backup("c1", 0)};
  r.CompletedActions = {Deleted(kInst, 0)};
  // One call is allowed. An attempt made after the cancellation would go beyond the expectation
  // and fail the test.
  EXPECT_CALL(*d.client, CreateAppInstance(_, _)).WillOnce(Return(Fail(ApiError(503))));
  auto manager = d.Manager(EngineProfile::V2());  // the real 10 s pause
  Context ctx = Context::Background().WithCancel();
  const auto start = Clock::now();
  Result<void> err;
  {
    // The canceller lives in this inner block so that it exists while RollbackDeployment is
    // waiting. The 30 ms are long enough for the first attempt to fail and short against the pause
    // that follows it.
    auto canceller = ulvane::testing::CancelAfter(ctx, 30ms);
    err = manager->RollbackDeployment(ctx, r);
  }
  // The limit lies between the 30 ms until the cancellation and the 10 s pause, so it tells an
  // interrupted wait from one that ran to its end.
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(err);
  // The cancellation replaces the 503 as the reported cause, and the instance still counts as not
  // restored.
  EXPECT_EQ(err.error().Message(),
            "rollback encountered 1 errors: [failed to restore instance " + kInst + ": context canceled]");
}

TEST(RollbackDeployment, RestoresOnlyWhatTheRunDeleted) {
  Direct d;  // strict mock: only the restore of c1 may be made
  ExecutionResult r = d.MakeResult();
  r.DeletedAppBackup = AppBackup{.App = DeployedApp(), .Region = kRegion, .ManifestContent = ""};
  // Three instances and the app have backups, but they stand in different positions: c1 was
  // deleted, the deletion on c2 failed, and c3 and the app were never reached.
  r.DeletedInstancesBackup = {Backup("c1", 0), Backup("c2", 1), Backup("c3", 2)};
  ActionResult failed = Deleted(kInst, 1);
  failed.Success = false;
  r.CompletedActions = {Deleted(kInst, 0)};
  r.FailedActions = {failed};
  EXPECT_CALL(*d.client, CreateAppInstance(_, _))
      .WillOnce(Invoke([](const Context&, const sdk::NewAppInstanceInput& in) {
        EXPECT_EQ(in.AppInst.Key.CloudletKey.Name, "c1");
        return Ok();
      }));
  EXPECT_TRUE(d.Manager()->RollbackDeployment(Context::Background(), r));
  // The skipped backups are named before phase 2 begins, instances first and then the app. They
  // are not errors, so the rollback still ends as completed.
  EXPECT_EQ(d.Lines(), (std::vector<std::string>{
                           "Starting rollback for deployment: web",
                           "Phase 1: Rolling back created resources",
                           "Not restoring instance " + kInst + " on edge-c2:c2: this run did not delete it",
                           "Not restoring instance " + kInst + " on edge-c3:c3: this run did not delete it",
                           "Not restoring app web: this run did not delete it",
                           "Phase 2: Restoring deleted resources",
                           "Restoring instance: " + kInst + " on edge-c1:c1",
                           "Successfully restored instance: " + kInst,
                           "Successfully restored instance: " + kInst,
                           "Rollback completed successfully",
                       }));
}

TEST(RollbackDeployment, V1CannotRestoreAndSaysSo) {
  Direct d;  // strict mock: a restore attempt would fail the test
  ExecutionResult r = d.MakeResult();
  // Backups are supplied although a v1 run makes none. This shows that the profile decides whether
  // anything is restored, not the presence of a backup.
  r.DeletedAppBackup = AppBackup{.App = DeployedApp(), .Region = kRegion, .ManifestContent = ""};
  r.DeletedInstancesBackup = {Backup("c1", 0)};
  r.CompletedActions = {Deleted(kInst, 0), Deleted(kName, std::nullopt)};
  auto err = d.Manager(EngineProfile::V1())->RollbackDeployment(Context::Background(), r);
  ASSERT_FALSE(err);
  // The two losses follow the order of the completed deletions and are joined by a space. They are
  // returned as an error, so a caller cannot take the rollback for a complete one.
  EXPECT_EQ(err.error().Message(), "rollback encountered 2 errors: [" + kInst +
                                       " was deleted and is not restored: API v1 keeps no backups " + kName +
                                       " was deleted and is not restored: API v1 keeps no backups]");
  EXPECT_EQ(d.Lines(), (std::vector<std::string>{"Starting rollback for deployment: web",
                                                 "Not restoring " + kInst + ": API v1 keeps no backups",
                                                 "Not restoring " + kName + ": API v1 keeps no backups"}));
}

}  // namespace
}  // namespace ulvane::apply::testing

namespace ulvane::apply::testing {
namespace {

// Creations whose every attempt went unanswered: nobody learned whether the platform carried them
// out. The rollback reads each back before it reports anything: what this run made is deleted,
// what was never made is left alone, and what cannot be read is reported as "outcome unknown",
// never as rolled back.
TEST(Rollback, SettlesEveryCreationWhoseOutcomeIsUnknown) {
  struct Case {
    const char* name;
    EngineProfile profile;
    bool appLost;         // the app creation's answers are lost, else those of c2's instance
    bool carriedOut;      // the platform carried the creation out
    bool unreadable;      // reading it back fails too
    std::size_t unknown;  // "outcome unknown" entries
    std::size_t others;   // other rollback failures
  };
  // In the unreadable instance rows the second failure is the app, whose deletion is held back
  // while c2 may still use it. In the unreadable app row there is one entry, because the run
  // stopped at the app and had made no instances.
  const std::vector<Case> cases = {
      {"v1 instance made", EngineProfile::V1(), false, true, false, 0, 0},
      {"v2 instance made", EngineProfile::V2(), false, true, false, 0, 0},
      {"v2 instance never made", EngineProfile::V2(), false, false, false, 0, 0},
      // The instance may stay, so the app it may use cannot go either.
      {"v1 instance unreadable", EngineProfile::V1(), false, true, true, 1, 1},
      {"v2 instance unreadable", EngineProfile::V2(), false, true, true, 1, 1},
      {"v1 app made", EngineProfile::V1(), true, true, false, 0, 0},
      {"v2 app made", EngineProfile::V2(), true, true, false, 0, 0},
      {"v2 app unreadable", EngineProfile::V2(), true, true, true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const config::UlvaneConfig doc = Document(Cloudlets(3));
    const DeploymentPlan plan = Plan(ActionType::Create, doc, std::vector<ActionType>(3, ActionType::Create));
    auto platform = std::make_shared<FakePlatform>();
    // Far more than the number of attempts, so a counter set to it affects each attempt of the run
    // as well as each read the rollback makes.
    constexpr int kEvery = 100;
    if (c.appLost) {
      platform->goneAppCreations = kEvery;
      if (c.unreadable) platform->failShowApp = kEvery;
    } else {
      platform->goneCreationsOn = {{"c2", kEvery}};
      if (c.unreadable) platform->failShowOn = {{"c2", kEvery}};
    }
    // A creation never carried out: the platform refuses it before doing anything.
    if (!c.carriedOut) platform->failCreateOn = {{"c2", 1}};
    auto logger = std::make_shared<ulvane::testing::CapturingLogger>();
    auto manager = NewResourceManager(platform, Fast(c.profile), {WithLogger(logger), Quick()});

    Outcome<ExecutionResult> out = manager->ApplyDeployment(Context::Background(), plan, doc, "");
    ASSERT_TRUE(out.Err);
    const ExecutionResult& r = out.Value;
    std::size_t unknown = 0;
    for (const RollbackFailure& f : r.RollbackFailures) {
      // Other failures, such as the app that has to stay, are counted through the total size below
      // and not inspected here.
      if (f.Reason != kReasonOutcomeUnknown) continue;
      ++unknown;
      EXPECT_EQ(f.Resource, c.appLost ? "app" : "instance");
      EXPECT_THAT(f.Error.Message(), ::testing::StartsWith("outcome unknown: the creation of "));
      if (!c.appLost) {
        ASSERT_TRUE(f.Cloudlet);
        EXPECT_EQ(f.Cloudlet->Name, "c2");
      }
    }
    EXPECT_EQ(unknown, c.unknown);
    // Comparing the total as well as the unknown entries catches a failure filed under the wrong
    // reason, which would leave one of the two counts off.
    EXPECT_EQ(r.RollbackFailures.size(), c.unknown + c.others);
    const bool clean = c.unknown + c.others == 0;
    EXPECT_EQ(r.RollbackSuccess, clean);
    const std::vector<std::string> lines = RollbackLines(*logger);
    // The completion line must appear exactly once in a clean rollback and not at all otherwise,
    // so an unknown outcome cannot be logged as a finished rollback.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Rollback completed successfully"), clean ? 1 : 0);
    // A clean rollback of a fresh deployment leaves an empty platform, whether the lost creation
    // had been carried out and was deleted or had never happened.
    if (clean) {
      EXPECT_TRUE(platform->Apps().empty());
      EXPECT_TRUE(platform->Instances().empty());
    } else if (!c.appLost) {
      // Only what could not be read back is left, with its app.
      EXPECT_EQ(platform->Instances(), InstancesOn({"c2"}));
    }
  }
}

// A restore whose answer was lost and whose retry is refused as already existing is a restore:
// the platform holds the old deployment again, and the rollback is complete.
TEST(Rollback, V2RestoreRefusedAfterALostAnswerIsRestored) {
  const config::UlvaneConfig doc = Document(Cloudlets(2));
  const DeploymentPlan plan = Plan(ActionType::Update, doc, {ActionType::None, ActionType::None});
  auto platform = std::make_shared<FakePlatform>();
  platform->AddApp(DeployedApp(), kRegion);
  for (const auto& t : doc.Spec.InfraTemplate) platform->AddInstance(DeployedInstance(t), t.Region);
  // Fails the run's own creation on c2 once, which starts the rollback whose restores are under
  // test.
  platform->failCreateOn = {{"c2", 1}};
  // The run's own three creations go through (the app, c1) or are refused (c2); the losses
  // strike the restores.
  platform->sparedCreations = 3;
  // One lost answer each for the app and for both instances, so both kinds of restore go through
  // this path. The number of spared creations above depends on having two targets: one app and two
  // instances make 3.
  platform->refusedAfterLostApp = 1;
  platform->refusedAfterLostOn = {{"c1", 1}, {"c2", 1}};
  auto manager = NewResourceManager(platform, Fast(EngineProfile::V2()), {Quick()});

  Outcome<ExecutionResult> out = manager->ApplyDeployment(Context::Background(), plan, doc, "new manifest");
  ASSERT_TRUE(out.Err);
  // The message after << is evaluated only when the check fails, and then the list has a first
  // element to read.
  EXPECT_TRUE(out.Value.RollbackFailures.empty()) << out.Value.RollbackFailures.front().Error.Message();
  EXPECT_TRUE(out.Value.RollbackSuccess);
  // The counts rule out a second copy: one app and one instance per cloudlet, although each
  // restore was sent more than once.
  EXPECT_EQ(platform->Apps().size(), 1u);
  EXPECT_EQ(platform->Instances(), InstancesOn({"c1", "c2"}));
}

}  // namespace
}  // namespace ulvane::apply::testing
