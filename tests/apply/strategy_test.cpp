// The strategy factory, the duration estimate and the five phases of the recreate strategy, in
// both engine profiles, against a platform that remembers what exists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "apply/exec_support.hpp"
#include "apply/strategy.hpp"
#include "base/format.hpp"
#include "support/cancel_after.hpp"

namespace ulvane::apply::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Checks the recreate strategy from the outside: a run test builds a document and a plan, puts the
// matching apps and instances into a fake platform, calls Execute, and then compares the returned
// result, the log lines and the calls the platform recorded. The expected log text is assembled
// from small helpers that follow the five phases, so one table of scenarios serves both engine
// profiles and both serial and parallel runs. The platform must be seeded before Execute, because
// the deletions and backups act on what it already holds. The tests after the table stop a run
// part way, by cancellation or a refused call, and check how much of it was recorded.
const std::string kPrefix = "[RecreateStrategy] ";
const std::string kInst = kInstanceName;

TEST(StrategyFactory, EachKnownNameHasItsExecutor) {
  StrategyFactory factory(std::make_shared<FakePlatform>(), StrategyConfig{}, nullptr, EngineProfile::V2());
  // The loop variable is a std::string built from each literal, so the comparison with GetName
  // compares text and not pointers. An empty plan passes Validate for all three strategies.
  for (const std::string name : {"recreate", "blue-green", "rolling"}) {
    auto strategy = factory.CreateStrategy(name);
    ASSERT_TRUE(strategy) << name;
    EXPECT_EQ((*strategy)->GetName(), name);
    EXPECT_TRUE((*strategy)->Validate(DeploymentPlan{}));
  }

  // Names are matched exactly, case included, so "Recreate" is refused although "recreate" is
  // known. An empty name is refused too, and its message ends right after the colon and space.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"Recreate", "unknown deployment strategy: Recreate"},
      {"canary", "unknown deployment strategy: canary"},
      {"", "unknown deployment strategy: "},
  };
  for (const auto& [name, message] : refusals) {
    auto s = factory.CreateStrategy(name);
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().Message(), message);
  }
}

TEST(RecreateStrategy, EstimateDuration) {
  const config::UlvaneConfig doc = Document({"c1", "c2", "c3"});
  struct Case {
    const char* name;
    bool parallel;
    DeploymentPlan plan;
    Duration expected;
    const char* printed;
  };
  // The printed form is minutes and seconds of the same value: 530 s is 8 * 60 + 50, hence
  // "8m50s", and 800 s is 13 * 60 + 20. The empty plan still costs 350 s, so the estimate has a
  // fixed part that does not depend on any action.
  const std::vector<Case> cases = {
      {"parallel, app update with instances", true,
       Plan(ActionType::Update, doc, {ActionType::None, ActionType::Update}), std::chrono::seconds(530),
       "8m50s"},
      {"serial, three instances of a new app", false,
       Plan(ActionType::Create, doc, {ActionType::Create, ActionType::Create, ActionType::Create}),
       std::chrono::seconds(800), "13m20s"},
      {"empty plan", true, Plan(ActionType::None, doc, {}), std::chrono::seconds(350), "5m50s"},
      {"serial, app update alone", false, Plan(ActionType::Update, doc, {}), std::chrono::seconds(380),
       "6m20s"},
  };
  for (const Case& c : cases) {
    StrategyConfig config;
    config.ParallelOperations = c.parallel;
    // Platform and logger are null here, so the estimate has to come from the plan and the
    // configuration alone.
    DeploymentStrategyExecutor strategy = Recreate(nullptr, config, nullptr, EngineProfile::V1());
    EXPECT_EQ(strategy.EstimateDuration(c.plan), c.expected) << c.name;
    EXPECT_EQ(FormatDuration(strategy.EstimateDuration(c.plan)), c.printed) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// The phase table.

struct Scenario {
  const char* name;
  // Create means the app is new, so it is only created. Update means it is deleted and created
  // again, and None leaves it alone in both phases.
  ActionType app;
  std::vector<ActionType> instances;  // one per cloudlet c1, c2, ...
  // The expected log lines (without prefix and without the final "completed" line) for a profile
  // that backs up and pauses (true) or not (false), with actions run one after the other.
  std::function<std::vector<std::string>(bool)> lines;
  // Holds for parallel runs too: results are recorded in plan order within a phase, whatever order
  // the calls finish in.
  std::vector<std::string> completed;  // "TYPE target" in order
  // Runs alongside completed. An instance action carries its position in the plan's
  // InstanceActions, an app action carries nullopt. A position can appear twice, once for the
  // deletion and once for the creation.
  std::vector<std::optional<std::size_t>> indexes;
};

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An empty result adds nothing when passed to Concat, so lines that belong to one profile can be
// written in place between the common ones.
std::vector<std::string> When(bool on, std::vector<std::string> lines) {
  return on ? lines : std::vector<std::string>{};
}

const std::vector<std::string> kStart = {"Starting recreate deployment strategy for: web"};
// Expected when the plan has no instance that already exists, either because all are new or
// because there are none. The phase heading is logged even so.
const std::vector<std::string> kNothingToDelete = {"Phase 1: Deleting existing instances",
                                                   "No existing instances to delete"};
// The table expects this same text for an unchanged app as well as for a new one.
const std::vector<std::string> kNoAppDeletion = {"Phase 2: No app deletion needed (new app)"};
const std::vector<std::string> kCreateApp = {"Phase 3: Creating application",
                                             "Successfully created application: acme/web version 1.0",
                                             "Phase 3 complete: app created successfully"};
// Every scenario ends with these lines except the empty plan, which stops after phase 4.
const std::vector<std::string> kHealth = {"Phase 5: Performing health checks",
                                          "Phase 5 complete: health check passed (no wait)"};

// Lists the lines in serial order: all creations first, each with its target, then one "Created
// instance" line per result, then the total. Two cloudlets give 1 + 2 + 2 + 1 = 6 lines. The order
// of the cloudlets must be that of the plan.
std::vector<std::string> CreateInstances(const std::vector<std::string>& cloudlets) {
  std::vector<std::string> out = {"Phase 4: Creating new instances"};
  for (const std::string& c : cloudlets)
    out.push_back("Successfully created instance: " + kInst + " on edge-" + c + ":" + c);
  for (std::size_t i = 0; i < cloudlets.size(); ++i) out.push_back("Created instance: " + kInst);
  out.push_back(fmt::format("Phase 4 complete: created {} instances", cloudlets.size()));
  return out;
}

// With two instances the first profile gives 1 + 2 + 1 = 4 lines. The second adds a backup
// heading, two backup lines and the pause, 8 in all. Backups stand before the first deletion
// because an instance can no longer be read once it is gone.
std::vector<std::string> DeleteInstances(std::size_t n, bool v2) {
  std::vector<std::string> out = {"Phase 1: Deleting existing instances"};
  if (v2) {
    out.push_back(fmt::format("Backing up {} existing instances before deletion", n));
    for (std::size_t i = 0; i < n; ++i) out.push_back("Backed up instance: " + kInst);
  }
  for (std::size_t i = 0; i < n; ++i) out.push_back("Deleted instance: " + kInst);
  out.push_back(fmt::format("Phase 1 complete: deleted {} instances", n));
  // The 1ms is the pause as shortened by Fast; a run with the unshortened profile logs 5s here.
  if (v2) out.push_back("Waiting 1ms for namespace termination to complete...");
  return out;
}

std::vector<std::string> DeleteApp(bool v2) {
  return Concat({{"Phase 2: Deleting existing application"},
                 When(v2, {"Backing up existing app before deletion", "Backed up app: web"}),
                 {"Phase 2 complete: deleted existing application"}});
}

const std::vector<Scenario>& Scenarios() {
  // Built on the first call, which comes from a test body, so kInst and the line constants above
  // are already initialised when the strings are put together.
  static const std::vector<Scenario> scenarios = {
      {"fresh deployment",
       ActionType::Create,
       {ActionType::Create, ActionType::Create},
       [](bool) {
         // The profile makes no difference here: nothing is deleted, so there is nothing to back
         // up and no termination to wait for.
         return Concat(
             {kStart, kNothingToDelete, kNoAppDeletion, kCreateApp, CreateInstances({"c1", "c2"}), kHealth});
       },
       {"CREATE web", "CREATE " + kInst, "CREATE " + kInst},
       {std::nullopt, 0, 1}},
      {"app update, two unchanged instances",
       ActionType::Update,
       {ActionType::None, ActionType::None},
       [](bool v2) {
         // Both instances are marked None yet are deleted and created again. The app itself is
         // replaced, and the platform refuses to delete an app that instances still use.
         return Concat({kStart, DeleteInstances(2, v2), DeleteApp(v2), kCreateApp,
                        CreateInstances({"c1", "c2"}), kHealth});
       },
       {"DELETE " + kInst, "DELETE " + kInst, "DELETE web", "CREATE web", "CREATE " + kInst,
        "CREATE " + kInst},
       {0, 1, std::nullopt, std::nullopt, 0, 1}},
      {"app unchanged, one changed and one new instance",
       ActionType::None,
       {ActionType::Create, ActionType::Update},
       [](bool v2) {
         // Only c2 exists beforehand, so one deletion is expected, with index 1, followed by
         // creations for indexes 0 and 1.
         return Concat({kStart,
                        DeleteInstances(1, v2),
                        kNoAppDeletion,
                        {"Phase 3: No app creation needed"},
                        CreateInstances({"c1", "c2"}),
                        kHealth});
       },
       {"DELETE " + kInst, "CREATE " + kInst, "CREATE " + kInst},
       {1, 0, 1}},
      {"app unchanged, all instances new",
       ActionType::None,
       {ActionType::Create},
       [](bool) {
         return Concat({kStart,
                        kNothingToDelete,
                        kNoAppDeletion,
                        {"Phase 3: No app creation needed"},
                        CreateInstances({"c1"}),
                        kHealth});
       },
       {"CREATE " + kInst},
       {0}},
      {"empty plan: no platform call",
       ActionType::None,
       {},
       [](bool) {
         // The run ends inside phase 4, before any health check, and still counts as a success.
         return Concat({kStart,
                        kNothingToDelete,
                        kNoAppDeletion,
                        {"Phase 3: No app creation needed"},
                        {"Phase 4: Creating new instances", "No instances to create"}});
       },
       {},
       {}},
  };
  return scenarios;
}

// Sets the platform up as the plan found it: the app unless it is new, and an instance on each
// cloudlet whose action is not "CREATE".
void Seed(FakePlatform& platform, const DeploymentPlan& plan) {
  // None and Update both mean the app is already deployed. The additions made here do not show up
  // in Calls(), which the empty plan relies on when it expects that list to be empty.
  if (plan.AppAction.Type != ActionType::Create) platform.AddApp(DeployedApp(), kRegion);
  for (const InstanceAction& a : plan.InstanceActions) {
    if (a.Type != ActionType::Create) platform.AddInstance(DeployedInstance(a.Target), a.Target.Region);
  }
}

std::vector<std::string> Cloudlets(std::size_t n) {
  std::vector<std::string> out;
  // Counts from 1, so three gives c1, c2, c3 and zero gives an empty list. The expected log lines
  // in the table use the same names.
  for (std::size_t i = 1; i <= n; ++i) out.push_back("c" + std::to_string(i));
  return out;
}

// The platform calls that change something, in the order they were made.
std::vector<std::string> Changes(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const std::string& c : calls) {
    // Reads are dropped because the strategy's step list announces only creations and deletions,
    // while a run may also look things up.
    if (!c.starts_with("Show")) out.push_back(c);
  }
  return out;
}

// The calls the strategy's step list announces, pauses left out.
std::vector<std::string> AnnouncedCalls(const DeploymentPlan& plan, const std::vector<ExecutionStep>& steps) {
  std::vector<std::string> out;
  for (const ExecutionStep& step : steps) {
    if (step.IsPause()) continue;
    // Anything that is not a deletion is taken as a creation; an update appears in the steps as
    // one of each.
    const std::string verb = step.Type == ActionType::Delete ? "Delete" : "Create";
    // The text must match the platform's own record of a call. A deletion with index 1 becomes
    // "DeleteAppInstance c2", and one without an index becomes "DeleteApp web".
    out.push_back(step.InstanceIndex
                      ? verb + "AppInstance " + plan.InstanceActions[*step.InstanceIndex].Target.CloudletName
                      : verb + "App " + kName);
  }
  return out;
}

TEST(RecreateStrategy, PhaseTableInBothProfilesSerialAndParallel) {
  for (const Scenario& s : Scenarios()) {
    // Five scenarios, two profiles and two modes make 20 runs, each with its own platform, logger
    // and strategy so that no state carries over.
    for (const bool v2 : {false, true}) {
      for (const bool parallel : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", s.name, v2 ? "v2" : "v1", parallel ? "parallel" : "serial"));
        const config::UlvaneConfig doc = Document(Cloudlets(s.instances.size()));
        const DeploymentPlan plan = Plan(s.app, doc, s.instances);
        auto platform = std::make_shared<FakePlatform>();
        Seed(*platform, plan);
        auto logger = std::make_shared<ulvane::testing::CapturingLogger>();
        StrategyConfig config = FastConfig();
        config.ParallelOperations = parallel;
        DeploymentStrategyExecutor strategy =
            Recreate(platform, config, logger, Fast(v2 ? EngineProfile::V2() : EngineProfile::V1()));

        Outcome<ExecutionResult> out = strategy.Execute(Context::Background(), plan, doc, "manifest text");
        // A failed ASSERT leaves the whole test function, so the remaining combinations are not
        // run; the EXPECT checks below let them continue.
        ASSERT_FALSE(out.Err) << out.Err->Message();
        const ExecutionResult& r = out.Value;

        // The announced steps are what the run did: the same changes, in order when serial, and
        // the pause exactly when the profile pauses after deleting instances.
        const std::vector<ExecutionStep> steps = strategy.Steps(plan);
        std::vector<std::string> announced = AnnouncedCalls(plan, steps);
        std::vector<std::string> made = Changes(platform->Calls());
        // Parallel calls reach the platform in no fixed order. Sorting both lists still catches a
        // missing, extra or repeated call, but no longer checks the order.
        if (parallel) {
          std::ranges::sort(announced);
          std::ranges::sort(made);
        }
        EXPECT_EQ(made, announced);
        std::size_t deleted = 0;
        // Adds one for each action other than Create, that is for each instance that existed
        // before the run. For {Create, Update} the sum is 1.
        for (ActionType t : s.instances) deleted += t != ActionType::Create;
        EXPECT_EQ(std::ranges::count_if(steps, [](const ExecutionStep& st) { return st.IsPause(); }),
                  v2 && deleted > 0 ? 1 : 0);
        EXPECT_TRUE(r.Success);
        // The result points at the caller's plan and holds no copy, so the plan must outlive the
        // result.
        EXPECT_EQ(r.Plan, &plan);
        EXPECT_FALSE(r.Error);
        EXPECT_TRUE(r.FailedActions.empty());
        EXPECT_EQ(Targets(r.CompletedActions), s.completed);
        std::vector<std::optional<std::size_t>> indexes;
        for (const ActionResult& a : r.CompletedActions) indexes.push_back(a.InstanceIndex);
        EXPECT_EQ(indexes, s.indexes);
        EXPECT_FALSE(r.RollbackPerformed);

        std::vector<std::string> lines = Stripped(logger->Lines(), kPrefix);
        // Stripped and original counts have to agree, otherwise a line without the prefix could
        // drop out of the comparison below unnoticed.
        EXPECT_EQ(lines.size(), logger->Lines().size()) << "every line carries the prefix";
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), fmt::format("Recreate deployment completed successfully in {}", r.Duration));
        // The closing line contains the measured duration, so it is checked on its own and removed
        // before the fixed lines are compared.
        lines.pop_back();
        std::vector<std::string> expected = s.lines(v2);
        if (parallel) {  // lines of parallel actions interleave in completion order
          std::sort(lines.begin(), lines.end());
          std::sort(expected.begin(), expected.end());
        }
        EXPECT_EQ(lines, expected);

        // Backups only with the v2 profile: one per deleted instance, the app when it was deleted.
        std::size_t deletions = 0;
        for (ActionType t : s.instances) deletions += t != ActionType::Create;
        EXPECT_EQ(r.DeletedInstancesBackup.size(), v2 ? deletions : 0);
        EXPECT_EQ(r.DeletedAppBackup.has_value(), v2 && s.app == ActionType::Update);
        if (r.DeletedAppBackup) {
          // Both values come from the deployed app. Execute was given "manifest text", so "old
          // manifest" shows that the backup keeps the replaced content and not the new one.
          EXPECT_EQ(r.DeletedAppBackup->App.GlobalID, "platform-assigned");
          EXPECT_EQ(r.DeletedAppBackup->ManifestContent, "old manifest");
        }

        // What the platform holds afterwards: the app and one instance per target.
        if (!s.instances.empty()) {
          // Holds for replaced and untouched apps alike: a deletion without its creation, or a
          // duplicate, would change one of these sizes.
          EXPECT_EQ(platform->Apps().size(), 1u);
          EXPECT_EQ(platform->Instances().size(), s.instances.size());
        } else {
          // Not even a read is allowed for an empty plan.
          EXPECT_TRUE(platform->Calls().empty());
        }
      }
    }
  }
}

// Cancels the context a little after the first instance deletion, that is during the pause.
class CancellingPlatform : public FakePlatform {
 public:
  explicit CancellingPlatform(Context ctx) : ctx_(std::move(ctx)) {}
  Result<void> DeleteAppInstance(const Context& ctx, const sdk::AppInstanceKey& key,
                                 const std::string& region) override {
    // Only the first deletion starts the timer. Assigning a new jthread on a later deletion would
    // first stop and join the running one.
    if (!canceller_.joinable()) canceller_ = ulvane::testing::CancelAfter(ctx_, 30ms);
    return FakePlatform::DeleteAppInstance(ctx, key, region);
  }

 private:
  Context ctx_;
  // Declared after ctx_ and therefore destroyed before it: the destructor joins the thread while
  // the context still exists.
  std::jthread canceller_;
};

TEST(RecreateStrategy, CancelDuringTheV2PauseReturnsTheContextsError) {
  const config::UlvaneConfig doc = Document({"c1"});
  const DeploymentPlan plan = Plan(ActionType::Update, doc, {ActionType::None});
  Context ctx = Context::Background().WithCancel();
  auto platform = std::make_shared<CancellingPlatform>(ctx);
  Seed(*platform, plan);
  auto logger = std::make_shared<ulvane::testing::CapturingLogger>();
  EngineProfile profile = EngineProfile::V2();  // the real 5 s pause: cancellation must cut it short
  DeploymentStrategyExecutor strategy = Recreate(platform, FastConfig(), logger, profile);
  const auto start = Clock::now();
  Outcome<ExecutionResult> out = strategy.Execute(ctx, plan, doc, "");
  // The bound lies below the 5 s pause, so a run that waited it out would fail here, with room
  // left for a slow machine.
  EXPECT_LT(Clock::now() - start, 4s);
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(out.Err->SameAs(ErrCanceled));
  // The error is given twice, as the outcome's Err and inside the result, and the result is filled
  // in even though the run failed.
  ASSERT_TRUE(out.Value.Error);
  EXPECT_TRUE(out.Value.Error->SameAs(ErrCanceled));
  EXPECT_FALSE(out.Value.Success);
  // The timer starts during the run, at the first deletion, so the recorded duration cannot be
  // shorter than its 30 ms.
  EXPECT_GE(out.Value.Duration, 30ms);
  // The deletion finished before the cancellation and stays recorded, so a caller can tell what
  // has already been removed.
  EXPECT_EQ(Targets(out.Value.CompletedActions), std::vector<std::string>{"DELETE " + kInst});
  const std::vector<std::string> lines = Stripped(logger->Lines(), kPrefix);
  EXPECT_EQ(lines.back(), "Waiting 5s for namespace termination to complete...");
}

TEST(RecreateStrategy, PhaseOneFailureRecordsEverySuccessAndTheFirstFailure) {
  for (const bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "v2" : "v1");
    const config::UlvaneConfig doc = Document({"c1", "c2", "c3", "c4"});
    const DeploymentPlan plan = Plan(
        ActionType::Update, doc, {ActionType::None, ActionType::None, ActionType::Update, ActionType::None});
    auto platform = std::make_shared<FakePlatform>();
    Seed(*platform, plan);
    // Two refusals with a success between them: c3 shows that the phase goes on after c2 fails,
    // and c4 shows that a second failure is not recorded.
    platform->failDeleteOn = {"c2", "c4"};
    auto logger = std::make_shared<ulvane::testing::CapturingLogger>();
    DeploymentStrategyExecutor strategy =
        Recreate(platform, FastConfig(), logger, Fast(v2 ? EngineProfile::V2() : EngineProfile::V1()));

    Outcome<ExecutionResult> out = strategy.Execute(Context::Background(), plan, doc, "");
    ASSERT_TRUE(out.Err);
    // The text is nested from the outside in: the phase's wording with the instance name, the
    // retry layer's verdict, the client's wording, then the platform's answer. It names c2, the
    // first failure in plan order.
    const std::string message =
        "failed to delete instance " + kInst +
        ": non-retryable error: failed to delete instance: " + ApiError(400, "cannot delete on c2").Message();
    EXPECT_EQ(out.Err->Message(), message);
    ASSERT_TRUE(out.Value.Error);
    EXPECT_EQ(out.Value.Error->Message(), message);
    const ExecutionResult& r = out.Value;
    EXPECT_FALSE(r.Success);
    // Every success of the phase is recorded, the third action too; only the first failure.
    ASSERT_EQ(r.CompletedActions.size(), 2u);
    EXPECT_EQ(r.CompletedActions[0].InstanceIndex, 0u);
    EXPECT_EQ(r.CompletedActions[1].InstanceIndex, 2u);
    ASSERT_EQ(r.FailedActions.size(), 1u);
    EXPECT_EQ(r.FailedActions[0].InstanceIndex, 1u);
    EXPECT_EQ(r.FailedActions[0].Type, ActionType::Delete);
    // Every instance was backed up before any deletion.
    EXPECT_EQ(r.DeletedInstancesBackup.size(), v2 ? 4u : 0u);

    const std::vector<std::string> lines = Stripped(logger->Lines(), kPrefix);
    for (const std::string& l : lines) {
      EXPECT_THAT(l, Not(StartsWith("Phase 1 complete")));
      // The pause belongs to a phase that succeeded; after a failure the run returns without
      // waiting, in the second profile too.
      EXPECT_THAT(l, Not(StartsWith("Waiting")));
      EXPECT_THAT(l, Not(StartsWith("Phase 2")));
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Deleted instance: " + kInst), 2);
    EXPECT_EQ(platform->Apps().size(), 1u);  // the app was not touched
  }
}

TEST(RecreateStrategy, PhaseFourRecordsEverySuccessAndTheFirstFailure) {
  const config::UlvaneConfig doc = Document({"c1", "c2", "c3"});
  const DeploymentPlan plan =
      Plan(ActionType::None, doc, {ActionType::Create, ActionType::Create, ActionType::Create});
  auto platform = std::make_shared<FakePlatform>();
  Seed(*platform, plan);
  // The failures surround the success: c1 is the first and the one reported, c2 still gets its
  // instance, and the failure on c3 is left out of the result.
  platform->failCreateOn = {{"c1", 1}, {"c3", 1}};
  DeploymentStrategyExecutor strategy = Recreate(platform, FastConfig(), nullptr, Fast(EngineProfile::V2()));
  Outcome<ExecutionResult> out = strategy.Execute(Context::Background(), plan, doc, "");
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Message(), "failed to create instance " + kInst +
                                    ": non-retryable error: failed to create instance: " +
                                    ApiError(400, "no resources on c1").Message());
  ASSERT_EQ(out.Value.CompletedActions.size(), 1u);
  EXPECT_EQ(out.Value.CompletedActions[0].InstanceIndex, 1u);
  ASSERT_EQ(out.Value.FailedActions.size(), 1u);
  EXPECT_EQ(out.Value.FailedActions[0].InstanceIndex, 0u);
  // The platform's error stays reachable beneath the added text, so callers can test the status
  // code without parsing the message.
  const sdk::APIError* api = As<sdk::APIError>(*out.Err);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 400);
}

TEST(RecreateStrategy, AppDeletionFailureEndsTheRunWithoutRetry) {
  // The app is still used by an instance the plan does not know, so the platform refuses.
  const config::UlvaneConfig doc = Document({"c1"});
  // The planned instance is new, so phase 1 deletes nothing and the app deletion is the first
  // change attempted.
  const DeploymentPlan plan = Plan(ActionType::Update, doc, {ActionType::Create});
  auto platform = std::make_shared<FakePlatform>();
  Seed(*platform, plan);
  platform->AddInstance(DeployedInstance(Target("elsewhere")), kRegion);
  auto logger = std::make_shared<ulvane::testing::CapturingLogger>();
  DeploymentStrategyExecutor strategy = Recreate(platform, FastConfig(), logger, Fast(EngineProfile::V1()));
  Outcome<ExecutionResult> out = strategy.Execute(Context::Background(), plan, doc, "");
  ASSERT_TRUE(out.Err);
  const Error refused = ApiError(400, "application in use by instances");
  // Unlike the instance failures, this message has no "non-retryable error" part, because the
  // deletion is called once and not through the retry layer.
  EXPECT_EQ(out.Err->Message(), "failed to delete app: " + refused.Message());
  ASSERT_EQ(out.Value.FailedActions.size(), 1u);
  const ActionResult& failed = out.Value.FailedActions[0];
  EXPECT_EQ(failed.Type, ActionType::Delete);
  EXPECT_EQ(failed.Target, kName);
  EXPECT_FALSE(failed.Success);
  ASSERT_TRUE(failed.Error);
  EXPECT_EQ(failed.Error->Message(), refused.Message());  // the client's own error
  EXPECT_EQ(failed.Duration, Duration::zero());
  EXPECT_TRUE(out.Value.CompletedActions.empty());
  const auto calls = platform->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DeleteApp web"), 1);
  // Phase 3 must not start while the old app is still there.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateApp web"), 0);
  const auto lines = Stripped(logger->Lines(), kPrefix);
  EXPECT_EQ(lines.back(), "Phase 2: Deleting existing application");
}

TEST(RecreateStrategy, AppCreationFailureIsWrappedAndRecorded) {
  // The plan says "CREATE" but the app exists: the platform answers 409, which is not retried.
  const config::UlvaneConfig doc = Document({"c1"});
  const DeploymentPlan plan = Plan(ActionType::Create, doc, {ActionType::Create});
  auto platform = std::make_shared<FakePlatform>();
  // Added directly, since Seed leaves the app out when the plan says Create, and this test needs
  // plan and platform to disagree.
  platform->AddApp(DeployedApp(), kRegion);
  DeploymentStrategyExecutor strategy = Recreate(platform, FastConfig(), nullptr, Fast(EngineProfile::V2()));
  Outcome<ExecutionResult> out = strategy.Execute(Context::Background(), plan, doc, "");
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Message(), "failed to create app: non-retryable error: failed to create application: " +
                                    ApiError(409, "app already exists").Message());
  ASSERT_EQ(out.Value.FailedActions.size(), 1u);
  EXPECT_EQ(out.Value.FailedActions[0].Type, ActionType::Create);
  EXPECT_EQ(out.Value.FailedActions[0].Target, kName);
  EXPECT_TRUE(out.Value.CompletedActions.empty());
  // No instance may be created once its app could not be, so phase 4 is never reached.
  EXPECT_TRUE(platform->Instances().empty());
}

}  // namespace
}  // namespace ulvane::apply::testing
