// A deployment file whose targets are in two regions, against the real emulator in both API
// versions: the emulator keeps the regions apart, and delete -f removes the instances and the app
// in each region the file names, and nothing of the same app in a region it does not name. apply
// creates the app in each region; a three-wave blue-green and a rolling update over both regions
// keep a Ready instance on every cloudlet in every 100 ms sample, and leave each region with the
// new app only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.hpp"
#include "support/process_runner.hpp"

namespace ulvane::e2e {
namespace {

using ::testing::HasSubstr;

const std::string kInstance = "web-1.0-instance";

class Regions : public E2ETest, public ::testing::WithParamInterface<std::string> {
 protected:
  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.end(), {"--api-version", GetParam()});
    return Ulvane(args, Credentials());
  }

  // The app in `region`, and its instance on each of `cloudlets` there.
  void Deploy(const std::string& region, const std::vector<std::string>& cloudlets) {
    auto app =
        Run({"app", "create", "--org", "acme", "--name", "web", "--version", "1.0", "--region", region});
    ASSERT_EQ(app.exitCode, 0) << Describe(app);
    for (const std::string& cloudlet : cloudlets) {
      auto inst = Run({"instance", "create", "--org", "acme", "--name", kInstance, "--cloudlet", cloudlet,
                       "--cloudlet-org", "edge", "--region", region, "--app", "web", "--version", "1.0",
                       "--flavor", "m4.small"});
      ASSERT_EQ(inst.exitCode, 0) << Describe(inst);
    }
  }

  // "REGION/cloudlet" of every instance and "REGION" of every app the emulator holds.
  std::set<std::string> Held() {
    std::set<std::string> held;
    const auto doc = Emu().State();
    for (const auto& a : doc.Apps) held.insert(a.Region + " app " + a.App.Key.Version);
    for (const auto& i : doc.Instances) held.insert(i.Region + "/" + i.AppInst.Key.CloudletKey.Name);
    return held;
  }

  // The command, with the platform sampled every 100 ms meanwhile (`samples` counts them): no
  // sample may show one of the two regions' cloudlets without a Ready instance.
  ProcessResult Sampled(std::vector<std::string> args, int& samples);
};

TEST_P(Regions, DeleteRemovesTheAppInEveryRegionOfTheFileOnly) {
  MakeUser();
  StartEmulator();
  Deploy("EU", {"munich-1", "paris-1"});
  Deploy("US", {"dallas-1"});
  Deploy("AP", {"tokyo-1"});
  ASSERT_EQ(Held(), (std::set<std::string>{"EU app 1.0", "US app 1.0", "AP app 1.0", "EU/munich-1",
                                           "EU/paris-1", "US/dallas-1", "AP/tokyo-1"}));

  const std::string file =
      WriteFile("deploy.yaml",
                "kind: ulvane-deployment\n"
                "metadata: {name: web, appVersion: \"1.0\", organization: acme}\n"
                "spec:\n"
                "  dockerApp: {image: nginx}\n"
                "  infraTemplate:\n"
                "    - {region: EU, cloudletOrg: edge, cloudletName: munich-1, flavorName: m4.small}\n"
                "    - {region: US, cloudletOrg: edge, cloudletName: dallas-1, flavorName: m4.small}\n"
                "    - {region: EU, cloudletOrg: edge, cloudletName: paris-1, flavorName: m4.small}\n");
  auto dry = Run({"delete", "-f", file, "--dry-run"});
  ASSERT_EQ(dry.exitCode, 0) << Describe(dry);
  EXPECT_THAT(dry.out, HasSubstr("- DELETE 3 instance(s)\n  Across 3 cloudlet(s)\n"
                                 "- DELETE application 'web' version 1.0 in EU\n"
                                 "- DELETE application 'web' version 1.0 in US\n"));

  auto deleted = Run({"delete", "-f", file, "--auto-approve"});
  ASSERT_EQ(deleted.exitCode, 0) << Describe(deleted);
  EXPECT_EQ(Held(), (std::set<std::string>{"AP app 1.0", "AP/tokyo-1"}));

  auto again = Run({"delete", "-f", file, "--auto-approve"});
  EXPECT_EQ(again.exitCode, 0) << Describe(again);
  EXPECT_THAT(again.out, HasSubstr("No resources found to delete"));
}

// munich-1 and paris-1 in EU, dallas-1 and austin-1 in US.
const std::vector<std::string> kTwoRegionCloudlets = {"munich-1", "paris-1", "dallas-1", "austin-1"};

std::string twoRegionFile(const std::string& version, const std::string& strategy,
                          const std::string& rollout) {
  return "kind: ulvane-deployment\n"
         "metadata: {name: web, appVersion: \"" +
         version +
         "\", organization: acme}\n"
         "spec:\n"
         "  dockerApp: {image: nginx}\n"
         "  deploymentStrategy: " +
         strategy +
         "\n"
         "  infraTemplate:\n"
         "    - {region: EU, cloudletOrg: edge, cloudletName: munich-1, flavorName: m4.small}\n"
         "    - {region: EU, cloudletOrg: edge, cloudletName: paris-1, flavorName: m4.small}\n"
         "    - {region: US, cloudletOrg: edge, cloudletName: dallas-1, flavorName: m4.small}\n"
         "    - {region: US, cloudletOrg: edge, cloudletName: austin-1, flavorName: m4.small}\n" +
         rollout;
}

ProcessResult Regions::Sampled(std::vector<std::string> args, int& samples) {
  std::atomic<bool> done{false};
  ProcessResult run;
  std::thread command([&] {
    run = Run(args);
    done = true;
  });
  while (!done) {
    const Placement held = StatesByCloudlet(Emu().State());
    for (const std::string& cl : kTwoRegionCloudlets) {
      const auto it = held.find(cl);
      const bool serving = it != held.end() &&
                           std::ranges::any_of(it->second, [](const auto& v) { return v.second == "Ready"; });
      EXPECT_TRUE(serving) << cl << " had no Ready instance in sample " << samples;
    }
    ++samples;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  command.join();
  return run;
}

TEST_P(Regions, WavesOverTwoRegionsKeepEveryCloudletServingAndEachRegionEndsOnTheNewApp) {
  MakeUser();
  StartEmulator({"--ready-after", "1s"});
  // A first deployment with recreate: one wave per region, the app created in each.
  const std::string first = WriteFile("deploy.yaml", twoRegionFile("1.0", "recreate", ""));
  auto created = Run({"apply", "-f", first, "--auto-approve", "--wait"});
  ASSERT_EQ(created.exitCode, 0) << Describe(created);
  EXPECT_THAT(created.out, HasSubstr("Region EU:\n- CREATE application 'web'\n"));
  EXPECT_THAT(created.out, HasSubstr("Region US:\n- CREATE application 'web'\n"));
  ASSERT_EQ(Held(), (std::set<std::string>{"EU app 1.0", "US app 1.0", "EU/munich-1", "EU/paris-1",
                                           "US/dallas-1", "US/austin-1"}));

  // A canary in EU, half the fleet next (munich-1 in EU, dallas-1 in US), then the rest.
  const std::string rollout =
      "  rollout:\n"
      "    waves:\n"
      "      - cloudlets: [paris-1]\n"
      "      - percent: 50\n";
  std::string old = "1.0";
  for (const auto& [strategy, version] :
       std::vector<std::pair<std::string, std::string>>{{"blue-green", "1.1"}, {"rolling", "1.2"}}) {
    SCOPED_TRACE(strategy);
    const std::string file = WriteFile("deploy.yaml", twoRegionFile(version, strategy, rollout));
    auto dry = Run({"apply", "-f", file, "--dry-run"});
    ASSERT_EQ(dry.exitCode, 0) << Describe(dry);
    EXPECT_THAT(dry.out, HasSubstr("Wave 2 of 3: 2 cloudlet(s) in EU, US (munich-1, dallas-1)"));

    int samples = 0;
    const ProcessResult run = Sampled({"apply", "-f", file, "--auto-approve"}, samples);
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_GT(samples, 10) << "the waves wait for instances that take a second to start";
    // The old app of each region, told apart by its region.
    for (const char* region : {"EU", "US"}) {
      EXPECT_THAT(run.out,
                  HasSubstr(fmt::format("   🗑️ app web in region {} (version {})\n", region, old)));
    }
    old = version;
    // Each region holds the new app only, and each cloudlet one Ready instance of it.
    EXPECT_EQ(Held(), (std::set<std::string>{"EU app " + version, "US app " + version, "EU/munich-1",
                                             "EU/paris-1", "US/dallas-1", "US/austin-1"}));
    const Placement held = StatesByCloudlet(Emu().State());
    for (const std::string& cl : kTwoRegionCloudlets) {
      EXPECT_EQ(held.at(cl), (std::map<std::string, std::string>{{version, "Ready"}})) << cl;
    }
    auto status = Run({"status", "-f", file});
    EXPECT_EQ(status.exitCode, 0) << Describe(status);
    EXPECT_THAT(status.out, HasSubstr("App acme/web " + version + " in EU: exists"));
    EXPECT_THAT(status.out, HasSubstr("App acme/web " + version + " in US: exists"));
    auto json = Run({"status", "-f", file, "--output", "json"});
    EXPECT_EQ(json.exitCode, 0) << Describe(json);
    EXPECT_THAT(json.out,
                HasSubstr(R"("other_region_apps":[{"key":{"organization":"acme","name":"web","version":")" +
                          version + R"("},"region":"US","exists":true,"in_sync":true)"));
  }

  auto deleted =
      Run({"delete", "-f", WriteFile("deploy.yaml", twoRegionFile("1.2", "rolling", "")), "--auto-approve"});
  ASSERT_EQ(deleted.exitCode, 0) << Describe(deleted);
  EXPECT_EQ(Held(), std::set<std::string>{});
}

// In the US wave of a file over two regions: a creation whose answer is lost is read back there
// and the run succeeds; an interrupt while the US instances start undoes the US wave only (its new
// app included), and EU stays on the new version.
TEST_P(Regions, ALostAnswerAndAnInterruptInTheSecondRegion) {
  MakeUser();
  const std::string state = (Dir() / "state.json").string();
  StartEmulator({"--state", state, "--ready-after", "500ms"});
  const std::string first = WriteFile("deploy.yaml", twoRegionFile("1.0", "recreate", ""));
  auto created = Run({"apply", "-f", first, "--auto-approve", "--wait"});
  ASSERT_EQ(created.exitCode, 0) << Describe(created);
  ASSERT_EQ(Emu().Stop(), 0);
  StartEmulator(
      {"--state", state, "--ready-after", "2s", "--create-duration", "300ms", "--lose-answer", "dallas-1:1"});

  auto lost = Run(
      {"apply", "-f", WriteFile("deploy.yaml", twoRegionFile("1.1", "blue-green", "")), "--auto-approve"});
  ASSERT_EQ(lost.exitCode, 0) << Describe(lost);
  EXPECT_THAT(lost.err, HasSubstr("on edge:dallas-1 exists as this run asked")) << Describe(lost);
  EXPECT_EQ(Held(), (std::set<std::string>{"EU app 1.1", "US app 1.1", "EU/munich-1", "EU/paris-1",
                                           "US/dallas-1", "US/austin-1"}));

  const std::string file = WriteFile("deploy.yaml", twoRegionFile("1.2", "blue-green", ""));
  const ProcessResult stopped =
      Ulvane({"apply", "-f", file, "--auto-approve", "--api-version", GetParam()}, Credentials(), "",
             [&](const ulvane::testing::RunningProcess& p) {
               ASSERT_TRUE(p.WaitForErr("Creating application web version 1.2 in region US"));
               for (int i = 0; i < 300; ++i) {
                 const Placement held = StatesByCloudlet(Emu().State());
                 if (held.contains("dallas-1") && held.at("dallas-1").contains("1.2")) break;
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
               }
               p.Signal(SIGINT);
             });
  EXPECT_EQ(stopped.exitCode, 130) << Describe(stopped);
  EXPECT_THAT(stopped.err, HasSubstr("Rollback completed successfully")) << Describe(stopped);
  EXPECT_EQ(Held(), (std::set<std::string>{"EU app 1.2", "US app 1.1", "EU/munich-1", "EU/paris-1",
                                           "US/dallas-1", "US/austin-1"}));
  const Placement held = StatesByCloudlet(Emu().State());
  for (const std::string& cl : kTwoRegionCloudlets) {
    const std::string version = cl == "munich-1" || cl == "paris-1" ? "1.2" : "1.1";
    EXPECT_EQ(held.at(cl), (std::map<std::string, std::string>{{version, "Ready"}})) << cl;
  }
}

// A canary in each region, paused, then taken back: each region returns to its old app alone.
TEST_P(Regions, RolloutAbortTakesTheCanaryOfEachRegionBack) {
  MakeUser();
  StartEmulator({"--ready-after", "1s"});
  const std::string first = WriteFile("deploy.yaml", twoRegionFile("1.0", "recreate", ""));
  ASSERT_EQ(Run({"apply", "-f", first, "--auto-approve", "--wait"}).exitCode, 0);
  const std::string file = WriteFile("deploy.yaml", twoRegionFile("1.1", "blue-green",
                                                                  "  rollout:\n"
                                                                  "    waves:\n"
                                                                  "      - cloudlets: [paris-1, dallas-1]\n"
                                                                  "        pause: manual\n"));
  ASSERT_EQ(Run({"apply", "-f", file, "--auto-approve"}).exitCode, 3);
  ASSERT_EQ(AppVersions(Emu().State()), (std::set<std::string>{"1.0", "1.1"}));

  int samples = 0;
  const ProcessResult r = Sampled({"rollout", "abort", "-f", file, "--auto-approve"}, samples);
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_THAT(
      r.out,
      HasSubstr("Back from version 1.1 to 1.0 on 2 of 4 cloudlet(s) (paris-1, dallas-1); 2 stay on 1.0"));
  EXPECT_EQ(Held(), (std::set<std::string>{"EU app 1.0", "US app 1.0", "EU/munich-1", "EU/paris-1",
                                           "US/dallas-1", "US/austin-1"}));
  const Placement held = StatesByCloudlet(Emu().State());
  for (const std::string& cl : kTwoRegionCloudlets)
    EXPECT_EQ(held.at(cl), (std::map<std::string, std::string>{{"1.0", "Ready"}})) << cl;
}

INSTANTIATE_TEST_SUITE_P(BothVersions, Regions, ::testing::Values("v1", "v2"));

}  // namespace
}  // namespace ulvane::e2e
