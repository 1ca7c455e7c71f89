// Reading a deployment's status: the planner's verdict over what was read, failed reads kept to
// their own entry, and the bound on reads in flight.
#include "status/report.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "status/memory_platform.hpp"

namespace ulvane::status {
namespace {

using testing::Deployment;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::MemoryPlatform;

// The order matters: the tests index the report's instances as 0 munich, 1 berlin, 2 paris.
const std::vector<std::string> kCloudlets = {"munich", "berlin", "paris"};

// Whether `apply --dry-run` would have nothing to do on `platform`: the planner itself, asked
// the usual way.
bool nothingToApply(const std::shared_ptr<MemoryPlatform>& platform, const config::UlvaneConfig& document) {
  auto planned = apply::NewPlanner(platform, nullptr)
                     .PlanWithOptions(Context::Background(), document, apply::DefaultPlanOptions());
  // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns void.
  EXPECT_FALSE(planned.Err) << planned.Err->Message();
  // A result without a plan counts as false, so it cannot pass for "nothing to do".
  return planned.Value.Plan && planned.Value.Plan->TotalActions == 0;
}

// Each case is checked twice, against the expected verdict in the table and against the planner
// run on the same platform. The second check ties the two together: if the planner starts or stops
// comparing a field, the report has to follow.
TEST(StatusReadTest, InSyncExactlyWhenApplyHasNothingToDo) {
  struct Case {
    const char* name;
    std::function<void(MemoryPlatform&)> change;  // after a deployment that matches the file
    bool inSync;
  };
  // Returns a reference, so edits reach the platform itself. It dereferences both the app and its
  // rule list, so call it only while both are set, as they are after Deploy.
  auto rules = [](MemoryPlatform& p) -> std::vector<sdk::SecurityRule>& {
    return *p.app->RequiredOutboundConnections;
  };
  // The first cases change something the planner acts on, the later ones something it ignores. In
  // "rule twice" the list grows from one rule to two equal ones and still matches, so repeats do
  // not count as a difference.
  const Case cases[] = {
      {"fresh", [](MemoryPlatform& p) { p = MemoryPlatform(); }, false},
      {"deployed", [](MemoryPlatform&) {}, true},
      {"manifest changed", [](MemoryPlatform& p) { p.app->DeploymentManifest += "# edited\n"; }, false},
      {"manifest gone", [](MemoryPlatform& p) { p.app->DeploymentManifest.clear(); }, false},
      {"flavor changed", [](MemoryPlatform& p) { p.instances["berlin"].Flavor.Name = "m4.large"; }, false},
      {"instance missing", [](MemoryPlatform& p) { p.instances.erase("paris"); }, false},
      {"app missing", [](MemoryPlatform& p) { p.app.reset(); }, false},
      {"app type changed", [](MemoryPlatform& p) { p.app->Deployment = "docker"; }, false},
      {"rule added",
       [&](MemoryPlatform& p) {
         rules(p).push_back(
             {.PortRangeMax = 53, .PortRangeMin = 53, .Protocol = "udp", .RemoteCIDR = "10.0.0.0/8"});
       },
       false},
      {"rules gone", [](MemoryPlatform& p) { p.app->RequiredOutboundConnections.reset(); }, false},
      // What the planner does not compare does not count as drift.
      {"protocol in capitals", [&](MemoryPlatform& p) { rules(p)[0].Protocol = "TCP"; }, true},
      {"rule twice", [&](MemoryPlatform& p) { rules(p).push_back(rules(p)[0]); }, true},
      {"not ready", [](MemoryPlatform& p) { p.instances["munich"].State = "Creating"; }, true},
      {"powered off", [](MemoryPlatform& p) { p.instances["munich"].PowerState = "PowerOff"; }, true},
      {"image changed", [](MemoryPlatform& p) { p.app->ImagePath = "registry.example.com/other"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Deployment and platform are built anew for each case, so one change never carries over into
    // the next.
    Deployment deployment(kCloudlets);
    auto platform = std::make_shared<MemoryPlatform>();
    deployment.Deploy(*platform);
    c.change(*platform);
    auto report = ReadStatus(Context::Background(), *platform, deployment.document);
    ASSERT_TRUE(report) << report.error().Message();
    // Holds for the missing app and missing instance too: absence is an answer, not a failed read.
    EXPECT_EQ(report->FailedReads(), 0u);
    EXPECT_EQ(report->InSync(), c.inSync);
    EXPECT_EQ(report->InSync(), nothingToApply(platform, deployment.document));
  }
}

// Gives each target a different fate in one report: munich matches, berlin has the wrong flavor
// and paris is missing, while the app differs in its manifest only.
TEST(StatusReadTest, EntriesTellWhatDiffersWhere) {
  Deployment deployment(kCloudlets, {{"berlin", "m4.large"}});
  MemoryPlatform platform;
  deployment.Deploy(platform);
  // Deploy gave berlin the m4.large that the document asks for. Setting it back makes the expected
  // difference run from the platform's value to the document's: m4.small -> m4.large.
  platform.instances["berlin"].Flavor.Name = "m4.small";
  platform.instances.erase("paris");
  platform.app->DeploymentManifest = "other";

  auto report = ReadStatus(Context::Background(), platform, deployment.document);
  ASSERT_TRUE(report) << report.error().Message();
  const AppStatus& app = report->app;
  EXPECT_TRUE(app.app.has_value());
  EXPECT_FALSE(app.inSync);
  EXPECT_EQ(app.manifestMatches, false);
  // The rules still match although the manifest does not, so the two are judged separately and a
  // single difference is listed.
  EXPECT_EQ(app.rulesMatch, true);
  ASSERT_EQ(app.differences.size(), 1u);
  EXPECT_THAT(app.differences[0], ::testing::StartsWith("Manifest hash changed: "));

  // Must be fatal, since the lines below index the vector.
  ASSERT_EQ(report->instances.size(), 3u);
  const InstanceStatus& munich = report->instances[0];
  EXPECT_EQ(munich.target.CloudletName, "munich");
  EXPECT_TRUE(munich.inSync);
  EXPECT_THAT(munich.differences, IsEmpty());
  const InstanceStatus& berlin = report->instances[1];
  EXPECT_EQ(berlin.target.CloudletName, "berlin");
  ASSERT_TRUE(berlin.instance.has_value());
  EXPECT_EQ(berlin.instance->Flavor.Name, "m4.small");
  EXPECT_FALSE(berlin.inSync);
  EXPECT_THAT(berlin.differences, ElementsAre("Flavor changed: m4.small -> m4.large"));
  const InstanceStatus& paris = report->instances[2];
  EXPECT_FALSE(paris.instance.has_value());
  // A missing instance has neither a record nor an error; only the difference text tells the
  // reader that it is absent.
  EXPECT_FALSE(paris.readError.has_value());
  EXPECT_THAT(paris.differences, ElementsAre("Instance does not exist"));
  // Munich and berlin: a wrong flavor does not stop an instance from counting as ready.
  EXPECT_EQ(report->ReadyInstances(), 2u);
}

// Fails berlin's read in one round and the app's in the other. Paris has a wrong flavor in both,
// to show that a failure elsewhere does not keep a real difference from being found.
TEST(StatusReadTest, AFailedReadStaysInItsEntry) {
  for (const std::string failing : {"berlin", "app"}) {
    SCOPED_TRACE(failing);
    Deployment deployment(kCloudlets);
    MemoryPlatform platform;
    deployment.Deploy(platform);
    // The document asks for m4.small here, so the expected text reads m4.large -> m4.small.
    platform.instances["paris"].Flavor.Name = "m4.large";
    platform.failing = {failing};

    auto report = ReadStatus(Context::Background(), platform, deployment.document);
    ASSERT_TRUE(report) << report.error().Message();
    EXPECT_EQ(report->FailedReads(), 1u);
    // An entry that could not be read is not in sync, and paris differs as well, so the whole
    // report is not in sync in either round.
    EXPECT_FALSE(report->InSync());
    const bool appFailed = failing == "app";
    ASSERT_EQ(report->app.readError.has_value(), appFailed);
    if (appFailed) {
      EXPECT_THAT(report->app.readError->Message(), ::testing::HasSubstr("internal error"));
      EXPECT_FALSE(report->app.app.has_value());
      // Deploy left the app matching the document, so it is the failed read alone that makes this
      // false.
      EXPECT_FALSE(report->app.inSync);
    } else {
      EXPECT_TRUE(report->app.inSync);
    }
    // The other entries are compared as ever.
    EXPECT_EQ(report->instances[0].inSync, true);
    EXPECT_EQ(report->instances[1].readError.has_value(), !appFailed);
    // Berlin matches the document, so it is in sync exactly in the round where the app's read
    // fails instead of its own.
    EXPECT_EQ(report->instances[1].inSync, appFailed);
    EXPECT_THAT(report->instances[2].differences, ElementsAre("Flavor changed: m4.large -> m4.small"));
  }
}

// In contrast to a failed platform read, a manifest file that cannot be read leaves nothing to
// compare with, so the call as a whole returns an error and no report.
TEST(StatusReadTest, AFailedComparisonIsAnError) {
  Deployment deployment({"munich"});
  deployment.document.Spec.K8sApp->ManifestFile = deployment.dir / "gone.yaml";
  MemoryPlatform platform;
  auto report = ReadStatus(Context::Background(), platform, deployment.document);
  ASSERT_FALSE(report);
  EXPECT_THAT(
      report.error().Message(),
      ::testing::StartsWith("failed to compare with the deployment file: failed to calculate manifest hash"));
}

// Every read waits at a gate until five are in flight together, so the five run at once; a sixth
// at the same time, or fewer than five at all, is a fault. The gate's time limit only keeps a
// faulty reader from hanging the suite.
TEST(StatusReadTest, FiveReadsInFlightAtMost) {
  std::vector<std::string> cloudlets;
  // 23 instance reads and one app read make the 24 that `started` must reach. That is far more
  // than five, so a reader without a bound would have plenty of reads to exceed it with.
  for (int i = 0; i < 23; ++i) cloudlets.push_back("c" + std::to_string(i));
  Deployment deployment(cloudlets);
  MemoryPlatform platform;
  deployment.Deploy(platform);

  // Guards all the counters, the gate and the set of thread ids below, which the hook changes from
  // several threads.
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0;
  int most = 0;
  int started = 0;
  bool gateOpen = false;
  std::set<std::thread::id> threads;
  // The first four reads raise inFlight to 4 and wait, giving up the lock while they do. The fifth
  // makes it 5, opens the gate and wakes them. The gate never closes again, so the remaining 19
  // reads pass without waiting, while `most` goes on recording the peak.
  platform.onRead = [&] {
    std::unique_lock lock(mu);
    ++inFlight;
    ++started;
    most = std::max(most, inFlight);
    threads.insert(std::this_thread::get_id());
    if (inFlight == 5) gateOpen = true;
    cv.notify_all();
    // Tests the predicate before waiting, so a read that finds the gate open does not block, and
    // returns false only if the gate is still shut at the time limit.
    const bool opened = cv.wait_for(lock, std::chrono::seconds(30), [&] { return gateOpen; });
    EXPECT_TRUE(opened) << "fewer than five reads ever ran at once";
    // Matters only after a timeout: reads that start later then pass at once instead of each
    // waiting another 30 seconds.
    gateOpen = true;
    // The wait has taken the lock again by now, so the count changes under the mutex.
    --inFlight;
  };

  auto report = ReadStatus(Context::Background(), platform, deployment.document);
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_TRUE(report->InSync());
  EXPECT_EQ(started, 24);
  EXPECT_EQ(most, 5);
  // The 24 reads must not show more than five distinct thread ids between them, so a new thread
  // for each read, all kept alive, would fail here.
  EXPECT_LE(threads.size(), 5u);
}

TEST(StatusReadTest, OneTargetIsReadWithTheAppSideBySide) {
  // A single target leaves two reads in all, the app's and munich's, which is the number the hook
  // below counts up to.
  Deployment deployment({"munich"});
  MemoryPlatform platform;
  deployment.Deploy(platform);
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool together = false;
  platform.onRead = [&] {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    together = cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived == 2; }) || together;
  };
  auto report = ReadStatus(Context::Background(), platform, deployment.document);
  ASSERT_TRUE(report);
  EXPECT_TRUE(together);
  EXPECT_TRUE(report->InSync());
}

}  // namespace
}  // namespace ulvane::status
