// The step model end to end: for every strategy and engine profile the steps the preview shows are
// the platform changes the executor makes, in order; the step lists keep the rules that make an
// update safe (health before retirement, creations before retirements, backups before deletions,
// old apps kept while they have instances elsewhere); and the undo journal tells the truth about
// what it could not put back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "apply/executor.hpp"
#include "apply/health.hpp"
#include "apply/manager.hpp"
#include "apply/planner.hpp"
#include "apply/preview.hpp"
#include "apply/registry.hpp"
#include "apply/versioned_platform.hpp"
#include "config/document_keys.hpp"

namespace ulvane::apply::testing {
namespace {

using ::testing::HasSubstr;

const std::vector<std::string> kCloudlets = {"c1", "c2", "c3"};

// The platform with version 1.0 on every cloudlet (and `elsewhere` more), a file of `version`.
class Rig {
 public:
  Rig(const std::string& strategy, const std::string& version, const std::vector<std::string>& elsewhere = {})
      : doc(Document(kCloudlets)) {
    doc.Metadata.AppVersion = version;
    doc.Spec.DeploymentStrategy = strategy;
    std::vector<config::InfraTemplate> all = doc.Spec.InfraTemplate;
    for (const std::string& c : elsewhere) all.push_back(Target(c));
    platform->Deploy("1.0", all);
  }

  StrategyConfig Config(int batch = 1) const { return TickingConfig(maxRetries, ticks_, batch); }

  std::shared_ptr<const DeploymentPlan> Plan() { return PlanOn(platform, doc); }

  // One change at a time by default, so the platform sees them in step order.
  Outcome<ExecutionResult> Apply(const EngineProfile& profile, int batch = 1, int parallel = 1) {
    plan = Plan();
    auto manager = NewResourceManager(platform, profile, {[&](ResourceManagerOptions& o) {
                                        o.StrategyConfig = Config(batch);
                                        o.ParallelLimit = parallel;
                                      }});
    return manager->ApplyDeployment(Context::Background(), *plan, doc, "");
  }

  config::UlvaneConfig doc;
  std::shared_ptr<VersionedPlatform> platform = std::make_shared<VersionedPlatform>();
  std::shared_ptr<const DeploymentPlan> plan;
  int maxRetries = 2;

 private:
  std::shared_ptr<std::atomic<int>> ticks_ = std::make_shared<std::atomic<int>>(0);
};

// The platform events a flattened step list announces.
std::vector<std::string> Announced(const DeploymentPlan& plan, const std::vector<ExecutionStep>& steps,
                                   const std::string& version) {
  std::vector<std::string> out;
  for (const ExecutionStep& s : steps) {
    if (s.IsPause() || s.Wait) continue;
    const std::string verb = s.Type == ActionType::Create ? "create" : "delete";
    if (s.OldVersion) {
      const OtherVersion& v = plan.Lineage.Versions.at(*s.OldVersion);
      if (s.OldInstance) {
        out.push_back(fmt::format("delete {}@{}", v.App.Key.Version,
                                  v.Instances.at(*s.OldInstance).Instance.Key.CloudletKey.Name));
      } else {
        out.push_back("delete app " + v.App.Key.Version);
      }
    } else if (s.InstanceIndex) {
      out.push_back(fmt::format("{} {}@{}", verb, version,
                                plan.InstanceActions.at(*s.InstanceIndex).Target.CloudletName));
    } else {
      out.push_back(fmt::format("{} app {}", verb, version));
    }
  }
  return out;
}

std::vector<std::string> Changes(const VersionedPlatform& platform) {
  std::vector<std::string> out;
  for (const std::string& e : platform.Events()) {
    if (e.starts_with("create ") || e.starts_with("delete ")) out.push_back(e);
  }
  return out;
}

TEST(Steps, ThePreviewedStepsAreTheChangesMade) {
  struct Case {
    const char* name;
    std::string strategy;
    std::string version;
    int batch;
    bool flavor;  // cloudlets 2 and 3 change flavor
  };
  const std::vector<Case> cases = {
      {"recreate, new version", "recreate", "2.0", 1, false},
      {"recreate, same version", "recreate", "1.0", 1, true},
      {"blue-green", "blue-green", "2.0", 1, false},
      {"rolling", "rolling", "2.0", 1, false},
      {"rolling, two at a time", "rolling", "2.0", 2, false},
      {"rolling, same version", "rolling", "1.0", 1, true},
  };
  for (const Case& c : cases) {
    for (const EngineProfile& profile : {Fast(EngineProfile::V1()), Fast(EngineProfile::V2())}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, profile.BackupBeforeDelete ? "v2" : "v1"));
      Rig rig(c.strategy, c.version);
      if (c.flavor)
        rig.doc.Spec.InfraTemplate[1].FlavorName = rig.doc.Spec.InfraTemplate[2].FlavorName = "large";
      rig.platform->readsUntilReady = 2;
      // A same-version update replaces an instance in place: only a new version beside the old
      // keeps every cloudlet serving.
      if (c.strategy != "recreate" && !c.flavor) rig.platform->watched = {"c1", "c2", "c3"};
      const auto plan = rig.Plan();
      StrategyConfig config = rig.Config(c.batch);
      config.ParallelOperations = false;
      const ExecutionPreview preview = PreviewExecution(*plan, rig.doc, profile, config);
      ASSERT_FALSE(preview.Refusal);
      const std::vector<std::string> announced = Announced(*plan, preview.Steps, c.version);
      Outcome<ExecutionResult> out = rig.Apply(profile, c.batch);
      ASSERT_FALSE(out.Err) << out.Err->Message();
      EXPECT_EQ(Changes(*rig.platform), announced);
      EXPECT_EQ(rig.platform->Outages(), 0) << ::testing::PrintToString(rig.platform->Events());
      // Five at once, steps side by side: the same changes, each cloudlet's in the previewed order.
      Rig parallel(c.strategy, c.version);
      if (c.flavor)
        parallel.doc.Spec.InfraTemplate[1].FlavorName = parallel.doc.Spec.InfraTemplate[2].FlavorName =
            "large";
      parallel.platform->readsUntilReady = 2;
      parallel.platform->watched = rig.platform->watched;
      Outcome<ExecutionResult> five = parallel.Apply(profile, c.batch, 5);
      ASSERT_FALSE(five.Err) << five.Err->Message();
      EXPECT_EQ(parallel.platform->Outages(), 0) << ::testing::PrintToString(parallel.platform->Events());
      std::vector<std::string> made = Changes(*parallel.platform);
      for (const std::string& cloudlet : kCloudlets) {
        auto on = [&](const std::vector<std::string>& list) {
          std::vector<std::string> out;
          for (const std::string& e : list) {
            if (e.ends_with("@" + cloudlet)) out.push_back(e);
          }
          return out;
        };
        EXPECT_EQ(on(made), on(announced)) << cloudlet;
      }
      std::ranges::sort(made);
      std::vector<std::string> expected = announced;
      std::ranges::sort(expected);
      EXPECT_EQ(made, expected);
      if (c.strategy != "recreate") {
        EXPECT_EQ(std::ranges::count_if(preview.Steps, [](const ExecutionStep& s) { return s.IsPause(); }),
                  c.flavor && profile.PauseAfterInstanceDeletion ? 2 : 0)
            << "no pause before an old app's deletion; only a same-version re-creation waits for the "
               "namespace";
      }
    }
  }
}

// What makes an update safe, for each strategy that retires versions and each profile: every
// retirement of a cloudlet's old instance comes after a health wait of the file's instance there
// and after its creation, and with backups after a backup of what it deletes.
TEST(Steps, RetirementsFollowCreationHealthAndBackup) {
  for (const std::string strategy : {"blue-green", "rolling"}) {
    for (const EngineProfile& profile : {EngineProfile::V1(), EngineProfile::V2()}) {
      SCOPED_TRACE(strategy + (profile.BackupBeforeDelete ? " v2" : " v1"));
      Rig rig(strategy, "2.0");
      const auto plan = rig.Plan();
      const StrategyEntry& entry = **FindStrategy(strategy);
      const std::vector<Step> steps =
          entry.Steps(*plan, StepSettings{.Profile = profile, .Config = rig.Config()});
      for (std::size_t k = 0; k < steps.size(); ++k) {
        if (steps[k].Kind != StepKind::RetireInstances) continue;
        for (const StepTarget& t : steps[k].Targets) {
          auto before = [&](StepKind kind, bool old) {
            return std::ranges::any_of(
                steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(k), [&](const Step& s) {
                  return s.Kind == kind && std::ranges::any_of(s.Targets, [&](const StepTarget& u) {
                           return old ? u == t : (u.Instance == t.Instance && !u.Version);
                         });
                });
          };
          EXPECT_TRUE(before(StepKind::CreateInstances, false)) << "cloudlet " << t.Instance;
          EXPECT_TRUE(before(StepKind::WaitHealthy, false)) << "cloudlet " << t.Instance;
          EXPECT_EQ(before(StepKind::BackupInstances, true),
                    profile.BackupBeforeDelete && strategy == "rolling")
              << "rolling reads back what it retires, for its undo";
        }
      }
    }
  }
}

// An old app keeps serving its instances on the cloudlets the file does not name.
TEST(Steps, AnOldAppWithInstancesElsewhereStays) {
  for (const std::string strategy : {"blue-green", "rolling"}) {
    SCOPED_TRACE(strategy);
    Rig rig(strategy, "2.0", {"far"});
    Outcome<ExecutionResult> out = rig.Apply(Fast(EngineProfile::V2()));
    ASSERT_FALSE(out.Err) << out.Err->Message();
    EXPECT_EQ(rig.platform->Count("delete app 1.0"), 0);
    EXPECT_TRUE(rig.platform->Contents().contains("app 1.0"));
    EXPECT_TRUE(rig.platform->Contents().contains("1.0@far:Ready"));
  }
}

// An instance of the file's version that exists but is not Ready (an earlier run left it starting)
// is waited for like a new one before anything is retired; one that never becomes Ready fails the
// run and leaves the old version serving.
TEST(Steps, AnExistingInstanceThatIsNotReadyIsWaitedForBeforeAnyRetirement) {
  for (const std::string strategy : {"blue-green", "rolling"}) {
    for (const bool ready : {true, false}) {
      SCOPED_TRACE(strategy + (ready ? " becomes Ready" : " never Ready"));
      Rig rig(strategy, "2.0");
      rig.platform->Deploy("2.0", rig.doc.Spec.InfraTemplate);
      // Deploy made them Ready: an earlier run left them starting instead.
      rig.platform->Restart("2.0");
      if (!ready) rig.platform->neverReady = {"2.0"};
      rig.platform->readsUntilReady = 2;
      Outcome<ExecutionResult> out = rig.Apply(Fast(EngineProfile::V2()));
      if (ready) {
        ASSERT_FALSE(out.Err) << out.Err->Message();
        EXPECT_EQ(rig.platform->Count("delete 1.0"), 3);
        EXPECT_EQ(rig.platform->Count("Ready 2.0"), 3) << "each was read until Ready";
      } else {
        ASSERT_TRUE(out.Err);
        EXPECT_THAT(out.Err->Message(), HasSubstr("is not Ready after"));
        EXPECT_EQ(rig.platform->Count("delete 1.0"), 0) << "nothing retired";
        EXPECT_EQ(rig.platform->Count("delete 2.0"), 0) << "the run deletes only what it created";
      }
    }
  }
}

// The undo's faults: each row fails when the undo reports a rollback complete while it lost
// something, or takes a serving cloudlet down.
TEST(Undo, ReportsEveryLossAndKeepsEveryCloudletServing) {
  struct Case {
    const char* name;
    std::string strategy;
    std::string version;
    EngineProfile profile;
    std::function<void(Rig&)> fault;
    bool rollbackSuccess;
    std::set<std::string> after;  // the platform's placement afterwards
    std::size_t failures;         // rollback failures
    std::string failureReason;    // of the first one
    std::string failureCloudlet;  // of the first one
  };
  const std::vector<Case> cases = {
      {"rolling v1, same version: a deletion without a backup is a loss",
       "rolling",
       "1.0",
       Fast(EngineProfile::V1()),
       [](Rig& r) {
         r.doc.Spec.InfraTemplate[1].FlavorName = "large";
         r.platform->refuseCreateOn = {{"c2", 99}};
       },
       false,
       {"app 1.0", "1.0@c1", "1.0@c3"},
       1,
       std::string(kReasonNotRestored),
       "c2"},
      {"recreate v2: a deletion whose answer was lost is restored",
       "recreate",
       "1.0",
       Fast(EngineProfile::V2()),
       [](Rig& r) {
         r.doc.Spec.InfraTemplate[1].FlavorName = "large";
         r.maxRetries = 0;
         r.platform->loseDeleteAnswerOn = {"c2"};
       },
       true,
       {"app 1.0", "1.0@c1", "1.0@c2", "1.0@c3"},
       0,
       "",
       ""},
      {"rolling v2: a retirement whose answer was lost is restored",
       "rolling",
       "2.0",
       Fast(EngineProfile::V2()),
       [](Rig& r) {
         r.maxRetries = 0;
         r.platform->loseDeleteAnswerOn = {"c1"};
       },
       true,
       {"app 1.0", "1.0@c1", "1.0@c2", "1.0@c3"},
       0,
       "",
       ""},
      {"recreate v2: an app deletion whose answer was lost is restored",
       "recreate",
       "1.0",
       Fast(EngineProfile::V2()),
       [](Rig& r) {
         r.doc.Spec.DockerApp->Image = "registry.example/web:1.1";
         r.maxRetries = 0;
         r.platform->loseAppDeleteAnswerOf = {"1.0"};
       },
       true,
       {"app 1.0", "1.0@c1", "1.0@c2", "1.0@c3"},
       0,
       "",
       ""},
      {"recreate v2: a deletion that cannot be read back is outcome unknown",
       "recreate",
       "1.0",
       Fast(EngineProfile::V2()),
       [](Rig& r) {
         r.doc.Spec.InfraTemplate[1].FlavorName = "large";
         r.maxRetries = 0;
         r.platform->loseDeleteAnswerOn = {"c2"};
         r.platform->onLostDeleteAnswer = [p = r.platform.get()] { p->unreadable.insert("c2"); };
       },
       false,
       {"app 1.0", "1.0@c1", "1.0@c3"},
       1,
       std::string(kReasonOutcomeUnknown),
       "c2"},
      {"rolling v2: a retirement that cannot be read back keeps the new instance serving",
       "rolling",
       "2.0",
       Fast(EngineProfile::V2()),
       [](Rig& r) {
         r.maxRetries = 0;
         r.platform->loseDeleteAnswerOn = {"c1"};
         r.platform->onLostDeleteAnswer = [p = r.platform.get()] { p->unreadable.insert("c1"); };
       },
       false,
       // The new instance on c1, and so its app, stay: c1 keeps serving.
       {"app 1.0", "app 2.0", "2.0@c1", "1.0@c2", "1.0@c3"},
       3,
       std::string(kReasonOutcomeUnknown),
       "c1"},
  };
  for (const Case& c : cases) {
    for (const int parallel : {1, 5}) {
      SCOPED_TRACE(fmt::format("{}, {} at once", c.name, parallel));
      Rig rig(c.strategy, c.version);
      c.fault(rig);
      Outcome<ExecutionResult> out = rig.Apply(c.profile, 1, parallel);
      ASSERT_TRUE(out.Err);
      EXPECT_TRUE(out.Value.RollbackAttempted);
      EXPECT_EQ(out.Value.RollbackSuccess, c.rollbackSuccess)
          << ::testing::PrintToString(rig.platform->Events());
      EXPECT_EQ(rig.platform->Placement(), c.after) << ::testing::PrintToString(rig.platform->Events());
      // The report names every cloudlet the run touched.
      const std::vector<std::string> report = CloudletReport(out.Value);
      EXPECT_FALSE(report.empty());
      for (const std::string& line : report) EXPECT_TRUE(line.starts_with("edge-c")) << line;
      if (c.failureReason == kReasonNotRestored) {
        EXPECT_THAT(report, ::testing::Contains("edge-c2:c2: deleted web-1.0-instance (not restored)"));
      }
      ASSERT_EQ(out.Value.RollbackFailures.size(), c.failures);
      if (c.failures > 0) {
        EXPECT_EQ(out.Value.RollbackFailures[0].Reason, c.failureReason);
        ASSERT_TRUE(out.Value.RollbackFailures[0].Cloudlet);
        EXPECT_EQ(out.Value.RollbackFailures[0].Cloudlet->Name, c.failureCloudlet);
      }
    }
  }
}

// Blue-green keeps what it retired when a retirement fails, so it reads back one whose answer was
// lost at once: the report lists it as retired, not as still running.
TEST(Steps, ABlueGreenRetirementWhoseAnswerWasLostIsReportedRetired) {
  Rig rig("blue-green", "2.0");
  rig.maxRetries = 0;
  rig.platform->loseDeleteAnswerOn = {"c2"};
  Outcome<ExecutionResult> out = rig.Apply(Fast(EngineProfile::V2()));
  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_TRUE(out.Value.Remaining.empty());
  EXPECT_EQ(out.Value.Retired.size(), 4u) << "three instances and the app";
  EXPECT_EQ(rig.platform->Placement(), (std::set<std::string>{"app 2.0", "2.0@c1", "2.0@c2", "2.0@c3"}));
}

// A health wait reads until its time is up, and not a round longer: the last read is at the
// timeout itself.
TEST(Health, TheLastReadIsAtTheTimeout) {
  auto platform = std::make_shared<VersionedPlatform>();
  const config::UlvaneConfig doc = Document({"c1"});
  platform->Deploy("1.0", doc.Spec.InfraTemplate);
  platform->Restart("1.0");
  platform->neverReady = {"1.0"};
  auto now = std::make_shared<Duration>(Duration::zero());
  std::vector<Duration> reads;
  platform->onStartingRead = [&](const std::string&) { reads.push_back(*now); };
  StrategyConfig config = FastConfig(0);
  config.HealthCheckTimeout = std::chrono::seconds(3);
  config.HealthCheckInterval = std::chrono::seconds(1);
  config.HealthClock = [now] { return Clock::time_point(*now); };
  // A pause moves the clock on by what it was asked, and at least a millisecond.
  config.HealthSleep = [now](const Context&, Duration d) -> Result<void> {
    *now += std::max<Duration>(d, std::chrono::milliseconds(1));
    return Ok();
  };
  const HealthChecker checker(platform, config, EngineProfile::V2());
  sdk::AppInstance inst = DeployedInstance(doc.Spec.InfraTemplate[0]);
  Result<void> r = checker.WaitReady(
      Context::Background(),
      HealthTarget{
          .Key = {.Organization = kOrg, .Name = "web-1.0-instance", .CloudletKey = inst.Key.CloudletKey},
          .App = {.Organization = kOrg, .Name = kName, .Version = "1.0"},
          .Region = kRegion});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("is not Ready after 3s"));
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back(), std::chrono::seconds(3)) << ::testing::PrintToString(reads.size());
}

// A strategy is one registry entry: the names the file may give are the registry's.
TEST(Registry, TheFilesStrategiesAreTheRegistrysEntries) {
  std::vector<std::string> registered;
  for (const StrategyEntry& e : Strategies()) registered.emplace_back(e.Name);
  std::vector<std::string> documented;
  for (const config::StrategyDoc& d : config::kStrategyDocs) documented.emplace_back(d.name);
  EXPECT_EQ(registered, documented);
  for (const std::string& name : registered) EXPECT_TRUE(FindStrategy(name)) << name;
  EXPECT_EQ(FindStrategy("Recreate").error().Message(), "unknown deployment strategy: Recreate");
}

// For recreate the other versions only feed a warning: a failed read of them is one, and the plan
// goes on; blue-green and rolling must know what they retire.
TEST(Planner, AFailedReadOfTheOtherVersionsWarnsForRecreateOnly) {
  for (const std::string strategy : {"recreate", "blue-green", "rolling"}) {
    SCOPED_TRACE(strategy);
    Rig rig(strategy, "2.0");
    rig.platform->refuseVersionSearch = true;
    auto planned = NewPlanner(rig.platform, nullptr)
                       .WithLineage(rig.platform)
                       .PlanWithOptions(Context::Background(), rig.doc, DefaultPlanOptions());
    if (strategy == "recreate") {
      ASSERT_FALSE(planned.Err) << planned.Err->Message();
      EXPECT_THAT(planned.Value.Warnings,
                  ::testing::Contains(HasSubstr("could not read the other versions of web: ")));
    } else {
      ASSERT_TRUE(planned.Err);
      EXPECT_THAT(planned.Err->Message(), HasSubstr("failed to query other versions of the app"));
    }
  }
}

}  // namespace
}  // namespace ulvane::apply::testing
