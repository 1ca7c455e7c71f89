// Blue-green and rolling in the waves of a rollout, against a platform that holds versions side
// by side, in both engine profiles: a manual pause ends the run with the platform consistent and
// the next run goes on from what the platform holds; a failing canary touches nothing else;
// onFailure stop keeps the earlier waves and rollback undoes them; every cloudlet keeps a Ready
// instance throughout. Plans come from the real planner; health waits run on a fake clock.
#include "apply/waves.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "apply/manager.hpp"
#include "apply/planner.hpp"
#include "apply/preview.hpp"
#include "apply/registry.hpp"
#include "apply/strategy.hpp"
#include "apply/versioned_platform.hpp"
#include "base/format.hpp"
#include "config/rollout.hpp"

namespace ulvane::apply::testing {
namespace {

const std::vector<std::string> kFour = {"c1", "c2", "c3", "c4"};

struct Case {
  const char* name;
  const char* strategy;
  EngineProfile profile;
};
const std::vector<Case> kCases = {{"blue-green v1", "blue-green", Fast(EngineProfile::V1())},
                                  {"blue-green v2", "blue-green", Fast(EngineProfile::V2())},
                                  {"rolling v1", "rolling", Fast(EngineProfile::V1())},
                                  {"rolling v2", "rolling", Fast(EngineProfile::V2())}};

// Waves of the four cloudlets: c1, then half of them (c2, c3), then the rest (c4).
config::Rollout rollout(config::PauseKind canaryPause, const std::string& onFailure = "") {
  config::Rollout r;
  config::Wave canary;
  canary.Cloudlets = std::vector<std::string>{"c1"};
  if (canaryPause == config::PauseKind::Manual) canary.Pause = "manual";
  if (canaryPause == config::PauseKind::Timed) canary.Pause = "30s";
  config::Wave half;
  half.Percent = 50;
  half.Bake = "2m";
  r.Waves = {canary, half};
  r.OnFailure = onFailure;
  return r;
}

class Fixture {
 public:
  Fixture(const std::string& strategy, const config::Rollout& r) : doc_(Document(kFour)) {
    doc_.Metadata.AppVersion = "2.0";
    doc_.Spec.DeploymentStrategy = strategy;
    doc_.Spec.Rollout = r;
    platform->Deploy("1.0", doc_.Spec.InfraTemplate);
    platform->watched = {kFour.begin(), kFour.end()};
  }

  StrategyConfig Config() const {
    StrategyConfig c = FastConfig(2);
    c.HealthCheckTimeout = std::chrono::seconds(30);
    c.HealthCheckInterval = std::chrono::milliseconds(1);
    c.Rollout = config::WavesOf(doc_.Spec);
    c.RolloutSleep = [ticks = ticks_](const Context& ctx, Duration) -> Result<void> {
      if (auto err = ctx.Err()) return Fail(*err);
      ticks->fetch_add(1);
      return Ok();
    };
    auto ticks = ticks_;
    c.HealthClock = [ticks] { return Clock::time_point(std::chrono::seconds(ticks->load())); };
    c.HealthSleep = [ticks](const Context& ctx, Duration) -> Result<void> {
      if (auto err = ctx.Err()) return Fail(*err);
      ticks->fetch_add(1);
      return Ok();
    };
    return c;
  }

  std::shared_ptr<const DeploymentPlan> Plan() {
    auto planned = NewPlanner(platform, nullptr)
                       .WithLineage(platform)
                       .PlanWithOptions(Context::Background(), doc_, DefaultPlanOptions());
    EXPECT_FALSE(planned.Err) << planned.Err->Message();
    return planned.Value.Plan;
  }

  ExecutionPreview Preview(const EngineProfile& profile) {
    plan_ = Plan();
    return PreviewExecution(*plan_, doc_, profile, Config(), "deploy.yaml");
  }

  Outcome<ExecutionResult> Apply(const EngineProfile& profile) {
    plan_ = Plan();
    auto manager = NewResourceManager(platform, profile,
                                      {[&](ResourceManagerOptions& o) { o.StrategyConfig = Config(); }});
    return manager->ApplyDeployment(Context::Background(), *plan_, doc_, "");
  }

  std::shared_ptr<VersionedPlatform> platform = std::make_shared<VersionedPlatform>();

 private:
  config::UlvaneConfig doc_;
  std::shared_ptr<const DeploymentPlan> plan_;
  std::shared_ptr<std::atomic<int>> ticks_ = std::make_shared<std::atomic<int>>(0);
};

const std::set<std::string> kOld = {"app 1.0", "1.0@c1:Ready", "1.0@c2:Ready", "1.0@c3:Ready",
                                    "1.0@c4:Ready"};
const std::set<std::string> kNew = {"app 2.0", "2.0@c1:Ready", "2.0@c2:Ready", "2.0@c3:Ready",
                                    "2.0@c4:Ready"};

TEST(Waves, AManualPauseEndsTheRunAndTheNextRunGoesOnFromThePlatform) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.strategy, rollout(config::PauseKind::Manual));
    const ExecutionPreview first = f.Preview(c.profile);
    EXPECT_EQ(first.Paused, "Paused after wave 1 of 3: 1 of 4 cloudlets on 2.0; run apply again to continue");
    EXPECT_THAT(
        first.WaveLines,
        ::testing::ElementsAre("Wave 1 of 3: 1 cloudlet(s) in EU (c1); then a pause until apply is run again",
                               "Wave 2 of 3: 2 cloudlet(s) in EU (c2, c3); healthy for 2m0s",
                               "Wave 3 of 3: 1 cloudlet(s) in EU (c4)"));
    auto paused = f.Apply(c.profile);
    ASSERT_FALSE(paused.Err) << paused.Err->Message();
    // One version per cloudlet, both apps: the canary serves the new one, the rest the old.
    EXPECT_EQ(f.platform->Contents(),
              (std::set<std::string>{"app 1.0", "app 2.0", "2.0@c1:Ready", "1.0@c2:Ready", "1.0@c3:Ready",
                                     "1.0@c4:Ready"}));

    const ExecutionPreview second = f.Preview(c.profile);
    EXPECT_FALSE(second.Paused);
    EXPECT_THAT(second.WaveLines, ::testing::Contains("waves 1-1 done; continuing with wave 2"));
    auto finished = f.Apply(c.profile);
    ASSERT_FALSE(finished.Err) << finished.Err->Message();
    EXPECT_EQ(f.platform->Contents(), kNew);
    EXPECT_EQ(f.platform->Outages(), 0);

    const ExecutionPreview done = f.Preview(c.profile);
    EXPECT_TRUE(done.Plan.empty()) << "nothing left to do";
  }
}

TEST(Waves, AFailingCanaryTouchesNoOtherCloudlet) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.strategy, rollout(config::PauseKind::None));
    f.platform->refuseCreateOn["c1"] = 100;
    auto r = f.Apply(c.profile);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(f.platform->Contents(), kOld);
    EXPECT_EQ(f.platform->Outages(), 0);
    EXPECT_EQ(f.platform->Count("create 2.0@"), 0) << "no creation beyond the refused canary";
  }
}

TEST(Waves, AFailedLaterWaveKeepsTheEarlierOnesOrUndoesThemAll) {
  struct Rule {
    const char* onFailure;
    std::set<std::string> want;
  };
  const std::vector<Rule> rules = {
      {"stop", {"app 1.0", "app 2.0", "2.0@c1:Ready", "1.0@c2:Ready", "1.0@c3:Ready", "1.0@c4:Ready"}},
      {"rollback", kOld},
  };
  for (const Case& c : kCases) {
    for (const Rule& rule : rules) {
      SCOPED_TRACE(std::string(c.name) + ", onFailure " + rule.onFailure);
      Fixture f(c.strategy, rollout(config::PauseKind::Timed, rule.onFailure));
      f.platform->refuseCreateOn["c3"] = 100;
      auto r = f.Apply(c.profile);
      ASSERT_TRUE(r.Err);
      std::set<std::string> held = f.platform->Contents();
      // A rollback leaves the new app when nothing asked to delete it; what serves is what counts.
      if (std::string(rule.onFailure) == "rollback") held.erase("app 2.0");
      EXPECT_EQ(held, rule.want);
      EXPECT_EQ(f.platform->Outages(), 0);
      EXPECT_EQ(f.platform->Count("create 2.0@c4"), 0) << "the last wave is never touched";
    }
  }
}

// The step list of each wave, its gate and its pause, as the preview shows and the executor runs.
TEST(Waves, StepsOfEachWaveWithItsGateAndPause) {
  Fixture f("blue-green", rollout(config::PauseKind::Timed));
  const ExecutionPreview p = f.Preview(Fast(EngineProfile::V2()));
  ASSERT_FALSE(p.Refusal) << p.Refusal->Message();
  std::vector<std::string> kinds;
  for (const ExecutionStep& s : p.Steps) {
    if (s.Wait) {
      kinds.push_back(fmt::format("wait {}", s.InstanceIndex.value_or(99)));
    } else if (s.IsPause()) {
      kinds.push_back(fmt::format("pause {}", FormatDuration(s.Pause)));
    } else if (s.OldVersion) {
      kinds.push_back(s.OldInstance ? fmt::format("retire {}", *s.OldInstance) : "retire app");
    } else {
      kinds.push_back(s.InstanceIndex ? fmt::format("{} {}", String(s.Type), *s.InstanceIndex)
                                      : fmt::format("{} app", String(s.Type)));
    }
  }
  EXPECT_THAT(kinds, ::testing::ElementsAre(
                         // wave 1: the app, the canary, its wait, its old instance, the pause
                         "CREATE app", "CREATE 0", "wait 0", "retire 0", "pause 30s",
                         // wave 2: created, waited for, baked and read again, then retired
                         "CREATE 1", "CREATE 2", "wait 1", "wait 2", "pause 2m0s", "wait 1", "wait 2",
                         "retire 1", "retire 2",
                         // wave 3, then the old app
                         "CREATE 3", "wait 3", "retire 3", "retire app"));
}

// Without waves, and with one wave, the strategy's own steps, exactly.
TEST(Waves, OneWaveIsTheStrategysOwnSteps) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    config::Rollout all;
    config::Wave everything;
    everything.Percent = 100;
    all.Waves = {everything};
    Fixture f(c.strategy, all);
    auto plan = f.Plan();
    const StrategyEntry& entry = **FindStrategy(c.strategy);
    StepSettings s{.Profile = c.profile, .Config = f.Config()};
    const std::vector<Step> own = entry.Steps(*plan, s);
    EXPECT_EQ(StepsInWaves(entry, *plan, s).Steps, own);
    s.Config.Rollout.reset();
    EXPECT_EQ(StepsInWaves(entry, *plan, s).Steps, own);
    EXPECT_TRUE(StepsInWaves(entry, *plan, s).Lines.empty());
  }
}

// Recreate re-creating a changed app takes every cloudlet down at once: no waves for that.
TEST(Waves, RecreateOfAChangedAppIsRefusedInWaves) {
  config::UlvaneConfig doc = Document(kFour);
  doc.Spec.Rollout = rollout(config::PauseKind::None);
  DeploymentPlan plan;
  plan.ConfigName = "web";
  plan.AppAction.Type = ActionType::Update;
  plan.AppAction.Desired = AppState{};
  plan.AppAction.Desired->Name = "web";
  plan.AppAction.Desired->Version = "1.0";
  StepSettings s{.Profile = EngineProfile::V2(), .Config = {}};
  s.Config.Rollout = config::WavesOf(doc.Spec);
  auto refusal = WaveRefusal(**FindStrategy("recreate"), plan, s);
  ASSERT_TRUE(refusal);
  EXPECT_THAT(refusal->Message(), ::testing::HasSubstr("cannot be carried out in waves"));
  // The manager's own check refuses it too, for a caller that shows no preview.
  StrategyFactory factory(nullptr, s.Config, nullptr, s.Profile);
  auto recreate = factory.CreateStrategy("recreate");
  ASSERT_TRUE(recreate);
  EXPECT_FALSE((*recreate)->Validate(plan));
  plan.AppAction.Type = ActionType::None;
  EXPECT_FALSE(WaveRefusal(**FindStrategy("recreate"), plan, s));
  EXPECT_TRUE((*recreate)->Validate(plan));
}

}  // namespace
}  // namespace ulvane::apply::testing
