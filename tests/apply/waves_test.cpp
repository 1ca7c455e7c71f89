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
#include "apply/rollout_abort.hpp"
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
  // `targets`: the file's (none: c1-c4 in one region); `deployed`: the version running there
  // ("" for none).
  Fixture(const std::string& strategy, const std::optional<config::Rollout>& r,
          const std::vector<config::InfraTemplate>& targets = {}, const std::string& deployed = "1.0")
      : doc_(Document(kFour)) {
    doc_.Metadata.AppVersion = "2.0";
    doc_.Spec.DeploymentStrategy = strategy;
    doc_.Spec.Rollout = r;
    if (!targets.empty()) doc_.Spec.InfraTemplate = targets;
    if (!deployed.empty()) {
      platform->Deploy(deployed, doc_.Spec.InfraTemplate);
      for (const config::InfraTemplate& t : doc_.Spec.InfraTemplate) platform->watched.insert(t.CloudletName);
    }
  }

  StrategyConfig Config() const {
    StrategyConfig c = TickingConfig(2, ticks_);
    c.Rollout = config::WavesOf(doc_.Spec);
    c.RolloutSleep = c.HealthSleep;
    return c;
  }

  std::shared_ptr<const DeploymentPlan> Plan() { return PlanOn(platform, doc_); }

  ExecutionPreview Preview(const EngineProfile& profile) {
    plan_ = Plan();
    return PreviewExecution(*plan_, doc_, profile, Config(), "deploy.yaml");
  }

  Outcome<ExecutionResult> Apply(const EngineProfile& profile, const Context& ctx = Context::Background(),
                                 ActivityObserverPtr observer = nullptr) {
    plan_ = Plan();
    StrategyConfig config = Config();
    config.Activities = std::move(observer);
    auto manager = NewResourceManager(platform, profile,
                                      {[&](ResourceManagerOptions& o) { o.StrategyConfig = config; }});
    return manager->ApplyDeployment(ctx, *plan_, doc_, "");
  }

  // The abort of the file's rollout from what the platform holds, and its run as the command
  // makes it: the strategy's settings without the file's waves.
  Result<AbortPlan> PlanTheAbort() { return PlanAbort(Context::Background(), *platform, doc_, 30s, nullptr); }
  Outcome<ExecutionResult> Abort(const EngineProfile& profile) {
    auto planned = PlanTheAbort();
    if (!planned) return {ExecutionResult{}, planned.error()};
    abort_ = std::make_shared<AbortPlan>(std::move(*planned));
    StrategyConfig config = Config();
    config.Rollout.reset();
    auto manager = NewResourceManager(platform, profile,
                                      {[&](ResourceManagerOptions& o) { o.StrategyConfig = config; }});
    return manager->ApplyDeployment(Context::Background(), *abort_->Plan, abort_->Document, abort_->Manifest);
  }
  const config::UlvaneConfig& Doc() const { return doc_; }

  std::shared_ptr<VersionedPlatform> platform = std::make_shared<VersionedPlatform>();

 private:
  std::shared_ptr<AbortPlan> abort_;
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

const std::set<std::string> kPaused = {"app 1.0",      "app 2.0",      "2.0@c1:Ready",
                                       "1.0@c2:Ready", "1.0@c3:Ready", "1.0@c4:Ready"};

TEST(RolloutAbort, AfterAManualPauseTheCanaryGoesBackAndTheNewAppIsRetired) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.strategy, rollout(config::PauseKind::Manual));
    ASSERT_FALSE(f.Apply(c.profile).Err);
    ASSERT_EQ(f.platform->Contents(), kPaused);

    auto abort = f.PlanTheAbort();
    ASSERT_TRUE(abort) << abort.error().Message();
    EXPECT_EQ(abort->NewVersion, "2.0");
    EXPECT_EQ(abort->OldVersion, "1.0");
    EXPECT_EQ(abort->OnNew, std::vector<std::size_t>{0});
    EXPECT_EQ(abort->Staying, 3u);
    EXPECT_EQ(abort->Document.Metadata.AppVersion, "1.0");
    EXPECT_FALSE(abort->Document.Spec.Rollout);
    // The file's strategy carries it out; only the canary is touched, in the strategy's order.
    EXPECT_EQ(abort->Document.Spec.GetDeploymentStrategy(), c.strategy);
    const ExecutionPreview preview = PreviewExecution(*abort->Plan, abort->Document, c.profile, {}, "d.yaml");
    ASSERT_FALSE(preview.Refusal) << preview.Refusal->Message();
    std::vector<std::string> steps;
    for (const ExecutionStep& s : preview.Steps) {
      if (s.Wait) {
        steps.push_back(fmt::format("wait {}", s.InstanceIndex.value_or(99)));
      } else if (s.OldVersion) {
        steps.push_back(s.OldInstance ? fmt::format("retire {}", *s.OldInstance) : "retire app");
      } else {
        steps.push_back(fmt::format("{} {}", String(s.Type), s.InstanceIndex.value_or(99)));
      }
    }
    EXPECT_THAT(steps, ::testing::ElementsAre("CREATE 0", "wait 0", "retire 0", "retire app"));
    auto before = ReadAbortDifferences(Context::Background(), *f.platform, *abort, 30s);
    ASSERT_TRUE(before);
    EXPECT_THAT(*before, ::testing::ElementsAre("web version 2.0 still runs on edge-c1:c1",
                                                "web version 1.0 is missing on edge-c1:c1",
                                                "app web version 2.0 is still there"));

    auto r = f.Abort(c.profile);
    ASSERT_FALSE(r.Err) << r.Err->Message();
    EXPECT_EQ(f.platform->Contents(), kOld);
    EXPECT_EQ(f.platform->Outages(), 0);
    auto after = ReadAbortDifferences(Context::Background(), *f.platform, *abort, 30s);
    ASSERT_TRUE(after);
    EXPECT_THAT(*after, ::testing::IsEmpty());
    // Done: a second abort finds nothing to take back.
    auto again = f.PlanTheAbort();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(),
              "nothing to abort: none of the 4 cloudlet(s) of the file runs web version 2.0");
  }
}

// A recreate file goes back through blue-green, and a cloudlet that runs both versions (a wave
// stopped before its retirement) only loses the new one once the old one there is Ready.
TEST(RolloutAbort, BothVersionsOnACloudletAndARecreateFile) {
  for (const EngineProfile& profile : {Fast(EngineProfile::V1()), Fast(EngineProfile::V2())}) {
    Fixture f("recreate", rollout(config::PauseKind::None));
    std::vector<config::InfraTemplate> canary = {f.Doc().Spec.InfraTemplate[0],
                                                 f.Doc().Spec.InfraTemplate[1]};
    f.platform->Deploy("2.0", canary);
    f.platform->Restart("1.0");
    auto abort = f.PlanTheAbort();
    ASSERT_TRUE(abort) << abort.error().Message();
    EXPECT_EQ(abort->Document.Spec.GetDeploymentStrategy(), "blue-green");
    EXPECT_EQ(abort->OnNew, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(abort->Staying, 2u);
    auto r = f.Abort(profile);
    ASSERT_FALSE(r.Err) << r.Err->Message();
    // The restarted old instances on the other cloudlets are none of the abort's business: nobody
    // read them (a read would have made them Ready).
    EXPECT_EQ(f.platform->Contents(), (std::set<std::string>{"app 1.0", "1.0@c1:Ready", "1.0@c2:Ready",
                                                             "1.0@c3:Creating", "1.0@c4:Creating"}));
    EXPECT_EQ(f.platform->Count("create 1.0@"), 0) << "the old version was there already";
  }
}

TEST(RolloutAbort, RefusedWhenThereIsNothingToTakeBack) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::string>>> deployed;  // version, cloudlets
    const char* error;
  };
  const std::vector<Row> rows = {
      {"nothing on the new version",
       {{"1.0", kFour}},
       "nothing to abort: none of the 4 cloudlet(s) of the file runs web version 2.0"},
      {"the new app alone",
       {{"1.0", kFour}, {"2.0", {}}},
       "nothing to abort: none of the 4 cloudlet(s) of the file runs web version 2.0 (its app is there "
       "without "
       "instances on them)"},
      {"no other version",
       {{"2.0", kFour}},
       "nothing to go back to: no other version of web runs on the file's cloudlets (4 of 4 run version "
       "2.0); "
       "to go back, apply the file with the earlier appVersion"},
      {"two other versions",
       {{"2.0", {"c1"}}, {"1.0", {"c2"}}, {"0.9", {"c3", "c4"}}},
       "the file's cloudlets run more than one other version of web (0.9 on c3, c4; 1.0 on c2): rollout "
       "abort "
       "goes back to the one version the rest of the fleet runs; bring them to one version first"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto platform = std::make_shared<VersionedPlatform>();
    config::UlvaneConfig doc = Document(kFour);
    doc.Metadata.AppVersion = "2.0";
    doc.Spec.DeploymentStrategy = "blue-green";
    for (const auto& [version, cloudlets] : row.deployed) {
      std::vector<config::InfraTemplate> targets;
      for (const std::string& c : cloudlets) targets.push_back(Target(c));
      platform->Deploy(version, targets);
    }
    const std::set<std::string> before = platform->Contents();
    auto abort = PlanAbort(Context::Background(), *platform, doc, 30s, nullptr);
    ASSERT_FALSE(abort);
    EXPECT_EQ(abort.error().Message(), row.error);
    EXPECT_EQ(platform->Contents(), before);
  }
}

// A failure before the new version is retired is undone as apply's are: the canary keeps the
// new version. A failed retirement keeps the old version serving there and says what remains
// under blue-green; rolling undoes a failed batch whole, as its apply does.
TEST(RolloutAbort, AFailureIsReportedAndUndone) {
  struct Fault {
    const char* name;
    std::function<void(VersionedPlatform&)> inject;
    std::set<std::string> want;
    bool rolledBack;
  };
  const std::vector<Fault> faults = {
      {"the old version fails to start", [](VersionedPlatform& p) { p.failReady = {"1.0"}; }, kPaused, true},
      {"no room on the canary", [](VersionedPlatform& p) { p.refuseCreateOn["c1"] = 100; }, kPaused, true},
      {"the new version cannot be deleted",
       [](VersionedPlatform& p) { p.refuseDeleteOf = {"2.0"}; },
       {"app 1.0", "app 2.0", "2.0@c1:Ready", "1.0@c1:Ready", "1.0@c2:Ready", "1.0@c3:Ready", "1.0@c4:Ready"},
       false},
  };
  for (const Case& c : kCases) {
    for (const Fault& fault : faults) {
      SCOPED_TRACE(std::string(c.name) + ", " + fault.name);
      Fixture f(c.strategy, rollout(config::PauseKind::Manual));
      ASSERT_FALSE(f.Apply(c.profile).Err);
      fault.inject(*f.platform);
      const bool rolledBack = fault.rolledBack || std::string(c.strategy) == "rolling";
      auto r = f.Abort(c.profile);
      ASSERT_TRUE(r.Err);
      EXPECT_EQ(r.Value.RollbackAttempted, rolledBack);
      if (rolledBack) {
        EXPECT_TRUE(r.Value.RollbackSuccess);
      } else {
        EXPECT_THAT(r.Err->Message(), ::testing::HasSubstr("retiring the old one failed"));
      }
      EXPECT_EQ(f.platform->Contents(), rolledBack ? kPaused : fault.want);
      EXPECT_EQ(f.platform->Outages(), 0);
    }
  }
}

// Told of the waves and of what is in flight: "wave N start", "wave N OUTCOME", "start WHAT".
class WaveObserver : public ActivityObserver {
 public:
  Id Started(std::string what) override {
    std::lock_guard lock(mu_);
    seen_.push_back("start " + what);
    return 0;
  }
  void Retrying(Id, int, int, Duration) override {}
  void Finished(Id) override {}
  void WaveStarted(const WaveNote& w) override {
    std::lock_guard lock(mu_);
    seen_.push_back(fmt::format("wave {} of {} start ({} cloudlet(s))", w.Wave, w.Waves, w.Cloudlets.size()));
  }
  void WaveEnded(const WaveNote& w, std::string_view outcome) override {
    std::lock_guard lock(mu_);
    seen_.push_back(fmt::format("wave {} {}", w.Wave, outcome));
  }
  // The wave lines only.
  std::vector<std::string> Waves() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& e : seen_) {
      if (e.starts_with("wave ")) out.push_back(e);
    }
    return out;
  }
  // Whether `what` started while wave `wave` was in progress.
  bool StartedIn(int wave, std::string_view what) const {
    std::lock_guard lock(mu_);
    int in = 0;
    for (const std::string& e : seen_) {
      if (e.starts_with("wave ") && e.ends_with("cloudlet(s))"))
        in = e[5] - '0';
      else if (e.starts_with("wave "))
        in = 0;
      else if (in == wave && e.find(what) != std::string::npos)
        return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

// "passed 2.0,2.0": a wave's state and the version each of its cloudlets serves ("-": none, "?":
// not known), with ", rolled back" when the rollback undid it.
std::vector<std::string> wavesOf(const Fixture& f, const ExecutionResult& r) {
  std::vector<std::string> out;
  for (const WaveResult& w : WaveResults(config::WavesOf(f.Doc().Spec), 0, r)) {
    std::vector<std::string> versions;
    for (const auto& v : w.Versions) versions.push_back(!v ? "?" : v->empty() ? "-" : *v);
    out.push_back(fmt::format("{}{} {}", String(w.State), w.RolledBack ? ", rolled back" : "",
                              fmt::join(versions, ",")));
  }
  return out;
}

// A stop, or an answer lost, in the second of three waves: the run stops or settles; the first
// wave keeps the new version (unless onFailure says rollback), the third is never touched, and
// what became of each wave is what the platform holds. Every cloudlet serves throughout.
TEST(Waves, AStopOrALostAnswerInALaterWave) {
  struct Fault {
    const char* name;
    const char* onFailure;
    bool stopOnC2;      // stop the run when c2's new instance is first read starting
    bool loseCreateC3;  // c3's creation is carried out and its answer lost
    bool refuseC2;      // c2's creation is refused
    bool loseRetireC3;  // c3's old instance is deleted and the answer lost
    std::set<std::string> placement;
    std::vector<std::string> waves;
    std::vector<std::string> observed;
  };
  const std::set<std::string> kept = {"app 1.0", "app 2.0", "2.0@c1", "1.0@c2", "1.0@c3", "1.0@c4"};
  const std::set<std::string> allNew = {"app 2.0", "2.0@c1", "2.0@c2", "2.0@c3", "2.0@c4"};
  const std::vector<Fault> faults = {
      {"stopped in wave 2",
       "stop",
       true,
       false,
       false,
       false,
       kept,
       {"passed 2.0", "stopped, rolled back 1.0,1.0", "not run 1.0"},
       {"wave 1 of 3 start (1 cloudlet(s))", "wave 1 passed", "wave 2 of 3 start (2 cloudlet(s))",
        "wave 2 stopped"}},
      {"stopped in wave 2, onFailure rollback",
       "rollback",
       true,
       false,
       false,
       false,
       {"app 1.0", "1.0@c1", "1.0@c2", "1.0@c3", "1.0@c4"},
       {"passed, rolled back 1.0", "stopped, rolled back 1.0,1.0", "not run 1.0"},
       {"wave 1 of 3 start (1 cloudlet(s))", "wave 1 passed", "wave 2 of 3 start (2 cloudlet(s))",
        "wave 2 stopped"}},
      {"creation answer lost in wave 2",
       "stop",
       false,
       true,
       false,
       false,
       allNew,
       {"passed 2.0", "passed 2.0,2.0", "passed 2.0"},
       {"wave 1 of 3 start (1 cloudlet(s))", "wave 1 passed", "wave 2 of 3 start (2 cloudlet(s))",
        "wave 2 passed", "wave 3 of 3 start (1 cloudlet(s))", "wave 3 passed"}},
      {"creation answer lost in a failing wave 2",
       "stop",
       false,
       true,
       true,
       false,
       kept,
       {"passed 2.0", "failed, rolled back 1.0,1.0", "not run 1.0"},
       {"wave 1 of 3 start (1 cloudlet(s))", "wave 1 passed", "wave 2 of 3 start (2 cloudlet(s))",
        "wave 2 failed"}},
      {"retirement answer lost in wave 2",
       "stop",
       false,
       false,
       false,
       true,
       allNew,
       {"passed 2.0", "passed 2.0,2.0", "passed 2.0"},
       {"wave 1 of 3 start (1 cloudlet(s))", "wave 1 passed", "wave 2 of 3 start (2 cloudlet(s))",
        "wave 2 passed", "wave 3 of 3 start (1 cloudlet(s))", "wave 3 passed"}},
  };
  for (const Case& c : kCases) {
    for (const Fault& fault : faults) {
      SCOPED_TRACE(std::string(c.name) + ": " + fault.name);
      Fixture f(c.strategy, rollout(config::PauseKind::Timed, fault.onFailure));
      const Context run = Context::Background().WithCancel();
      if (fault.stopOnC2) {
        f.platform->onStartingRead = [run](const std::string& cloudlet) {
          if (cloudlet == "c2") run.Stop();
        };
      }
      if (fault.loseCreateC3) f.platform->loseCreateAnswerOn = {"c3"};
      if (fault.refuseC2) f.platform->refuseCreateOn["c2"] = 100;
      if (fault.loseRetireC3) f.platform->loseDeleteAnswerOn = {"c3"};
      auto observer = std::make_shared<WaveObserver>();
      auto r = f.Apply(c.profile, run, observer);
      const bool fails = fault.placement != allNew;
      EXPECT_EQ(r.Err.has_value(), fails) << (r.Err ? r.Err->Message() : "");
      EXPECT_EQ(f.platform->Placement(), fault.placement);
      EXPECT_EQ(f.platform->Outages(), 0);
      EXPECT_EQ(f.platform->Count("create 2.0@c4"), fails ? 0 : 1)
          << "the last wave is touched only when it runs";
      EXPECT_EQ(wavesOf(f, r.Value), fault.waves);
      EXPECT_EQ(observer->Waves(), fault.observed);
      // Every outcome carries the wave of its cloudlet.
      for (const ActionResult& a : r.Value.CompletedActions) {
        if (!a.InstanceIndex) continue;
        const int want = *a.InstanceIndex == 0 ? 1 : *a.InstanceIndex == 3 ? 3 : 2;
        EXPECT_EQ(a.Wave, want) << a.Target << " on target " << *a.InstanceIndex;
      }
      EXPECT_TRUE(observer->StartedIn(2, "c2")) << "c2's work is told as wave 2's";
    }
  }
}

// The estimate counts each wave's bake (its wait and its read again) and the pause between
// waves, whatever the strategy; recreate's own estimate knows nothing of waves.
TEST(Waves, TheEstimateIncludesBakesAndPauses) {
  for (const char* strategy : {"recreate", "blue-green", "rolling"}) {
    SCOPED_TRACE(strategy);
    config::Rollout none = rollout(config::PauseKind::None);
    none.Waves[1].Bake.clear();
    config::Rollout timed = rollout(config::PauseKind::Timed);
    timed.Waves[1].Bake.clear();
    Fixture plain(strategy, none);
    Fixture paused(strategy, timed);
    Fixture baked(strategy, rollout(config::PauseKind::Timed));
    const EngineProfile profile = Fast(EngineProfile::V2());
    const ExecutionPreview a = plain.Preview(profile);
    const ExecutionPreview b = paused.Preview(profile);
    const ExecutionPreview c = baked.Preview(profile);
    ASSERT_TRUE(a.Estimate && b.Estimate && c.Estimate);
    EXPECT_EQ(*b.Estimate - *a.Estimate, std::chrono::seconds(30)) << "the pause after the canary";
    // The bake's wait, and its read again, bounded by the health timeout (30 s here).
    EXPECT_EQ(*c.Estimate - *b.Estimate, std::chrono::minutes(2) + std::chrono::seconds(30));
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

// c1, c2 in EU and c3, c4 in US.
const std::vector<config::InfraTemplate> kTwoRegions = {Target("c1"), Target("c2"), Target("c3", "US"),
                                                        Target("c4", "US")};
const std::set<std::string> kNewInBoth = {"app 2.0",      "app 2.0@US",   "2.0@c1:Ready",
                                          "2.0@c2:Ready", "2.0@c3:Ready", "2.0@c4:Ready"};

std::size_t at(const std::vector<std::string>& events, const std::string& event) {
  const auto it = std::ranges::find(events, event);
  EXPECT_NE(it, events.end()) << event;
  return static_cast<std::size_t>(it - events.begin());
}

// Without a rollout the regions are the waves, in the order they first appear: each region's new
// app before its first instance there, its old app retired once its last cloudlet moved on.
TEST(Regions, EachRegionIsAWaveWithItsOwnAppBeforeAndItsOldAppRetiredAfter) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.strategy, std::nullopt, kTwoRegions);
    auto plan = f.Plan();
    ASSERT_EQ(plan->OtherRegionApps.size(), 1u);
    EXPECT_EQ(plan->Lineage.Versions.size(), 2u) << "the old version once in each region";
    EXPECT_NE(plan->Summary.find("Region EU:\n- CREATE application 'web'"), std::string::npos)
        << plan->Summary;
    EXPECT_NE(plan->Summary.find("Region US:\n- CREATE application 'web'"), std::string::npos)
        << plan->Summary;
    const ExecutionPreview preview = f.Preview(c.profile);
    EXPECT_THAT(preview.WaveLines, ::testing::ElementsAre("Wave 1 of 2: 2 cloudlet(s) in EU (c1, c2)",
                                                          "Wave 2 of 2: 2 cloudlet(s) in US (c3, c4)"));

    auto r = f.Apply(c.profile);
    ASSERT_FALSE(r.Err) << r.Err->Message();
    EXPECT_EQ(f.platform->Contents(), kNewInBoth);
    EXPECT_EQ(f.platform->Outages(), 0);
    const std::vector<std::string> events = f.platform->Events();
    EXPECT_LT(at(events, "create app 2.0"), at(events, "create 2.0@c1"));
    EXPECT_LT(at(events, "delete 1.0@c2"), at(events, "delete app 1.0"));
    EXPECT_LT(at(events, "delete app 1.0"), at(events, "create app 2.0@US"));
    EXPECT_LT(at(events, "create app 2.0@US"), at(events, "create 2.0@c3"));
    EXPECT_LT(at(events, "delete 1.0@c4"), at(events, "delete app 1.0@US"));
    EXPECT_TRUE(f.Preview(c.profile).Plan.empty()) << "nothing left to do";
  }
}

// Three waves over two regions, the middle one in both: every cloudlet keeps a Ready instance
// after every change, the US app comes before the first US cloudlet, and each old app goes after
// its region's last wave.
TEST(Regions, ThreeWavesAcrossTwoRegionsKeepEveryCloudletServing) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    config::Rollout r = rollout(config::PauseKind::None);  // c1; then 50 %: c2, c3; then c4
    Fixture f(c.strategy, r, kTwoRegions);
    const ExecutionPreview preview = f.Preview(c.profile);
    EXPECT_THAT(preview.WaveLines,
                ::testing::ElementsAre("Wave 1 of 3: 1 cloudlet(s) in EU (c1)",
                                       "Wave 2 of 3: 2 cloudlet(s) in EU, US (c2, c3); healthy for 2m0s",
                                       "Wave 3 of 3: 1 cloudlet(s) in US (c4)"));
    auto run = f.Apply(c.profile);
    ASSERT_FALSE(run.Err) << run.Err->Message();
    EXPECT_EQ(f.platform->Contents(), kNewInBoth);
    EXPECT_EQ(f.platform->Outages(), 0);
    const std::vector<std::string> events = f.platform->Events();
    EXPECT_LT(at(events, "create 2.0@c1"), at(events, "create app 2.0@US"));
    EXPECT_LT(at(events, "create app 2.0@US"), at(events, "create 2.0@c3"));
    EXPECT_LT(at(events, "delete 1.0@c2"), at(events, "delete app 1.0"));
    EXPECT_LT(at(events, "delete app 1.0"), at(events, "create 2.0@c4"));
    EXPECT_EQ(f.platform->Count("create app"), 2);
    EXPECT_EQ(f.platform->Count("delete app"), 2);
  }
}

// A canary in each region, paused: the abort takes each back in its own region and retires the
// new app in both.
TEST(Regions, RolloutAbortTakesEachRegionBack) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    config::Rollout r;
    config::Wave canaries;
    canaries.Cloudlets = std::vector<std::string>{"c1", "c3"};
    canaries.Pause = "manual";
    r.Waves = {canaries};
    Fixture f(c.strategy, r, kTwoRegions);
    ASSERT_FALSE(f.Apply(c.profile).Err);
    ASSERT_EQ(f.platform->Contents(),
              (std::set<std::string>{"app 1.0", "app 1.0@US", "app 2.0", "app 2.0@US", "2.0@c1:Ready",
                                     "1.0@c2:Ready", "2.0@c3:Ready", "1.0@c4:Ready"}));
    auto abort = f.PlanTheAbort();
    ASSERT_TRUE(abort) << abort.error().Message();
    EXPECT_EQ(abort->OnNew, (std::vector<std::size_t>{0, 2}));
    ASSERT_EQ(abort->Plan->OtherRegionApps.size(), 1u);
    auto before = ReadAbortDifferences(Context::Background(), *f.platform, *abort, 30s);
    ASSERT_TRUE(before);
    EXPECT_THAT(*before, ::testing::IsSupersetOf({"app web version 2.0 is still there in region EU",
                                                  "app web version 2.0 is still there in region US"}));

    auto run = f.Abort(c.profile);
    ASSERT_FALSE(run.Err) << run.Err->Message();
    EXPECT_EQ(f.platform->Contents(),
              (std::set<std::string>{"app 1.0", "app 1.0@US", "1.0@c1:Ready", "1.0@c2:Ready", "1.0@c3:Ready",
                                     "1.0@c4:Ready"}));
    EXPECT_EQ(f.platform->Outages(), 0);
    auto after = ReadAbortDifferences(Context::Background(), *f.platform, *abort, 30s);
    ASSERT_TRUE(after);
    EXPECT_THAT(*after, ::testing::IsEmpty());
  }
}

// A failure in the second region: stop keeps the first region on the new version (its old app
// already gone) and leaves the second as it was; rollback puts both back.
TEST(Regions, AFailureInTheSecondRegionStopsThereOrUndoesBoth) {
  struct Rule {
    const char* onFailure;
    std::set<std::string> want;
  };
  const std::vector<Rule> rules = {
      {"stop", {"app 2.0", "app 1.0@US", "2.0@c1:Ready", "2.0@c2:Ready", "1.0@c3:Ready", "1.0@c4:Ready"}},
      {"rollback", {"app 1.0", "app 1.0@US", "1.0@c1:Ready", "1.0@c2:Ready", "1.0@c3:Ready", "1.0@c4:Ready"}},
  };
  for (const Case& c : kCases) {
    for (const Rule& rule : rules) {
      SCOPED_TRACE(std::string(c.name) + ", onFailure " + rule.onFailure);
      config::Rollout r;
      r.OnFailure = rule.onFailure;
      Fixture f(c.strategy, r, kTwoRegions);
      f.platform->refuseCreateOn["c4"] = 100;
      auto run = f.Apply(c.profile);
      ASSERT_TRUE(run.Err);
      // The undo deletes the US app the failed wave created there, not the EU one of the same key.
      EXPECT_EQ(f.platform->Contents(), rule.want);
      EXPECT_EQ(f.platform->Outages(), 0);
    }
  }
}

// In the second region's wave: a creation whose answer was lost is read back there and counts as
// done; an interrupt while a US instance starts undoes that wave only, the EU wave keeps the new
// version. Every cloudlet serves throughout.
TEST(Regions, ALostAnswerOrAnInterruptInTheSecondRegion) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      Fixture f(c.strategy, std::nullopt, kTwoRegions);
      f.platform->loseCreateAnswerOn = {"c3"};
      auto r = f.Apply(c.profile);
      ASSERT_FALSE(r.Err) << r.Err->Message();
      EXPECT_EQ(f.platform->Contents(), kNewInBoth);
      EXPECT_EQ(f.platform->Outages(), 0);
    }
    {
      Fixture f(c.strategy, std::nullopt, kTwoRegions);
      f.platform->readsUntilReady = 3;  // stopped while c3 is still starting
      const Context run = Context::Background().WithCancel();
      f.platform->onStartingRead = [run](const std::string& cloudlet) {
        if (cloudlet == "c3") run.Stop();
      };
      auto r = f.Apply(c.profile, run);
      ASSERT_TRUE(r.Err);
      EXPECT_EQ(f.platform->Contents(),
                (std::set<std::string>{"app 2.0", "app 1.0@US", "2.0@c1:Ready", "2.0@c2:Ready",
                                       "1.0@c3:Ready", "1.0@c4:Ready"}));
      EXPECT_EQ(f.platform->Outages(), 0);
    }
  }
}

// Recreate over two regions, nothing deployed yet: one wave per region, the app created in each.
// An app to re-create is refused, as in waves: in every region at once it is a full outage.
TEST(Regions, RecreateCreatesTheAppInEachRegionAndRefusesToReCreateIt) {
  for (const EngineProfile& profile : {Fast(EngineProfile::V1()), Fast(EngineProfile::V2())}) {
    Fixture f("recreate", std::nullopt, kTwoRegions, "");
    auto r = f.Apply(profile);
    ASSERT_FALSE(r.Err) << r.Err->Message();
    // Recreate does not wait for Ready unless asked to.
    EXPECT_EQ(f.platform->Placement(),
              (std::set<std::string>{"app 2.0", "app 2.0@US", "2.0@c1", "2.0@c2", "2.0@c3", "2.0@c4"}));
    const std::vector<std::string> events = f.platform->Events();
    EXPECT_LT(at(events, "create 2.0@c2"), at(events, "create app 2.0@US"));
    EXPECT_TRUE(f.Preview(profile).Plan.empty()) << "nothing left to do";
  }
  DeploymentPlan plan;
  plan.ConfigName = "web";
  plan.AppAction.Type = ActionType::None;
  plan.AppAction.Desired = DesiredApp();
  AppAction us;
  us.Type = ActionType::Update;
  us.Desired = DesiredApp();
  us.Desired->Region = "US";
  plan.OtherRegionApps.push_back(us);
  // Refused even when the whole file is one wave.
  StepSettings s{.Profile = EngineProfile::V2(), .Config = {}};
  auto refusal = WaveRefusal(**FindStrategy("recreate"), plan, s);
  ASSERT_TRUE(refusal);
  EXPECT_THAT(refusal->Message(), ::testing::HasSubstr("cannot be carried out in waves"));
  EXPECT_FALSE(WaveRefusal(**FindStrategy("blue-green"), plan, s)) << "blue-green refuses it on its own";
}

}  // namespace
}  // namespace ulvane::apply::testing
