// The main job end to end: apply and delete of the demo's deployment file (examples/) by the real
// ulvane against the real emulator, in both API versions, with the emulator's store checked after
// every step. The product's own pauses are real here (the 5 s pause after instance deletions in
// version 2, the 10 s pause before an action is retried).
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.hpp"

namespace ulvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kInstance = "guestbook-1.0.0-instance";
// The cloudlets of examples/deployment.yaml and their flavors, in file order.
const std::vector<std::pair<std::string, std::string>> kCloudlets = {
    {"munich-1", "m4.small"}, {"paris-1", "m4.small"}, {"oslo-1", "m4.medium"}};

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a run may change and what must survive it: everything but the platform's own ids and times.
struct Snapshot {
  std::string app;
  std::map<std::string, std::string> instances;  // cloudlet -> key, app key, flavor
  bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(const emulator::StoreDocument& doc) {
  Snapshot s;
  for (const auto& a : doc.Apps) {
    const auto& x = a.App;
    std::string rules;
    for (const auto& r : x.RequiredOutboundConnections.value_or(std::vector<sdk::SecurityRule>{})) {
      rules += r.Protocol + ":" + std::to_string(r.PortRangeMin) + "-" + std::to_string(r.PortRangeMax) +
               ":" + r.RemoteCIDR + ";";
    }
    s.app += a.Region + "/" + x.Key.Organization + "/" + x.Key.Name + "/" + x.Key.Version + " " +
             x.Deployment + " " + x.ImagePath + " " + x.DefaultFlavor.Name + " " + rules + "\n" +
             x.DeploymentManifest;
  }
  for (const auto& i : doc.Instances) {
    const auto& x = i.AppInst;
    s.instances[x.Key.CloudletKey.Name] = i.Region + "/" + x.Key.Organization + "/" + x.Key.Name + " on " +
                                          x.Key.CloudletKey.Organization + " app " + x.AppKey.Name + "/" +
                                          x.AppKey.Version + " flavor " + x.Flavor.Name;
  }
  return s;
}

class Deployment : public E2ETest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    const std::filesystem::path examples = std::filesystem::path(ULVANE_SOURCE_DIR) / "examples";
    manifest_ = readFile(examples / "guestbook.yaml");
    file_ = WriteFile("deploy/deployment.yaml", readFile(examples / "deployment.yaml"));
    WriteFile("deploy/guestbook.yaml", manifest_);
  }

  // Changes the manifest of the deployment file: the next apply recreates the app.
  void EditManifest() {
    std::string edited = manifest_;
    edited.replace(edited.find("replicas: 2"), 11, "replicas: 3");
    manifest_ = edited;
    WriteFile("deploy/guestbook.yaml", manifest_);
  }

  ProcessResult Run(std::vector<std::string> args, std::string stdinText = "") {
    args.insert(args.end(), {"--api-version", GetParam()});
    return Ulvane(args, Credentials(), std::move(stdinText));
  }
  ProcessResult Apply(std::vector<std::string> more = {"--auto-approve"}, std::string stdinText = "") {
    std::vector<std::string> args = {"apply", "-f", file_};
    args.insert(args.end(), more.begin(), more.end());
    return Run(args, std::move(stdinText));
  }
  ProcessResult Delete(std::vector<std::string> more = {"--auto-approve"}, std::string stdinText = "") {
    std::vector<std::string> args = {"delete", "-f", file_};
    args.insert(args.end(), more.begin(), more.end());
    return Run(args, std::move(stdinText));
  }

  // The store holds exactly what the files say.
  void ExpectStoreMatchesTheFiles() {
    auto doc = Emu().State();
    ASSERT_EQ(doc.Apps.size(), 1u);
    const auto& app = doc.Apps[0].App;
    EXPECT_EQ(doc.Apps[0].Region, "EU");
    EXPECT_EQ(app.Key.Organization, "demo-org");
    EXPECT_EQ(app.Key.Name, "guestbook");
    EXPECT_EQ(app.Key.Version, "1.0.0");
    EXPECT_EQ(app.Deployment, "kubernetes");
    EXPECT_EQ(app.DeploymentManifest, manifest_) << "the manifest byte for byte";
    EXPECT_EQ(app.ImagePath, "registry.example.com/demo/guestbook-web:1.0.0");
    EXPECT_EQ(app.DefaultFlavor.Name, "m4.small");
    ASSERT_TRUE(app.RequiredOutboundConnections.has_value());
    ASSERT_EQ(app.RequiredOutboundConnections->size(), 2u);
    const auto& rules = *app.RequiredOutboundConnections;
    EXPECT_EQ(rules[0].Protocol, "tcp");
    EXPECT_EQ(rules[0].PortRangeMin, 443);
    EXPECT_EQ(rules[0].PortRangeMax, 443);
    EXPECT_EQ(rules[0].RemoteCIDR, "0.0.0.0/0");
    EXPECT_EQ(rules[1].Protocol, "udp");
    EXPECT_EQ(rules[1].PortRangeMin, 53);
    EXPECT_EQ(rules[1].RemoteCIDR, "10.0.0.0/8");
    ASSERT_EQ(doc.Instances.size(), kCloudlets.size());
    std::map<std::string, std::string> flavors;
    for (const auto& i : doc.Instances) {
      EXPECT_EQ(i.AppInst.Key.Name, kInstance);
      EXPECT_EQ(i.AppInst.Key.Organization, "demo-org");
      EXPECT_EQ(i.AppInst.Key.CloudletKey.Organization, "edge-ops");
      EXPECT_EQ(i.AppInst.AppKey.Name, "guestbook");
      EXPECT_EQ(i.AppInst.AppKey.Version, "1.0.0");
      flavors[i.AppInst.Key.CloudletKey.Name] = i.AppInst.Flavor.Name;
    }
    EXPECT_EQ(flavors, (std::map<std::string, std::string>(kCloudlets.begin(), kCloudlets.end())));
  }

  bool V2() const { return GetParam() == "v2"; }

  std::string manifest_;
  std::string file_;
};

TEST_P(Deployment, FreshApplyNoChangesRecreateAndDelete) {
  MakeUser();
  StartEmulator({"--users", UsersFile()});

  auto r = Apply();
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("✅ Configuration loaded successfully: guestbook\n"));
  EXPECT_THAT(r.out, HasSubstr("\n🚀 Starting deployment...\n"));
  EXPECT_THAT(r.out, HasSubstr("\n✅ Deployment completed successfully in "));
  EXPECT_THAT(r.out, HasSubstr("   ✅ CREATE " + kInstance + "\n"));
  ExpectStoreMatchesTheFiles();

  r = Apply({"--auto-approve", "--debug"});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("\n✅ No changes needed. Resources are already in desired state.\n"));
  EXPECT_THAT(r.err, HasSubstr("=== HTTP REQUEST ==="));
  for (const auto* s : {&r.out, &r.err}) {
    EXPECT_THAT(*s, Not(HasSubstr(Credentials()["ULVANE_PASSWORD"])));
    EXPECT_FALSE(std::regex_search(*s, std::regex("[0-9a-f]{64}"))) << "a token appeared";
  }
  EXPECT_THAT(r.out, Not(HasSubstr("Starting deployment")));
  ExpectStoreMatchesTheFiles();

  EditManifest();
  r = Apply();
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("\n✅ Deployment completed successfully in "));
  EXPECT_THAT(r.err, HasSubstr("Phase 2: Deleting existing application"));
  if (V2()) {
    EXPECT_THAT(r.err, HasSubstr("Backing up 3 existing instances before deletion"));
    EXPECT_THAT(r.err, HasSubstr("Backing up existing app before deletion"));
    EXPECT_THAT(r.err, HasSubstr("Waiting 5s for namespace termination to complete..."));
  } else {
    EXPECT_THAT(r.err, Not(HasSubstr("Backing up")));
    EXPECT_THAT(r.err, Not(HasSubstr("Waiting 5s")));
  }
  ExpectStoreMatchesTheFiles();

  r = Delete();
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("\n✅ Deletion completed successfully in "));
  EXPECT_THAT(r.out, HasSubstr("\nDeleted resources:\n"));
  auto doc = Emu().State();
  EXPECT_TRUE(doc.Apps.empty());
  EXPECT_TRUE(doc.Instances.empty());

  r = Delete();
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("\n⚠️  Warnings:\n   • Error querying app: "));
  EXPECT_THAT(r.out, HasSubstr("resource not found\n"));
  EXPECT_THAT(r.out, HasSubstr("\n✅ No resources found to delete.\n"));
}

TEST_P(Deployment, DryRunsAndDeclinedConfirmationsChangeNothing) {
  StartEmulator();
  auto r = Apply({}, "no\n");
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("Do you want to proceed? (yes/no): "));
  EXPECT_THAT(r.out, HasSubstr("Deployment cancelled.\n"));
  EXPECT_TRUE(Emu().State().Apps.empty());

  r = Apply({"--dry-run"});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("\n🔍 Dry-run complete. No changes were made.\n"));
  EXPECT_TRUE(Emu().State().Apps.empty());

  r = Apply({}, "yes\n");
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  const Snapshot deployed = snapshot(Emu().State());
  ASSERT_EQ(deployed.instances.size(), 3u);

  r = Delete({"--dry-run"});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("\n📋 Deletion Plan:\n"));
  EXPECT_THAT(r.out, HasSubstr("\n🔍 Dry-run complete. No changes were made.\n"));
  EXPECT_EQ(snapshot(Emu().State()), deployed);

  r = Delete({}, "n\n");
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("Do you want to proceed with deletion? (yes/no): "));
  EXPECT_THAT(r.out, HasSubstr("Deletion cancelled.\n"));
  EXPECT_EQ(snapshot(Emu().State()), deployed);
}

TEST_P(Deployment, ANonRetryableFailureRollsBack) {
  // The second of the three cloudlets refuses one creation (400); the other two creations succeed
  // and must be undone too.
  StartEmulator({"--refuse-create", "paris-1:1"});
  auto r = Apply();
  ASSERT_EQ(r.exitCode, 1) << Describe(r);
  EXPECT_THAT(r.err, HasSubstr("Error: deployment failed: "));
  EXPECT_THAT(r.err, HasSubstr("non-retryable error"));
  EXPECT_THAT(r.err, HasSubstr("has no resources left"));
  auto doc = Emu().State();
  EXPECT_TRUE(doc.Apps.empty()) << "nothing of a failed fresh deployment is left";
  EXPECT_TRUE(doc.Instances.empty());
  Emu().Stop();

  // A deployed app, then an update whose first creation on the second cloudlet is refused.
  const std::string state = (Dir() / "state.json").string();
  StartEmulator({"--state", state});
  r = Apply();
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  const Snapshot before = snapshot(Emu().State());
  ASSERT_EQ(before.instances.size(), 3u);
  ASSERT_EQ(Emu().Stop(), 0);
  StartEmulator({"--state", state, "--refuse-create", "paris-1:1"});
  ASSERT_EQ(snapshot(Emu().State()), before);

  EditManifest();
  r = Apply();
  ASSERT_EQ(r.exitCode, 1) << Describe(r);
  EXPECT_THAT(r.err, HasSubstr("Error: deployment failed: "));
  EXPECT_THAT(r.err, HasSubstr("Deployment failed, attempting rollback..."));
  if (V2()) {
    EXPECT_THAT(r.err, HasSubstr("Phase 2: Restoring deleted resources"));
    EXPECT_EQ(snapshot(Emu().State()), before) << "the old app and instances are back, nothing else is there";
  } else {
    // Version 1 keeps no backups: the old resources are lost, and the run's own are removed; the
    // report says what is not restored and never calls the rollback complete.
    doc = Emu().State();
    EXPECT_TRUE(doc.Apps.empty());
    EXPECT_TRUE(doc.Instances.empty());
    EXPECT_THAT(r.err, HasSubstr("Rollback could not undo or restore 4 resource(s):"));
    EXPECT_THAT(r.err, HasSubstr("was deleted and is not restored: API v1 keeps no backups"));
    EXPECT_THAT(r.err, Not(HasSubstr("Rollback completed successfully")));
  }
}

TEST_P(Deployment, TheBeingTerminatedWindowIsRetriedThroughInVersion2) {
  const std::string state = (Dir() / "state.json").string();
  StartEmulator({"--state", state});
  auto r = Apply();
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  ASSERT_EQ(Emu().Stop(), 0);

  // Longer than the 5 s pause after the deletions, shorter than that pause plus one retry pause.
  StartEmulator({"--state", state, "--terminating", "7s"});
  EditManifest();
  r = Apply();
  EXPECT_THAT(r.err, HasSubstr("is being terminated"));
  if (V2()) {
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_THAT(r.err, HasSubstr("(will retry)"));
    ExpectStoreMatchesTheFiles();
  } else {
    // Version 1 neither pauses after the deletions nor retries a refusal with a 4xx status.
    EXPECT_EQ(r.exitCode, 1) << Describe(r);
    EXPECT_THAT(r.err, HasSubstr("non-retryable error"));
  }
}

// A wrong password fails both queries of the deletion planning: their warnings are shown, the
// command fails, and nothing is deleted.
TEST_P(Deployment, WrongCredentialsOnDeleteDeleteNothing) {
  MakeUser();
  StartEmulator({"--users", UsersFile()});
  ASSERT_EQ(Apply().exitCode, 0);
  const Snapshot deployed = snapshot(Emu().State());

  std::vector<std::string> args = {"delete", "-f", file_, "--auto-approve", "--api-version", GetParam()};
  auto r = Ulvane(args, {{"ULVANE_USERNAME", "demo"}, {"ULVANE_PASSWORD", "wrong"}});
  EXPECT_EQ(r.exitCode, 1) << Describe(r);
  EXPECT_THAT(r.err, HasSubstr("   • Error querying instances: "));
  EXPECT_THAT(r.err, HasSubstr("   • Error querying app: "));
  EXPECT_THAT(r.out, Not(HasSubstr("Warnings:")));
  EXPECT_THAT(r.out, Not(HasSubstr("No resources found to delete")));
  EXPECT_THAT(r.err, HasSubstr("Error: failed to generate deletion plan: failed to query instances: "));
  EXPECT_THAT(r.err, HasSubstr("login failed with status 401"));
  EXPECT_EQ(snapshot(Emu().State()), deployed);
}

// A platform that gives up (every answer 503) on a port with "404" in it is no absence: apply and
// delete fail in planning and change nothing.
TEST_P(Deployment, AGiveUpOnAServerWhoseURLHolds404IsNoAbsence) {
  const std::string state = (Dir() / "state.json").string();
  StartEmulator({"--state", state});
  ASSERT_EQ(Apply().exitCode, 0);
  const Snapshot deployed = snapshot(Emu().State());
  ASSERT_EQ(Emu().Stop(), 0);

  // Every port with "404" in it is a candidate: runs side by side take some of them.
  bool started = false;
  for (int port = 1404; port < 65536 && !started; ++port) {
    if (std::to_string(port).find("404") == std::string::npos) continue;
    try {
      StartEmulator({"--listen", fmt::format("127.0.0.1:{}", port), "--state", state, "--fail-rate", "1"});
      started = true;
    } catch (const std::runtime_error& e) {
      if (std::string_view(e.what()).find("cannot listen") == std::string_view::npos) throw;
    }
  }
  ASSERT_TRUE(started) << "no port with 404 in it was free";
  ASSERT_THAT(Emu().URL(), HasSubstr("404"));

  auto r = Apply();
  EXPECT_EQ(r.exitCode, 1) << Describe(r);
  EXPECT_THAT(r.err,
              HasSubstr("Error: failed to generate deployment plan: failed to query current app state: "));
  EXPECT_THAT(r.err, HasSubstr("giving up after 4 attempt(s)"));
  EXPECT_THAT(r.out, Not(HasSubstr("CREATE")));
  r = Delete();
  EXPECT_EQ(r.exitCode, 1) << Describe(r);
  EXPECT_THAT(r.err, HasSubstr("Error: failed to generate deletion plan: failed to query instances: "));
  EXPECT_THAT(r.out, Not(HasSubstr("No resources found to delete")));
  EXPECT_EQ(snapshot(Emu().State()), deployed);
}

TEST_P(Deployment, LongOperationsAreNotCutOffAndALostAnswerIsNotLeftBehind) {
  // Creations stream their progress for three times the (shortened) idle and whole-request
  // limits; the answer of the creation on munich-1 is lost after the platform carried it out.
  StartEmulator(
      {"--create-duration", "1500ms", "--progress-interval", "50ms", "--lose-answer", "munich-1:1"});
  const std::map<std::string, std::string> shortLimits = {{"ULVANE_IDLE_TIMEOUT", "500ms"},
                                                          {"ULVANE_REQUEST_TIMEOUT", "500ms"}};
  auto r = Ulvane({"apply", "-f", file_, "--auto-approve", "--api-version", GetParam(), "--output", "json"},
                  shortLimits);
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  ExpectStoreMatchesTheFiles();
  EXPECT_THAT(r.out, HasSubstr("\"outcome\":\"succeeded\""));
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "exactly one document on standard output";
  // The lost answer: the transport's retry is announced without --debug, and refused as existing.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("CreateAppInstance on edge-ops:munich-1 failed \\(POST "
                                                  "[^\n]*\\); retrying in 1[.0-9]*s \\(attempt 2 of 4\\)")))
      << r.err;
  EXPECT_THAT(r.err, HasSubstr("Instance " + kInstance + " on edge-ops:munich-1 exists as this run asked"));
  EXPECT_THAT(r.err, Not(HasSubstr("\033[")));  // not a terminal: no escape codes
}

INSTANTIATE_TEST_SUITE_P(E2E, Deployment, ::testing::Values("v1", "v2"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace ulvane::e2e
