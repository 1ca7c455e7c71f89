// Blue-green and rolling against a platform that holds versions side by side, in both engine
// profiles: the success paths keep every cloudlet serving, a new version that never becomes
// healthy or fails at any step leaves the platform as it was, a failed retirement leaves the new
// version serving and is finished by a re-run, and a change that cannot avoid an outage is refused
// before anything changes. Plans come from the real planner; health waits run on a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "apply/health.hpp"
#include "apply/manager.hpp"
#include "apply/mock_client.hpp"
#include "apply/planner.hpp"
#include "apply/preview.hpp"
#include "apply/versioned_platform.hpp"

namespace ulvane::apply::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::vector<std::string> kCloudlets = {"c1", "c2", "c3"};

// A health clock that only the wait's pauses and the fake reads move; the reads run on several
// threads, so `mu` guards it.
void UseLockedClock(StrategyConfig& config, const std::shared_ptr<Clock::time_point>& now, std::mutex& mu) {
  config.HealthClock = [now, &mu] {
    std::lock_guard lock(mu);
    return *now;
  };
  config.HealthSleep = [now, &mu](const Context&, Duration d) -> Result<void> {
    std::lock_guard lock(mu);
    *now += d;
    return Ok();
  };
}

struct Profiles {
  const char* name;
  EngineProfile profile;
};
const std::vector<Profiles> kProfiles = {{"v1", Fast(EngineProfile::V1())},
                                         {"v2", Fast(EngineProfile::V2())}};

// One deployment: the platform with version 1.0 on every cloudlet, a document of `version` with
// `strategy`, and a health clock that moves a second at each pause.
class Fixture {
 public:
  Fixture(const std::string& strategy, const std::string& version = "2.0",
          const std::vector<std::string>& cloudlets = kCloudlets)
      : doc_(Document(cloudlets)) {
    doc_.Metadata.AppVersion = version;
    doc_.Spec.DeploymentStrategy = strategy;
    platform->Deploy("1.0", doc_.Spec.InfraTemplate);
    platform->watched = {cloudlets.begin(), cloudlets.end()};
  }

  config::UlvaneConfig& Doc() { return doc_; }

  StrategyConfig Config(int batch = 1) const { return TickingConfig(2, ticks_, batch); }

  std::shared_ptr<const DeploymentPlan> Plan() { return PlanOn(platform, doc_); }

  Outcome<ExecutionResult> Apply(const EngineProfile& profile, int batch = 1,
                                 const Context& ctx = Context::Background()) {
    plan_ = Plan();
    auto manager = NewResourceManager(platform, profile,
                                      {[&](ResourceManagerOptions& o) { o.StrategyConfig = Config(batch); }});
    return manager->ApplyDeployment(ctx, *plan_, doc_, "");
  }

  std::shared_ptr<VersionedPlatform> platform = std::make_shared<VersionedPlatform>();
  int Pauses() const { return ticks_->load(); }

 private:
  config::UlvaneConfig doc_;
  std::shared_ptr<const DeploymentPlan> plan_;
  std::shared_ptr<std::atomic<int>> ticks_ = std::make_shared<std::atomic<int>>(0);
};

const std::set<std::string> kOld = {"app 1.0", "1.0@c1:Ready", "1.0@c2:Ready", "1.0@c3:Ready"};
const std::set<std::string> kNew = {"app 2.0", "2.0@c1:Ready", "2.0@c2:Ready", "2.0@c3:Ready"};

TEST(SideBySide, PlannerReadsTheOtherVersionsAfterItsOwnQueries) {
  Fixture f("recreate");
  auto plan = f.Plan();
  ASSERT_TRUE(plan);
  // The app's query and the three instance reads (which this platform does not log) come first.
  EXPECT_THAT(f.platform->Events(), ElementsAre("query app", "query versions", "query version instances"));
  ASSERT_EQ(plan->Lineage.Versions.size(), 1u);
  const OtherVersion& old = plan->Lineage.Versions[0];
  EXPECT_EQ(old.App.Key.Version, "1.0");
  ASSERT_EQ(old.Instances.size(), 3u);
  EXPECT_EQ(old.Instances[2].TargetIndex, 2u);
  EXPECT_FALSE(plan->RetiresOtherVersions);
  EXPECT_EQ(plan->TotalActions, 4) << "recreate retires nothing";

  const ExecutionPreview preview = PreviewExecution(*plan, f.Doc(), EngineProfile::V2(), {}, "deploy.yaml");
  EXPECT_THAT(
      preview.Warnings,
      ::testing::Contains("version 1.0 of web stays running on 3 of this file's cloudlets; blue-green or "
                          "rolling retire it, or remove it with `ulvane delete -f deploy.yaml "
                          "--app-version 1.0`"));
}

TEST(SideBySide, LineageSortsInstancesOntoTheFileAndCountsTheRest) {
  config::UlvaneConfig doc = Document({"c1", "c2"});
  doc.Metadata.AppVersion = "3.0";
  auto app = [](const std::string& org, const std::string& name, const std::string& version) {
    sdk::App a;
    a.Key = {.Organization = org, .Name = name, .Version = version};
    return a;
  };
  auto inst = [](const std::string& version, const std::string& cloudlet, const std::string& name = kName) {
    sdk::AppInstance i;
    i.Key = {.Organization = kOrg,
             .Name = name + "-" + version + "-instance",
             .CloudletKey = {.Organization = "edge-" + cloudlet, .Name = cloudlet}};
    i.AppKey = {.Organization = kOrg, .Name = name, .Version = version};
    return i;
  };
  const VersionLineage l =
      BuildLineage(doc, kRegion,
                   {app(kOrg, kName, "2.0"), app(kOrg, kName, "3.0"), app(kOrg, "other", "1.0"),
                    app("else", kName, "1.0"), app(kOrg, kName, "1.0")},
                   {inst("1.0", "c2"), inst("2.0", "c1"), inst("2.0", "far"), inst("3.0", "c1"),
                    inst("1.0", "c1", "other")});
  ASSERT_EQ(l.Versions.size(), 2u) << "the file's own version and other apps are not lineage";
  EXPECT_EQ(l.Versions[0].App.Key.Version, "1.0");
  ASSERT_EQ(l.Versions[0].Instances.size(), 1u);
  EXPECT_EQ(l.Versions[0].Instances[0].TargetIndex, 1u);
  EXPECT_EQ(l.Versions[0].InstancesElsewhere, 0u);
  EXPECT_EQ(l.Versions[1].Instances.size(), 1u);
  EXPECT_EQ(l.Versions[1].InstancesElsewhere, 1u);
  EXPECT_EQ(l.InstanceCount(), 2u);
}

TEST(SideBySide, UpdatesKeepEveryCloudletServing) {
  struct Case {
    const char* name;
    std::string strategy;
    int batch;
  };
  for (const Case& c : {Case{"blue-green", "blue-green", 1}, Case{"rolling", "rolling", 1},
                        Case{"rolling in twos", "rolling", 2}, Case{"rolling all at once", "rolling", 5}}) {
    for (const Profiles& p : kProfiles) {
      SCOPED_TRACE(std::string(c.name) + " " + p.name);
      Fixture f(c.strategy);
      Outcome<ExecutionResult> out = f.Apply(p.profile, c.batch);
      ASSERT_FALSE(out.Err) << out.Err->Message();
      EXPECT_TRUE(out.Value.Success);
      EXPECT_EQ(f.platform->Contents(), kNew);
      EXPECT_EQ(f.platform->Outages(), 0) << ::testing::PrintToString(f.platform->Events());
      EXPECT_EQ(out.Value.Retired.size(), 4u);
      EXPECT_TRUE(out.Value.Remaining.empty());

      const std::vector<std::string> events = f.platform->Events();
      auto first = [&](const std::string& prefix) {
        return std::ranges::find_if(events, [&](const std::string& e) { return e.starts_with(prefix); }) -
               events.begin();
      };
      auto last = [&](const std::string& prefix) {
        auto it = std::ranges::find_if(events.rbegin(), events.rend(),
                                       [&](const std::string& e) { return e.starts_with(prefix); });
        return events.rend() - it - 1;
      };
      if (c.strategy == "blue-green") {
        EXPECT_LT(last("Ready 2.0"), first("delete 1.0"))
            << "an old instance went before every new one was Ready";
        EXPECT_EQ(f.platform->MostStarting(), 3);
      } else {
        EXPECT_EQ(f.platform->MostStarting(), std::min(c.batch, 3)) << "instances started at once";
        // Each cloudlet's old instance goes only after its own new one is Ready.
        for (const std::string& cl : kCloudlets)
          EXPECT_LT(first("Ready 2.0@" + cl), first("delete 1.0@" + cl)) << cl;
      }
      EXPECT_GT(first("delete app 1.0"), last("delete 1.0@"));
    }
  }
}

// Rolling retires a batch's old instances while the next batch is created and starts, against a
// platform whose calls take time: the next creation begins while the retirement before it is in
// flight, yet no more than five calls are ever in flight in all, and no cloudlet is without a Ready
// instance at any change. Backups of API version 2 are read ahead and still taken for every
// retired instance.
TEST(SideBySide, RollingOverlapsARetirementWithTheNextBatchWithinTheBound) {
  std::vector<std::string> cloudlets;
  for (int i = 1; i <= 12; ++i) cloudlets.push_back(fmt::format("c{}", i));
  for (const int batch : {1, 2, 5}) {
    for (const Profiles& p : kProfiles) {
      SCOPED_TRACE(fmt::format("batch {} {}", batch, p.name));
      Fixture f("rolling", "2.0", cloudlets);
      // The first batch's retirement is held until the second batch's first creation is in
      // flight (at most 2 s): only a run that overlaps them lets it go at once. Every call takes a
      // little while, so that calls side by side pile up against the bound.
      const std::string firstRetired = cloudlets[0];
      const std::string nextCreated = cloudlets[static_cast<std::size_t>(batch)];
      std::mutex mu;
      std::condition_variable created;
      bool nextStarted = false;
      bool overlapped = false;
      f.platform->during = [&](const std::string& call, const std::string& cloudlet) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        std::unique_lock lock(mu);
        if (call == "create" && cloudlet == nextCreated) {
          nextStarted = true;
          created.notify_all();
        } else if (call == "delete" && cloudlet == firstRetired && !overlapped) {
          overlapped = created.wait_for(lock, std::chrono::seconds(2), [&] { return nextStarted; });
        }
      };
      Outcome<ExecutionResult> out = f.Apply(p.profile, batch);
      ASSERT_FALSE(out.Err) << out.Err->Message();
      EXPECT_TRUE(overlapped) << "the next batch's creation waited for the retirement before it";
      EXPECT_LE(f.platform->MostInFlight(), 5);
      EXPECT_GT(f.platform->MostInFlight(), 1);
      EXPECT_EQ(f.platform->Outages(), 0) << ::testing::PrintToString(f.platform->Events());
      EXPECT_EQ(f.platform->Count("delete 1.0@"), 12);
      EXPECT_EQ(f.platform->Count("delete app 1.0"), 1);
      EXPECT_EQ(out.Value.Retired.size(), 13u);
      const std::vector<std::string> events = f.platform->Events();
      auto at = [&](const std::string& e) { return std::ranges::find(events, e) - events.begin(); };
      for (const std::string& c : cloudlets) EXPECT_LT(at("Ready 2.0@" + c), at("delete 1.0@" + c)) << c;
      EXPECT_GT(at("delete app 1.0"), at("delete 1.0@" + cloudlets.back()));
      if (p.profile.BackupBeforeDelete) {
        ASSERT_EQ(out.Value.DeletedInstancesBackup.size(), 12u);
        for (std::size_t i = 0; i < 12; ++i) {
          EXPECT_EQ(out.Value.DeletedInstancesBackup[i].Instance.Key.CloudletKey.Name, cloudlets[i]);
          EXPECT_EQ(out.Value.DeletedInstancesBackup[i].InstanceIndex, i);
        }
      }
    }
  }
}

// A batch's retirement that fails while the next batch goes on fails the run as a failure of that
// batch does: nothing after it starts, and the undo removes the next batch's work too.
TEST(SideBySide, RollingUndoesTheNextBatchWhenARetirementBesideItFails) {
  for (const Profiles& p : kProfiles) {
    SCOPED_TRACE(p.name);
    Fixture f("rolling");
    f.platform->refuseDeleteOf = {"1.0"};
    Outcome<ExecutionResult> out = f.Apply(p.profile);
    ASSERT_TRUE(out.Err);
    EXPECT_THAT(out.Err->Message(), HasSubstr("failed to retire instance web-1.0-instance"));
    EXPECT_TRUE(out.Value.RollbackSuccess);
    EXPECT_EQ(f.platform->Contents(), kOld);
    EXPECT_EQ(f.platform->Outages(), 0) << ::testing::PrintToString(f.platform->Events());
    EXPECT_EQ(f.platform->Count("create 2.0@c3"), 0) << "the batch after the next never started";
    EXPECT_EQ(f.platform->Count("create 2.0@"), f.platform->Count("delete 2.0@"));
  }
}

// A backup read ahead that fails is read again, under the retry loop, by the step before the
// retirement; one that cannot be read at all stops the run before that old instance goes, and the
// undo puts back what was retired.
TEST(SideBySide, RollingReadsAgainABackupItCouldNotReadAhead) {
  for (const int failures : {1, 99}) {
    SCOPED_TRACE(failures);
    Fixture f("rolling");
    // Once the run has begun: the planner reads every instance too.
    f.platform->during = [&f, failures](const std::string& call, const std::string&) {
      if (call == "create app") f.platform->failReadsOn = {{"1.0@c2", failures}};
    };
    Outcome<ExecutionResult> out = f.Apply(Fast(EngineProfile::V2()));
    EXPECT_EQ(f.platform->Outages(), 0) << ::testing::PrintToString(f.platform->Events());
    if (failures == 1) {
      ASSERT_FALSE(out.Err) << out.Err->Message();
      EXPECT_EQ(f.platform->Contents(), kNew);
      EXPECT_EQ(out.Value.DeletedInstancesBackup.size(), 3u);
    } else {
      ASSERT_TRUE(out.Err);
      EXPECT_THAT(out.Err->Message(),
                  HasSubstr("failed to backup instance web-1.0-instance before deletion"));
      EXPECT_EQ(f.platform->Count("delete 1.0@c2"), 0) << "what cannot be restored is not deleted";
      EXPECT_TRUE(out.Value.RollbackSuccess);
      EXPECT_EQ(f.platform->Placement(), (std::set<std::string>{"app 1.0", "1.0@c1", "1.0@c2", "1.0@c3"}));
    }
  }
}

// The new version fails somewhere before the old one was retired (blue-green), or at cloudlet 2
// (rolling): the platform is exactly as before, with the old version everywhere.
TEST(SideBySide, AFailedNewVersionLeavesThePlatformAsItWas) {
  struct Case {
    const char* name;
    std::function<void(VersionedPlatform&)> fault;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"never Ready", [](VersionedPlatform& p) { p.neverReady = {"2.0"}; },
       "is not Ready after 30s (state Creating)"},
      {"turns to an error", [](VersionedPlatform& p) { p.failReady = {"2.0"}; },
       "is unhealthy (state CreateError)"},
      {"a creation refused",
       [](VersionedPlatform& p) {
         p.refuseCreateOn = {{"c2", 99}};
       },
       "no resources on c2"},
  };
  for (const std::string strategy : {"blue-green", "rolling"}) {
    for (const Case& c : cases) {
      for (const Profiles& p : kProfiles) {
        SCOPED_TRACE(strategy + " " + c.name + " " + p.name);
        Fixture f(strategy);
        c.fault(*f.platform);
        Outcome<ExecutionResult> out = f.Apply(p.profile);
        ASSERT_TRUE(out.Err);
        EXPECT_THAT(out.Err->Message(), HasSubstr(c.error));
        EXPECT_TRUE(out.Value.RollbackAttempted);
        EXPECT_TRUE(out.Value.RollbackSuccess);
        EXPECT_FALSE(out.Value.Success);
        if (strategy == "rolling" && std::string(c.name) == "a creation refused") {
          // Cloudlet 1 was done before cloudlet 2 failed: its old instance is back (starting again).
          EXPECT_EQ(f.platform->Placement(),
                    (std::set<std::string>{"app 1.0", "1.0@c1", "1.0@c2", "1.0@c3"}));
          EXPECT_EQ(out.Value.Restored.size(), 1u);
        } else {
          EXPECT_EQ(f.platform->Contents(), kOld);
          EXPECT_EQ(f.platform->Count("delete 1.0"), 0);
          EXPECT_TRUE(out.Value.Restored.empty());
        }
      }
    }
  }
}

TEST(SideBySide, RollingRestoresTheOldInstancesItRetiredWhenALaterCloudletFails) {
  for (const Profiles& p : kProfiles) {
    SCOPED_TRACE(p.name);
    Fixture f("rolling");
    f.platform->refuseCreateOn = {{"c3", 99}};
    Outcome<ExecutionResult> out = f.Apply(p.profile);
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(f.platform->Contents(),
              (std::set<std::string>{"app 1.0", "1.0@c1:Ready", "1.0@c2:Ready", "1.0@c3:Ready"}))
        << "restored instances are Ready before the new ones beside them go";
    EXPECT_EQ(f.platform->Outages(), 0) << ::testing::PrintToString(f.platform->Events());
    EXPECT_TRUE(out.Value.RollbackSuccess);
    EXPECT_EQ(out.Value.Restored.size(), 2u);
    EXPECT_TRUE(out.Value.Retired.empty()) << "what was restored is no longer retired";
    EXPECT_EQ(f.platform->Count("delete 2.0"), 2);
    EXPECT_EQ(f.platform->Count("delete app 2.0"), 1);
  }
}

TEST(SideBySide, AnInterruptBeforeTheRetirementUndoesTheRun) {
  for (const std::string strategy : {"blue-green", "rolling"}) {
    for (const Profiles& p : kProfiles) {
      SCOPED_TRACE(strategy + " " + p.name);
      Fixture f(strategy);
      f.platform->readsUntilReady = 3;
      const Context run = Context::Background().WithCancel();
      f.platform->onStartingRead = [run](const std::string&) { run.Stop(); };
      Outcome<ExecutionResult> out = f.Apply(p.profile, 1, run);
      ASSERT_TRUE(out.Err);
      EXPECT_TRUE(Is(*out.Err, ErrCanceled)) << out.Err->Message();
      EXPECT_EQ(f.platform->Contents(), kOld);
      EXPECT_EQ(f.platform->Count("delete 1.0"), 0);
    }
  }
}

// A creation whose answer was lost is read back and counted as the run's, so the undo after a
// later failure removes it too.
TEST(SideBySide, ALostCreationAnswerIsStillTheRunsToUndo) {
  for (const std::string strategy : {"blue-green", "rolling"}) {
    for (const Profiles& p : kProfiles) {
      SCOPED_TRACE(strategy + " " + p.name);
      Fixture f(strategy);
      f.platform->loseCreateAnswerOn = {"c1"};
      f.platform->neverReady = {"2.0"};
      Outcome<ExecutionResult> out = f.Apply(p.profile);
      ASSERT_TRUE(out.Err);
      EXPECT_EQ(f.platform->Contents(), kOld);

      Fixture ok(strategy);
      ok.platform->loseCreateAnswerOn = {"c2"};
      Outcome<ExecutionResult> done = ok.Apply(p.profile);
      ASSERT_FALSE(done.Err) << done.Err->Message();
      EXPECT_EQ(ok.platform->Contents(), kNew);
    }
  }
}

// A creation whose answer was lost and whose retry never came (the run was stopped in the pause
// before it) may still have been carried out: the undo reads it back and removes it, or, when the
// platform cannot be read any more, reports it as an outcome unknown instead of a clean undo.
TEST(SideBySide, ACreationOfUnknownOutcomeIsReadBackBeforeTheUndoReports) {
  for (const std::string strategy : {"blue-green", "rolling"}) {
    for (const Profiles& p : kProfiles) {
      for (const bool readable : {true, false}) {
        SCOPED_TRACE(strategy + " " + p.name + (readable ? " readable" : " unreadable"));
        Fixture f(strategy);
        const Context run = Context::Background().WithCancel();
        f.platform->loseCreateAnswerOn = {"c1"};
        f.platform->onLostCreateAnswer = [&] {
          run.Stop();
          if (!readable) f.platform->unreadable.insert("c1");
        };
        Outcome<ExecutionResult> out = f.Apply(p.profile, 1, run);
        ASSERT_TRUE(out.Err);
        EXPECT_TRUE(out.Value.RollbackAttempted);
        if (readable) {
          EXPECT_EQ(f.platform->Contents(), kOld);
          EXPECT_TRUE(out.Value.RollbackSuccess);
          continue;
        }
        EXPECT_FALSE(out.Value.RollbackSuccess);
        const auto unknown = std::ranges::find_if(out.Value.RollbackFailures, [](const RollbackFailure& r) {
          return r.Reason == kReasonOutcomeUnknown;
        });
        ASSERT_NE(unknown, out.Value.RollbackFailures.end());
        EXPECT_EQ(unknown->Resource, "instance");
        ASSERT_TRUE(unknown->Cloudlet);
        EXPECT_EQ(unknown->Cloudlet->Name, "c1");
      }
    }
  }
}

// Retiring fails: the new version keeps serving, the report says what of the old one remains, and
// a re-run (whose plan has only retirements) finishes the job.
TEST(SideBySide, AFailedRetirementKeepsTheNewVersionAndARerunFinishesIt) {
  for (const std::string strategy : {"blue-green", "rolling"}) {
    for (const Profiles& p : kProfiles) {
      SCOPED_TRACE(strategy + " " + p.name);
      Fixture f(strategy);
      if (strategy == "blue-green") {
        f.platform->refuseDeleteOf = {"1.0"};
      }
      Outcome<ExecutionResult> out;
      if (strategy == "blue-green") {
        out = f.Apply(p.profile);
        ASSERT_TRUE(out.Err);
        EXPECT_THAT(out.Err->Message(),
                    HasSubstr("the new version is serving, but retiring the old one failed"));
        EXPECT_FALSE(out.Value.RollbackAttempted);
        EXPECT_EQ(out.Value.Remaining.size(), 4u) << "three instances and the app";
        EXPECT_EQ(f.platform->Contents(),
                  (std::set<std::string>{"app 1.0", "app 2.0", "1.0@c1:Ready", "1.0@c2:Ready", "1.0@c3:Ready",
                                         "2.0@c1:Ready", "2.0@c2:Ready", "2.0@c3:Ready"}));
        f.platform->refuseDeleteOf.clear();
      } else {
        // Rolling has no retirement apart from its cloudlets': leave version 1.0 behind by
        // deploying 2.0 with recreate first.
        f.Doc().Spec.DeploymentStrategy = "recreate";
        ASSERT_FALSE(f.Apply(p.profile).Err);
        f.Doc().Spec.DeploymentStrategy = "rolling";
      }
      auto plan = f.Plan();
      ASSERT_TRUE(plan);
      EXPECT_FALSE(plan->IsEmpty());
      EXPECT_EQ(plan->TotalActions, 4);
      EXPECT_THAT(plan->Summary, HasSubstr("- RETIRE version 1.0: 3 instance(s) and the app"));
      Outcome<ExecutionResult> rerun = f.Apply(p.profile);
      ASSERT_FALSE(rerun.Err) << rerun.Err->Message();
      EXPECT_EQ(f.platform->Contents(), kNew);
      EXPECT_TRUE(f.Plan()->IsEmpty());
    }
  }
}

// What cannot be done without an outage is refused by the strategy itself, which the manager and
// the preview both ask before anything runs.
TEST(SideBySide, ChangesThatNeedAnOutageAreRefusedBeforeAnything) {
  struct Case {
    const char* name;
    std::string strategy;
    bool flavor;  // change an instance's flavor; otherwise the app's image
    const char* error;
  };
  const std::vector<Case> cases = {
      {"rolling, app changed", "rolling", false, "keeps its version: the platform holds one app per version"},
      {"blue-green, app changed", "blue-green", false,
       "keeps its version: the platform holds one app per version"},
      {"blue-green, flavor changed", "blue-green", true, "the blue-green strategy needs a new appVersion"},
  };
  for (const Case& c : cases) {
    for (const Profiles& p : kProfiles) {
      SCOPED_TRACE(std::string(c.name) + " " + p.name);
      Fixture f(c.strategy, "1.0");
      if (c.flavor) {
        f.Doc().Spec.InfraTemplate[1].FlavorName = "large";
      } else {
        f.Doc().Spec.Network = config::NetworkConfig{
            .OutboundConnections = {config::OutboundConnection{
                .Protocol = "tcp", .PortRangeMin = 443, .PortRangeMax = 443, .RemoteCIDR = "0.0.0.0/0"}}};
      }
      auto plan = f.Plan();
      ASSERT_TRUE(plan);
      const ExecutionPreview preview = PreviewExecution(*plan, f.Doc(), p.profile, f.Config());
      ASSERT_TRUE(preview.Refusal);
      EXPECT_THAT(preview.Refusal->Message(), HasSubstr(c.error));
      EXPECT_THAT(preview.Refusal->Message(), HasSubstr("raise appVersion"));
      const std::size_t before = f.platform->Events().size();
      Outcome<ExecutionResult> out = f.Apply(p.profile);
      ASSERT_TRUE(out.Err);
      EXPECT_THAT(out.Err->Message(), HasSubstr(c.error));
      const std::vector<std::string> events = f.platform->Events();
      EXPECT_TRUE(std::all_of(events.begin() + static_cast<std::ptrdiff_t>(before), events.end(),
                              [](const std::string& e) { return e.starts_with("query"); }))
          << "only reads";
    }
  }
}

// The same version with a new flavor on cloudlet 2: rolling replaces that cloudlet alone; when the
// new instance fails, API version 2 restores the old one from its backup and the cloudlets not yet
// reached keep theirs.
TEST(SideBySide, RollingSameVersionReplacesOneCloudletAtATime) {
  for (const Profiles& p : kProfiles) {
    SCOPED_TRACE(p.name);
    Fixture f("rolling", "1.0");
    f.Doc().Spec.InfraTemplate[1].FlavorName = "large";
    f.Doc().Spec.InfraTemplate[2].FlavorName = "large";
    f.platform->failReady = {"1.0"};
    f.platform->watched = {"c1"};
    Outcome<ExecutionResult> out = f.Apply(p.profile);
    ASSERT_TRUE(out.Err);
    EXPECT_THAT(out.Err->Message(), HasSubstr("is unhealthy"));
    EXPECT_EQ(f.platform->Count("delete 1.0@c3"), 0) << "cloudlet 3 was not reached";
    const std::set<std::string> contents = f.platform->Contents();
    if (p.profile.BackupBeforeDelete) {
      EXPECT_TRUE(contents.contains("1.0@c2:Creating")) << "restored from its backup";
      EXPECT_EQ(out.Value.Restored.size(), 1u);
    } else {
      EXPECT_FALSE(contents.contains("1.0@c2:CreateError")) << "the failed creation is removed";
    }
    EXPECT_TRUE(contents.contains("1.0@c3:Ready"));
    EXPECT_EQ(f.platform->Outages(), 0) << "cloudlet 1 was never touched";
  }
}

// Blue-green waits for all its new instances in one wait: as long as the slowest, not one wait
// after another. Rolling waits once per batch.
TEST(SideBySide, HealthWaitsAreOnePerBatch) {
  struct Case {
    std::string strategy;
    int batch;
    int pauses;  // three pauses per wait: one before each read, each instance Ready at its third
  };
  for (const Case& c : {Case{"blue-green", 1, 3}, Case{"rolling", 1, 9}, Case{"rolling", 3, 3}}) {
    SCOPED_TRACE(c.strategy + " " + std::to_string(c.batch));
    Fixture f(c.strategy);
    f.platform->readsUntilReady = 3;
    ASSERT_FALSE(f.Apply(Fast(EngineProfile::V1()), c.batch).Err);
    EXPECT_EQ(f.Pauses(), c.pauses);
  }
}

TEST(Health, StatesAreClassifiedCaseInsensitively) {
  const std::vector<std::pair<std::string, Health>> cases = {
      {"Ready", Health::Healthy},
      {"READY", Health::Healthy},
      {"ready", Health::Healthy},
      {"Creating", Health::Starting},
      {"", Health::Starting},
      {"Updating", Health::Starting},
      {"CreateError", Health::Unhealthy},
      {"HealthCheckFailServerFail", Health::Unhealthy},
      {"error", Health::Unhealthy},
      {"NotReady", Health::Starting},
      {"Already Ready", Health::Starting},
  };
  for (const auto& [state, want] : cases) EXPECT_EQ(ClassifyState(state), want) << state;
}

TEST(Health, PausesGrowWithTheWaitBetweenAFloorAndTheInterval) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    Duration interval, waited, want;
  };
  for (const Case& c : {Case{seconds(2), Duration::zero(), milliseconds(250)},
                        Case{seconds(2), milliseconds(2500), milliseconds(250)},
                        Case{seconds(2), seconds(5), milliseconds(500)},
                        Case{seconds(2), seconds(20), seconds(2)}, Case{seconds(2), seconds(200), seconds(2)},
                        Case{milliseconds(1), Duration::zero(), std::chrono::microseconds(125)},
                        Case{Duration::zero(), seconds(9), Duration(1)}}) {
    EXPECT_EQ(HealthReadPause(c.interval, c.waited), c.want) << c.interval.count() << " " << c.waited.count();
  }
}

// The schedule on a clock that moves by exactly what each pause asks: instances Ready 2.0 s,
// 2.1 s and 3.3 s after the wait began, or never, with the default 2 s interval.
TEST(Health, ReadsFollowTheStartUpAndStopAtTheFirstReady) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    std::string name;
    std::vector<Duration> startUps;  // Duration::max(): never Ready
    Duration timeout;
    int reads;  // of the slowest instance
    bool ok;
    Duration readCost = Duration::zero();  // how far each read moves the clock (one instance only)
  };
  const Duration never = Duration::max();
  const std::vector<Case> cases = {
      {"2.0 s", {seconds(2)}, seconds(300), 8, true},
      {"2.1 s", {milliseconds(2100)}, seconds(300), 9, true},
      {"3.3 s", {milliseconds(3300)}, seconds(300), 13, true},
      {"three at once", {milliseconds(600), seconds(2), milliseconds(3300)}, seconds(300), 13, true},
      {"never", {never}, seconds(300), 172, false},
      {"never, short timeout", {never}, milliseconds(900), 4, false},
      {"2.1 s, reads of 20 ms", {milliseconds(2100)}, seconds(300), 9, true, milliseconds(20)},
      {"3.3 s, reads of 300 ms", {milliseconds(3300)}, seconds(300), 12, true, milliseconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = std::make_shared<Clock::time_point>();
    const Clock::time_point start = *now;
    std::mutex mu;
    std::map<std::string, std::vector<Duration>> readAt;
    auto client = std::make_shared<::testing::NiceMock<MockApplyClient>>();
    ON_CALL(*client, ShowAppInstance)
        .WillByDefault([&](const Context&, const sdk::AppInstanceKey& key, const sdk::AppKey&,
                           const std::string&) -> Result<sdk::AppInstance> {
          std::lock_guard lock(mu);
          const Duration at = *now - start;
          readAt[key.Name].push_back(at);
          *now += c.readCost;
          const Duration startUp = c.startUps[std::stoul(key.Name)];
          sdk::AppInstance inst;
          inst.Key = key;
          inst.State = at >= startUp ? "Ready" : "Creating";
          return inst;
        });
    StrategyConfig config = FastConfig(0);
    config.HealthCheckTimeout = c.timeout;
    UseLockedClock(config, now, mu);
    std::vector<HealthTarget> targets;
    for (std::size_t i = 0; i < c.startUps.size(); ++i)
      targets.push_back({.Key = {.Organization = kOrg, .Name = std::to_string(i), .CloudletKey = {}},
                         .App = {},
                         .Region = kRegion});
    const HealthChecker checker(client, config, EngineProfile::V2());
    Result<void> r = checker.WaitAllReady(Context::Background(), targets, 5);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << (r ? "" : r.error().Message());

    std::size_t most = 0;
    for (std::size_t i = 0; i < c.startUps.size(); ++i) {
      const std::vector<Duration>& at = readAt[std::to_string(i)];
      ASSERT_FALSE(at.empty());
      most = std::max(most, at.size());
      EXPECT_GE(at.front(), milliseconds(250)) << "no read before the first pause";
      for (std::size_t k = 1; k < at.size(); ++k) {
        // Each read is due one pause after the one before began; a read that takes longer than
        // the pause is followed at once.
        if (at[k] < c.timeout) {
          EXPECT_EQ(at[k] - at[k - 1], std::max(HealthReadPause(seconds(2), at[k - 1]), c.readCost))
              << "read " << k;
        }
      }
      if (c.startUps[i] == never) {
        EXPECT_EQ(at.back(), c.timeout) << "the last read falls on the timeout";
      } else {
        // The first Ready ends this instance's reads, at most a floor or a tenth of the wait late.
        EXPECT_LT(at[at.size() - 2], c.startUps[i]);
        EXPECT_GE(at.back(), c.startUps[i]);
        EXPECT_LE(at.back() - c.startUps[i], std::max<Duration>(milliseconds(250), c.startUps[i] / 10));
      }
    }
    EXPECT_EQ(most, static_cast<std::size_t>(c.reads));
  }
}

// A wave's worth of instances, created five at a time before the wait began, so that each one is
// Ready a little after the one before; the reads (five in flight, 20 ms each: 4 ms of the clock
// apiece) take longer than a pause. The wait ends soon after the last one is Ready instead of a
// whole round of reads later, and a failure anywhere in the list is still found within one
// interval of the default 2 s.
TEST(Health, ManyInstancesAreReadOldestFirstAndAFailureAnywhereIsFoundWithinAnInterval) {
  using std::chrono::milliseconds;
  constexpr std::size_t kInstances = 400;
  const Duration readCost = milliseconds(4);
  struct Case {
    std::string name;
    Duration firstReady;                 // of the first instance; each later one 4 ms after the one before
    std::optional<std::size_t> failing;  // this one reports CreateError from the start
    bool ok;
    Duration endsBy;  // the clock when the wait returns, at most
  };
  const Duration never = Duration::max();
  const std::vector<Case> cases = {
      // The last instance is Ready at 2.016 s; reading all 400 in every round would find it at 3.45 s.
      {"staggered start-ups", milliseconds(420), std::nullopt, true, milliseconds(2016 + 300)},
      {"already Ready", Duration::zero(), std::nullopt, true, milliseconds(250) + kInstances * readCost},
      // The round that reads them all starts at 2 s (a little later when the reads before it run over).
      {"a failure at the end", never, kInstances - 1, false, milliseconds(2200) + kInstances * readCost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = std::make_shared<Clock::time_point>();
    const Clock::time_point start = *now;
    std::mutex mu;
    std::size_t reads = 0;
    auto client = std::make_shared<::testing::NiceMock<MockApplyClient>>();
    ON_CALL(*client, ShowAppInstance)
        .WillByDefault([&](const Context&, const sdk::AppInstanceKey& key, const sdk::AppKey&,
                           const std::string&) -> Result<sdk::AppInstance> {
          std::lock_guard lock(mu);
          ++reads;
          const Duration at = *now - start;
          *now += readCost;
          const std::size_t i = std::stoul(key.Name);
          sdk::AppInstance inst;
          inst.Key = key;
          const bool ready = c.firstReady != never && at >= c.firstReady + static_cast<int>(i) * readCost;
          inst.State = c.failing == i ? "CreateError" : ready ? "Ready" : "Creating";
          return inst;
        });
    StrategyConfig config = FastConfig(0);
    config.HealthCheckTimeout = std::chrono::seconds(300);
    UseLockedClock(config, now, mu);
    std::vector<HealthTarget> targets;
    for (std::size_t i = 0; i < kInstances; ++i)
      targets.push_back({.Key = {.Organization = kOrg, .Name = std::to_string(i), .CloudletKey = {}},
                         .App = {},
                         .Region = kRegion});
    const HealthChecker checker(client, config, EngineProfile::V2());
    Result<void> r = checker.WaitAllReady(Context::Background(), targets, 5);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << (r ? "" : r.error().Message());
    if (c.failing) {
      EXPECT_THAT(r ? "" : r.error().Message(), HasSubstr(fmt::format("instance {} on", *c.failing)));
    }
    EXPECT_LE(*now - start, c.endsBy);
    // Not a round of 400 reads every pause: each instance read about once when it can be Ready.
    if (c.ok) {
      EXPECT_LT(reads, kInstances * 3 / 2);
    }
  }
}

TEST(Health, WaitsOnTheInjectedClockAndNamesWhatItWaitsFor) {
  Fixture f("blue-green");
  f.platform->neverReady = {"1.0"};
  // A starting instance of 1.0 on c1.
  ASSERT_TRUE(f.platform->DeleteAppInstance(Context::Background(),
                                            {.Organization = kOrg,
                                             .Name = "web-1.0-instance",
                                             .CloudletKey = {.Organization = "edge-c1", .Name = "c1"}},
                                            kRegion));
  sdk::NewAppInstanceInput in;
  in.Region = kRegion;
  in.AppInst.Key = {.Organization = kOrg,
                    .Name = "web-1.0-instance",
                    .CloudletKey = {.Organization = "edge-c1", .Name = "c1"}};
  in.AppInst.AppKey = {.Organization = kOrg, .Name = kName, .Version = "1.0"};
  ASSERT_TRUE(f.platform->CreateAppInstance(Context::Background(), in));

  struct Recorder : ActivityObserver {
    std::mutex mu;
    std::vector<std::string> seen;
    Id Started(std::string what) override {
      std::lock_guard lock(mu);
      seen.push_back(std::move(what));
      return seen.size();
    }
    void Retrying(Id, int, int, Duration) override {}
    void Finished(Id) override {}
  };
  auto recorder = std::make_shared<Recorder>();
  StrategyConfig config = f.Config();
  config.HealthCheckTimeout = std::chrono::seconds(3);
  config.Activities = recorder;
  const HealthChecker checker(f.platform, config, EngineProfile::V2());
  const HealthTarget target{.Key = in.AppInst.Key, .App = in.AppInst.AppKey, .Region = kRegion};
  Result<void> r = checker.WaitReady(Context::Background(), target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "instance web-1.0-instance on edge-c1:c1 is not Ready after 3s (state Creating)");
  EXPECT_THAT(recorder->seen,
              ::testing::Contains("waiting for web-1.0-instance on edge-c1:c1 to be Ready (Creating, 2s)"));

  f.platform->neverReady.clear();
  f.platform->readsUntilReady = 2;
  EXPECT_TRUE(checker.WaitReady(Context::Background(), target));

  // A stopped run ends the wait at once with its own error.
  f.platform->neverReady = {"1.0"};
  const Context stopped = Context::Background().WithCancel();
  stopped.Stop();
  Result<void> s = checker.WaitReady(stopped, target);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrCanceled));

  // An instance that is gone is unhealthy at once.
  Result<void> gone = checker.WaitReady(
      Context::Background(),
      HealthTarget{
          .Key = {.Organization = kOrg, .Name = "nope", .CloudletKey = {}}, .App = {}, .Region = kRegion});
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().Message(), HasSubstr("no longer exists"));
}

// With --wait the recreate strategy checks its creations; an unhealthy one fails the run, which
// rolls back as any failed action does.
TEST(RecreateWait, AnUnhealthyInstanceFailsAndRollsBack) {
  for (const Profiles& p : kProfiles) {
    SCOPED_TRACE(p.name);
    Fixture f("recreate");
    f.platform->failReady = {"2.0"};

    auto plan = f.Plan();
    ASSERT_TRUE(plan);
    StrategyConfig c = f.Config();
    c.WaitForHealthy = true;
    auto manager =
        NewResourceManager(f.platform, p.profile, {[&](ResourceManagerOptions& o) { o.StrategyConfig = c; }});
    Outcome<ExecutionResult> out = manager->ApplyDeployment(Context::Background(), *plan, f.Doc(), "");
    ASSERT_TRUE(out.Err);
    EXPECT_THAT(out.Err->Message(),
                HasSubstr("health check failed: instance web-2.0-instance on edge-c1:c1 is unhealthy"));
    EXPECT_TRUE(out.Value.RollbackPerformed);
    EXPECT_EQ(f.platform->Contents(), kOld);

    // Without --wait nothing is checked and the run succeeds.
    Fixture g("recreate");
    g.platform->failReady = {"2.0"};
    EXPECT_FALSE(g.Apply(p.profile).Err);
  }
}

}  // namespace
}  // namespace ulvane::apply::testing
