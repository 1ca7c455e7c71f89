// The resource manager: construction and options, the steps of ApplyDeployment with their log
// lines, the errors that come back twice, and when a rollback runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "apply/exec_support.hpp"
#include "apply/manager.hpp"
#include "base/format.hpp"

namespace ulvane::apply::testing {
namespace {

using ::testing::Contains;
using ::testing::Not;

// The trailing space belongs to the prefix. `Stripped` keeps just the lines that start with it, so
// the strategy's lines, which go to the same logger under their own tag, drop out of the lists
// compared below.
const std::string kManager = "[ResourceManager] ";

// Remembers on which threads instances were created.
class ThreadRecordingPlatform : public FakePlatform {
 public:
  // Notes the calling thread first and then hands over to the fake, so a creation that the fake
  // refuses is recorded as well.
  Result<void> CreateAppInstance(const Context& ctx, const sdk::NewAppInstanceInput& in) override {
    {
      // The set needs a lock of its own: the base class keeps its mutex private, and parallel
      // creations arrive here from several threads at once. The inner block ends the lock before
      // the base call, so the two mutexes are not held together.
      std::lock_guard lock(threadsMu_);
      threads_.insert(std::this_thread::get_id());
    }
    return FakePlatform::CreateAppInstance(ctx, in);
  }
  std::set<std::thread::id> Threads() const {
    std::lock_guard lock(threadsMu_);
    return threads_;
  }

 private:
  mutable std::mutex threadsMu_;
  // A set, so a thread that creates several instances counts once. Its size is the number of
  // distinct threads, not the number of creations.
  std::set<std::thread::id> threads_;
};

// Changes three settings and leaves the rest of `StrategyConfig` as the manager filled it in, so
// the retry count stays at its default. Assigning a whole new `StrategyConfig` here would lose
// that. The lambda copies both arguments, as it runs after this function has returned.
ResourceManagerOption Tuned(int parallelLimit = 5, bool rollbackOnFail = true) {
  return [=](ResourceManagerOptions& o) {
    o.ParallelLimit = parallelLimit;
    o.RollbackOnFail = rollbackOnFail;
    o.StrategyConfig.RetryDelay = 1ms;
  };
}

// Names count from 1, so `Cloudlets(3)` gives c1, c2, c3. The failure tests pick their failing
// cloudlet by these names, in `failCreateOn` and `failDeleteOn`.
std::vector<std::string> Cloudlets(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i <= n; ++i) out.push_back("c" + std::to_string(i));
  return out;
}

TEST(ResourceManager, DefaultsRunAFreshDeploymentInParallel) {
  // No tuning at all: the real defaults. Nothing fails and nothing is deleted, so nothing waits.
  const config::UlvaneConfig doc = Document(Cloudlets(6));
  const DeploymentPlan plan = Plan(ActionType::Create, doc, std::vector<ActionType>(6, ActionType::Create));
  auto platform = std::make_shared<ThreadRecordingPlatform>();
  auto logger = std::make_shared<ulvane::testing::CapturingLogger>();
  auto manager = NewResourceManager(platform, EngineProfile::V1(), {WithLogger(logger)});

  Outcome<ExecutionResult> out = manager->ApplyDeployment(Context::Background(), plan, doc, "manifest");
  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_TRUE(out.Value.Success);
  // The app creation counts as an action too: one app and six instances make seven.
  EXPECT_EQ(out.Value.CompletedActions.size(), 7u);
  EXPECT_FALSE(out.Value.RollbackPerformed);
  EXPECT_FALSE(out.Value.RollbackSuccess);
  // With the default options the instances are created away from the calling thread. Six creations
  // that each held a thread of their own at the same time would show six ids, so the bound of five
  // holds the default limit in place.
  EXPECT_THAT(platform->Threads(), Not(Contains(std::this_thread::get_id())));
  EXPECT_LE(platform->Threads().size(), 5u);

  const std::vector<std::string> lines = Stripped(logger->Lines(), kManager);
  // Parallel with 5 retries of 10 s: 30 + 120 + 300 + 50 seconds.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Starting deployment: web",
                       "Validating deployment prerequisites for: web",
                       "Prerequisites validation passed",
                       "Using deployment strategy: recreate",
                       "Estimated deployment duration: 8m20s",
                       fmt::format("Deployment completed successfully in {}", out.Value.Duration),
                   }));
  // The strategy logs through the same logger, between the estimate and the last line.
  const std::vector<std::string> all = logger->Lines();
  // The manager writes five lines before it hands over (indexes 0 to 4, ending with the estimate),
  // so the strategy's first line is at index 5. One more manager line before the hand-over would
  // shift this index.
  EXPECT_EQ(all[5], "[RecreateStrategy] Starting recreate deployment strategy for: web");
  EXPECT_EQ(all.back(), kManager + lines.back());
}

// A limit of 1 or 0 means one instance after the other, and from 2 upwards they run in parallel.
// The estimate shows the same switch: three instances take 300 seconds less in parallel. The odd
// .005 is five retries of 1 ms, where the default delay of 10 s adds 50 seconds.
TEST(ResourceManager, ParallelLimitDecidesHowInstancesRun) {
  struct Case {
    int limit;
    bool parallel;
    const char* estimate;  // three instances of a new app, 5 retries of 1 ms
  };
  for (const Case& c : {Case{1, false, "12m30.005s"}, Case{0, false, "12m30.005s"},
                        Case{2, true, "7m30.005s"}, Case{50, true, "7m30.005s"}}) {
    SCOPED_TRACE(c.limit);
    const config::UlvaneConfig doc = Document(Cloudlets(3));
    const DeploymentPlan plan = Plan(ActionType::Create, doc, std::vector<ActionType>(3, ActionType::Create));
    auto platform = std::make_shared<ThreadRecordingPlatform>();
    auto logger = std::make_shared<ulvane::testing::CapturingLogger>();
    // ParallelOperations stays true in the options: the limit replaces it.
    auto manager = NewResourceManager(platform, EngineProfile::V2(), {WithLogger(logger), Tuned(c.limit)});
    Outcome<ExecutionResult> out = manager->ApplyDeployment(Context::Background(), plan, doc, "");
    ASSERT_FALSE(out.Err);
    const std::set<std::thread::id> threads = platform->Threads();
    // In parallel the calling thread creates nothing itself, and three instances can use three
    // threads at most. A limit of 50 does not raise that bound.
    if (c.parallel) {
      EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
      EXPECT_LE(threads.size(), 3u);
    } else {
      // Run in sequence, the creations stay on the calling thread. The comparison is with the
      // whole set, so a single helper thread would fail it.
      EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
    }
    EXPECT_THAT(Stripped(logger->Lines(), kManager),
                Contains(std::string("Estimated deployment duration: ") + c.estimate));
  }
}

// Options take effect in the order of the list, so the second `WithLogger` replaces the first. The
// first logger must stay empty: the two do not both receive the lines.
TEST(ResourceManager, LaterOptionsOverrideEarlierOnes) {
  const config::UlvaneConfig doc = Document({"c1"});
  const DeploymentPlan plan = Plan(ActionType::Create, doc, {ActionType::Create});
  auto first = std::make_shared<ulvane::testing::CapturingLogger>();
  auto second = std::make_shared<ulvane::testing::CapturingLogger>();
  auto manager = NewResourceManager(std::make_shared<FakePlatform>(), EngineProfile::V1(),
                                    {WithLogger(first), WithLogger(second)});
  ASSERT_FALSE(manager->ApplyDeployment(Context::Background(), plan, doc, "").Err);
  EXPECT_TRUE(first->Lines().empty());
  EXPECT_FALSE(second->Lines().empty());

  // Without a logger nothing is written and nothing breaks.
  auto silent = NewResourceManager(std::make_shared<FakePlatform>(), EngineProfile::V1());
  // A fresh platform is used because the first one already holds the app and would answer a second
  // creation with 409.
  EXPECT_FALSE(silent->ApplyDeployment(Context::Background(), plan, doc, "").Err);
}

// An early failure is reported in two forms. `Err` carries the bare cause, while the result's
// `Error` puts the failed stage in front of it and keeps the cause underneath. Callers that print
// one or the other see different texts.
TEST(ResourceManager, ErrorsBeforeTheStrategyRunsComeBackTwice) {
  struct Case {
    const char* name;
    bool client;
    bool emptyPlan;
    std::string strategy;  // as written in the document
    std::string cause;
    std::string wrapped;
  };
  // The third case writes the strategy as "Canary" and expects "canary" in the message, so the
  // name is lowercased before it is looked up and reported.
  const std::vector<Case> cases = {
      {"empty plan", true, true, "", "deployment plan is empty - no actions to perform",
       "prerequisites validation failed: deployment plan is empty - no actions to perform"},
      {"no client", false, false, "", "Ulvane client is not configured",
       "prerequisites validation failed: Ulvane client is not configured"},
      {"unknown", true, false, "Canary", "unknown deployment strategy: canary",
       "failed to create deployment strategy: unknown deployment strategy: canary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::UlvaneConfig doc = Document({"c1"});
    doc.Spec.DeploymentStrategy = c.strategy;
    // With both the app action and the instance action set to None, the plan counts as empty
    // although its list of instance actions has an entry.
    const DeploymentPlan plan = c.emptyPlan ? Plan(ActionType::None, doc, {ActionType::None})
                                            : Plan(ActionType::Create, doc, {ActionType::Create});
    auto platform = std::make_shared<FakePlatform>();
    auto logger = std::make_shared<ulvane::testing::CapturingLogger>();
    auto manager =
        NewResourceManager(c.client ? platform : nullptr, EngineProfile::V2(), {WithLogger(logger)});

    Outcome<ExecutionResult> out = manager->ApplyDeployment(Context::Background(), plan, doc, "");
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.Err->Message(), c.cause);
    const ExecutionResult& r = out.Value;
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.Error->Message(), c.wrapped);
    ASSERT_TRUE(r.Error->Cause());
    EXPECT_TRUE(r.Error->Cause()->SameAs(*out.Err));
    // The result points at the caller's own plan and not at a copy, so the plan has to outlive the
    // result.
    EXPECT_EQ(r.Plan, &plan);
    EXPECT_FALSE(r.Success);
    EXPECT_TRUE(r.CompletedActions.empty());
    EXPECT_TRUE(r.FailedActions.empty());
    // A run that stops before the strategy reports no time at all, not the short time that
    // validation took.
    EXPECT_EQ(r.Duration, Duration::zero());
    EXPECT_FALSE(r.RollbackPerformed);
    EXPECT_TRUE(platform->Calls().empty());
    for (const std::string& l : logger->Lines())
      EXPECT_TRUE(l.starts_with(kManager)) << l;  // no strategy ran
  }
}

// One real action is enough to pass: an instance update does it even when the app action is None.
// A refused plan logs the opening line without the "passed" line, which is why two validations
// leave three lines.
TEST(ResourceManager, ValidatePrerequisites) {
  const config::UlvaneConfig doc = Document({"c1"});
  auto logger = std::make_shared<ulvane::testing::CapturingLogger>();
  auto manager =
      NewResourceManager(std::make_shared<FakePlatform>(), EngineProfile::V1(), {WithLogger(logger)});
  EXPECT_TRUE(manager->ValidatePrerequisites(Context::Background(),
                                             Plan(ActionType::None, doc, {ActionType::Update})));
  // No instance actions and an app action "NONE" is empty too.
  auto empty = manager->ValidatePrerequisites(Context::Background(), Plan(ActionType::None, doc, {}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "deployment plan is empty - no actions to perform");
  EXPECT_EQ(Stripped(logger->Lines(), kManager), (std::vector<std::string>{
                                                     "Validating deployment prerequisites for: web",
                                                     "Prerequisites validation passed",
                                                     "Validating deployment prerequisites for: web",
                                                 }));
}

TEST(ResourceManager, FailedRunRollsBackAndReturnsTheStrategysError) {
  const config::UlvaneConfig doc = Document(Cloudlets(2));
  const DeploymentPlan plan = Plan(ActionType::Create, doc, {ActionType::Create, ActionType::Create});
  auto platform = std::make_shared<FakePlatform>();
  // The fake counts this down with each attempt, so 99 keeps c2 failing however often the creation
  // is tried. The app and the instance on c1 do get created, which gives the rollback something to
  // undo.
  platform->failCreateOn = {{"c2", 99}};
  auto logger = std::make_shared<ulvane::testing::CapturingLogger>();
  auto manager = NewResourceManager(platform, EngineProfile::V1(), {WithLogger(logger), Tuned()});
  Outcome<ExecutionResult> out = manager->ApplyDeployment(Context::Background(), plan, doc, "");
  ASSERT_TRUE(out.Err);
  // The text grows from the inside out: the platform's answer, then the client call, then the
  // retry verdict, then the instance. A 400 is marked non-retryable.
  EXPECT_EQ(out.Err->Message(), "failed to create instance " + kInstanceName +
                                    ": non-retryable error: failed to create instance: " +
                                    ApiError(400, "no resources on c2").Message());
  ASSERT_TRUE(out.Value.Error);
  // Once the strategy has run, the returned error and the one in the result are the same, unlike
  // the failures before it, where the result wraps the cause.
  EXPECT_TRUE(out.Value.Error->SameAs(*out.Err));
  EXPECT_FALSE(out.Value.Success);
  EXPECT_TRUE(out.Value.RollbackPerformed);
  EXPECT_TRUE(out.Value.RollbackSuccess);
  EXPECT_TRUE(platform->Apps().empty());
  EXPECT_TRUE(platform->Instances().empty());
  const auto lines = Stripped(logger->Lines(), kManager);
  EXPECT_THAT(lines, Contains("Deployment failed, attempting rollback..."));
  EXPECT_EQ(lines.back(), "Rollback completed successfully");
}

// The same failure as in the rollback test, with the option off: the app and the instance on c1
// remain on the platform. The manager then logs neither a failure line nor a completion line, so
// the outcome has to be read from the returned values.
TEST(ResourceManager, RollbackOnFailFalseLeavesTheRunAsItIs) {
  const config::UlvaneConfig doc = Document(Cloudlets(2));
  const DeploymentPlan plan = Plan(ActionType::Create, doc, {ActionType::Create, ActionType::Create});
  auto platform = std::make_shared<FakePlatform>();
  platform->failCreateOn = {{"c2", 99}};
  auto logger = std::make_shared<ulvane::testing::CapturingLogger>();
  auto manager = NewResourceManager(platform, EngineProfile::V2(), {WithLogger(logger), Tuned(5, false)});
  Outcome<ExecutionResult> out = manager->ApplyDeployment(Context::Background(), plan, doc, "");
  ASSERT_TRUE(out.Err);
  EXPECT_FALSE(out.Value.RollbackPerformed);
  EXPECT_FALSE(out.Value.RollbackSuccess);
  EXPECT_EQ(platform->Apps().size(), 1u);       // nothing undone
  EXPECT_EQ(platform->Instances().size(), 1u);  // the creation on c1
  for (const std::string& l : Stripped(logger->Lines(), kManager)) {
    EXPECT_FALSE(l.starts_with("Deployment failed")) << l;
    EXPECT_FALSE(l.starts_with("Deployment completed")) << l;
  }
}

TEST(ResourceManager, FailedRollbackIsOnlyLogged) {
  // The undo of the creation on c2 fails; the app deletion then fails too, as an instance of it
  // remains: two errors, reported together.
  const config::UlvaneConfig doc = Document(Cloudlets(3));
  const DeploymentPlan plan = Plan(ActionType::Create, doc, std::vector<ActionType>(3, ActionType::Create));
  auto platform = std::make_shared<FakePlatform>();
  platform->failCreateOn = {{"c3", 99}};
  platform->failDeleteOn = {"c2"};
  auto logger = std::make_shared<ulvane::testing::CapturingLogger>();
  auto manager = NewResourceManager(platform, EngineProfile::V1(), {WithLogger(logger), Tuned()});
  Outcome<ExecutionResult> out = manager->ApplyDeployment(Context::Background(), plan, doc, "");
  ASSERT_TRUE(out.Err);
  // The caller gets the creation error that started it all. What went wrong in the rollback
  // appears in the log alone.
  EXPECT_THAT(out.Err->Message(), ::testing::StartsWith("failed to create instance "));
  // This flag stays false although a rollback was tried, so it cannot tell a failed rollback from
  // one that never ran.
  EXPECT_FALSE(out.Value.RollbackPerformed);
  EXPECT_FALSE(out.Value.RollbackSuccess);
  // The instance's error comes before the app's because instances are undone first: the platform
  // refuses to delete an app that still has them. The rollback goes on after the first error and
  // joins both with a space inside one pair of brackets.
  const std::string expected =
      "Rollback failed: rollback encountered 2 errors: [failed to rollback " + kInstanceName + ": " +
      ApiError(400, "cannot delete on c2").Message() +
      " failed to rollback web: " + ApiError(400, "application in use by instances").Message() + "]";
  EXPECT_EQ(Stripped(logger->Lines(), kManager).back(), expected);
}

}  // namespace
}  // namespace ulvane::apply::testing
