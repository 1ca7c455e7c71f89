// A run whose context is stopped (an interrupt) midway: the step in flight finishes, no new call
// starts, and the rollback still reaches the platform under a clean-up context, which an abort
// ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "apply/exec_support.hpp"
#include "apply/manager.hpp"

namespace ulvane::apply::testing {
namespace {

// A platform that, like the real client, starts no call on an ended context, and that runs a
// hook when a call of the given name starts (after the context check, so the call goes through).
class StoppablePlatform : public FakePlatform {
 public:
  std::function<void(const std::string& call)> onCall;

  struct Call {
    std::string call;
    std::optional<Clock::time_point> deadline;
  };
  std::vector<Call> Seen() const {
    std::lock_guard lock(seenMu_);
    return seen_;
  }

  Result<void> CreateApp(const Context& ctx, const sdk::NewAppInput& in) override {
    if (auto err = enter(ctx, "CreateApp")) return Fail(*err);
    return FakePlatform::CreateApp(ctx, in);
  }
  Result<void> CreateAppInstance(const Context& ctx, const sdk::NewAppInstanceInput& in) override {
    if (auto err = enter(ctx, "CreateAppInstance")) return Fail(*err);
    return FakePlatform::CreateAppInstance(ctx, in);
  }
  Result<void> DeleteApp(const Context& ctx, const sdk::AppKey& key, const std::string& region) override {
    if (auto err = enter(ctx, "DeleteApp")) return Fail(*err);
    return FakePlatform::DeleteApp(ctx, key, region);
  }
  Result<void> DeleteAppInstance(const Context& ctx, const sdk::AppInstanceKey& key,
                                 const std::string& region) override {
    if (auto err = enter(ctx, "DeleteAppInstance")) return Fail(*err);
    return FakePlatform::DeleteAppInstance(ctx, key, region);
  }
  Result<sdk::App> ShowApp(const Context& ctx, const sdk::AppKey& key, const std::string& region) override {
    if (auto err = enter(ctx, "ShowApp")) return Fail(*err);
    return FakePlatform::ShowApp(ctx, key, region);
  }
  Result<sdk::AppInstance> ShowAppInstance(const Context& ctx, const sdk::AppInstanceKey& key,
                                           const sdk::AppKey& app, const std::string& region) override {
    if (auto err = enter(ctx, "ShowAppInstance")) return Fail(*err);
    return FakePlatform::ShowAppInstance(ctx, key, app, region);
  }

 private:
  std::optional<Error> enter(const Context& ctx, const std::string& call) {
    if (auto err = ctx.Err()) return err;
    {
      std::lock_guard lock(seenMu_);
      seen_.push_back({call, ctx.Deadline()});
    }
    if (onCall) onCall(call);
    return std::nullopt;
  }
  mutable std::mutex seenMu_;
  std::vector<Call> seen_;
};

ResourceManagerOption Quick() {
  return [](ResourceManagerOptions& o) { o.StrategyConfig.RetryDelay = 1ms; };
}

struct Update {
  config::UlvaneConfig doc = Document({"c1"});
  DeploymentPlan plan = Plan(ActionType::Update, doc, {ActionType::None});
  std::shared_ptr<StoppablePlatform> platform = std::make_shared<StoppablePlatform>();
  Update() {
    platform->AddApp(DeployedApp("old manifest"), kRegion);
    platform->AddInstance(DeployedInstance(doc.Spec.InfraTemplate[0]), kRegion);
  }
};

std::vector<std::string> calls(const std::vector<StoppablePlatform::Call>& seen) {
  std::vector<std::string> out;
  for (const auto& s : seen) out.push_back(s.call);
  return out;
}

TEST(StoppedRun, TheStepInFlightFinishesAndTheRollbackRestoresTheOldDeployment) {
  Update u;
  Context run = Context::Background().WithCancel();
  // Stopped while the new app is being created: that creation goes through, nothing after it.
  u.platform->onCall = [&](const std::string& call) {
    if (call == "CreateApp") run.Stop();
  };
  auto manager = NewResourceManager(u.platform, Fast(EngineProfile::V2()), {Quick()});
  const auto before = Clock::now();
  Outcome<ExecutionResult> out = manager->ApplyDeployment(run, u.plan, u.doc, "new manifest");

  ASSERT_TRUE(out.Err);
  EXPECT_THAT(out.Err->Message(), ::testing::HasSubstr("context canceled"));
  EXPECT_TRUE(out.Value.RollbackPerformed);
  EXPECT_TRUE(out.Value.RollbackSuccess);
  const auto seen = u.platform->Seen();
  EXPECT_EQ(calls(seen), (std::vector<std::string>{"ShowAppInstance", "DeleteAppInstance", "ShowApp",
                                                   "DeleteApp", "CreateApp",
                                                   // the rollback
                                                   "DeleteApp", "CreateApp", "CreateAppInstance"}));
  // The rollback ran bounded, as the run had been stopped; the run itself had no deadline.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(seen[i].call);
    if (i < 5) {
      EXPECT_FALSE(seen[i].deadline.has_value());
    } else {
      ASSERT_TRUE(seen[i].deadline.has_value());
      EXPECT_GT(*seen[i].deadline, before + std::chrono::minutes(5));
      EXPECT_LE(*seen[i].deadline, Clock::now() + std::chrono::minutes(10));
    }
  }
  EXPECT_EQ(u.platform->Apps().size(), 1u);
  EXPECT_EQ(u.platform->Instances().size(), 1u);
}

TEST(StoppedRun, AnAbortEndsTheRollback) {
  Update u;
  Context run = Context::Background().WithCancel();
  // Stopped during the app creation; aborted (the second signal) during the first undo, which
  // still goes through: no later step reaches the platform.
  u.platform->onCall = [&](const std::string& call) {
    if (call == "CreateApp" && !run.Err()) {
      run.Stop();
    } else if (call == "DeleteApp" && run.Err()) {
      run.Cancel();
    }
  };
  auto manager = NewResourceManager(u.platform, Fast(EngineProfile::V2()), {Quick()});
  Outcome<ExecutionResult> out = manager->ApplyDeployment(run, u.plan, u.doc, "new manifest");

  ASSERT_TRUE(out.Err);
  EXPECT_FALSE(out.Value.RollbackSuccess);
  EXPECT_EQ(calls(u.platform->Seen()),
            (std::vector<std::string>{"ShowAppInstance", "DeleteAppInstance", "ShowApp", "DeleteApp",
                                      "CreateApp", "DeleteApp"}));
}

TEST(StoppedRun, WithoutAStopTheRollbackKeepsTheRunsContext) {
  // A failure that is not an interrupt: the rollback sees the run's own deadline, no other.
  Update u;
  u.platform->failCreateOn = {{"c1", 99}};
  const Context run = Context::Background().WithTimeout(std::chrono::hours(2));
  auto manager = NewResourceManager(u.platform, Fast(EngineProfile::V2()), {Quick()});
  Outcome<ExecutionResult> out = manager->ApplyDeployment(run, u.plan, u.doc, "new manifest");
  ASSERT_TRUE(out.Err);
  for (const auto& s : u.platform->Seen()) EXPECT_EQ(s.deadline, run.Deadline()) << s.call;
}

}  // namespace
}  // namespace ulvane::apply::testing
