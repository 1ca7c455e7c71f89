// A deployment file whose targets are in two regions, against the real emulator in both API
// versions: the emulator keeps the regions apart, and delete -f removes the instances and the app
// in each region the file names, and nothing of the same app in a region it does not name.
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.hpp"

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

INSTANTIATE_TEST_SUITE_P(BothVersions, Regions, ::testing::Values("v1", "v2"));

}  // namespace
}  // namespace ulvane::e2e
