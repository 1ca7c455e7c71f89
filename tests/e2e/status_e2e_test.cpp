// status of the demo's deployment file by the real ulvane against the real emulator, logged in,
// in both API versions: before, after and beside apply.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.hpp"

namespace ulvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the status command against a live emulator around an apply and checks that its exit code
// agrees with a dry run at each stage. The fixture copies the example deployment and manifest, so
// the test can edit its copy without touching the source tree. Run adds the API version from the
// test parameter and the credentials; Status and DryRun both go through it, so they look at the
// same file with the same version. SetUp has to come first, because it fills file_.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class StatusE2E : public E2ETest, public ::testing::WithParamInterface<std::string> {
 protected:
  // The base SetUp runs before its WriteFile is used. Both copies share one directory under their
  // own names, as the deployment finds its manifest there: the later edit of guestbook.yaml alone
  // is enough to make status report a drift.
  void SetUp() override {
    E2ETest::SetUp();
    const std::filesystem::path examples = std::filesystem::path(ULVANE_SOURCE_DIR) / "examples";
    file_ = WriteFile("deploy/deployment.yaml", readFile(examples / "deployment.yaml"));
    manifest_ = readFile(examples / "guestbook.yaml");
    WriteFile("deploy/guestbook.yaml", manifest_);
  }
  // The vector is taken by value, so the version flag goes into this call's own copy.
  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.end(), {"--api-version", GetParam()});
    return Ulvane(args, Credentials());
  }
  ProcessResult Status(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"status", "-f", file_};
    args.insert(args.end(), more.begin(), more.end());
    return Run(args);
  }
  // Expected to be 2 while apply would change something and 0 once nothing is left to do, the same
  // codes as status gives.
  int DryRun() { return Run({"apply", "-f", file_, "--dry-run", "--detailed-exitcode"}).exitCode; }

  std::string file_;
  std::string manifest_;
};

TEST_P(StatusE2E, BeforeAfterAndBesideApply) {
  MakeUser();
  StartEmulator({"--users", UsersFile()});

  auto fresh = Status({"--detailed-exitcode"});
  EXPECT_EQ(fresh.exitCode, 2) << Describe(fresh);
  EXPECT_THAT(fresh.out, HasSubstr("App demo-org/guestbook 1.0.0 in EU: missing\n"));
  EXPECT_THAT(fresh.out, HasSubstr("0 of 3 instances ready; not in sync with " + file_ +
                                   ": app missing, 3 instances missing\n"));
  EXPECT_EQ(DryRun(), 2);

  auto applied = Run({"apply", "-f", file_, "--auto-approve"});
  ASSERT_EQ(applied.exitCode, 0) << Describe(applied);
  auto synced = Status({"--detailed-exitcode"});
  EXPECT_EQ(synced.exitCode, 0) << Describe(synced);
  EXPECT_EQ(DryRun(), 0);
  EXPECT_THAT(synced.out, HasSubstr("3 of 3 instances ready; in sync with " + file_ + "\n"));
  // The emulator's states, and in version 2 its ingress URLs and time stamps (a fresh age).
  const std::string row =
      GetParam() == "v2" ? R"(EU +edge-ops/paris-1 +present +Ready +PowerOn +m4\.small +in sync +)"
                           R"(https://guestbook-1-0-0-instance\.paris-1\.eu\.edge\.test +\d+[sm]\n)"
                         : R"(EU +edge-ops/paris-1 +present +Ready +PowerOn +m4\.small +in sync +- +-\n)";
  EXPECT_TRUE(std::regex_search(synced.out, std::regex(row))) << synced.out;

  std::string edited = manifest_;
  edited.replace(edited.find("replicas: 2"), 11, "replicas: 3");
  WriteFile("deploy/guestbook.yaml", edited);
  auto drifted = Status({"--detailed-exitcode", "--output", "json"});
  EXPECT_EQ(drifted.exitCode, 2) << Describe(drifted);
  EXPECT_THAT(drifted.out, HasSubstr(R"("in_sync":false,)"));
  EXPECT_THAT(drifted.out, HasSubstr(R"("manifest_matches":false,"outbound_connections_match":true,)"));
  EXPECT_EQ(DryRun(), 2);

  // --diff: what changed in the manifest, on standard error; standard output as without it.
  const std::string manifestDiff =
      "@@ -6,7 +6,7 @@\n   labels:\n     app: guestbook\n spec:\n-  replicas: 2\n+  replicas: 3\n";
  auto diffed = Status({"--diff"});
  EXPECT_THAT(diffed.err, HasSubstr("--- app demo-org/guestbook 1.0.0 manifest on the platform\n+++ "));
  EXPECT_THAT(diffed.err, HasSubstr(manifestDiff)) << diffed.err;
  auto plan = Run({"apply", "-f", file_, "--dry-run"});
  auto planDiffed = Run({"apply", "-f", file_, "--dry-run", "--diff"});
  EXPECT_EQ(planDiffed.out, plan.out);
  EXPECT_THAT(planDiffed.err, HasSubstr(manifestDiff));
  EXPECT_THAT(plan.err, Not(HasSubstr("@@")));
}

// A Docker app has no manifest to hash: its image is what runs. An image bump is drift, and an
// apply carries it to the platform.
TEST_P(StatusE2E, AnImageBumpOfADockerAppIsAChange) {
  MakeUser();
  StartEmulator({"--users", UsersFile()});
  auto docker = [](const std::string& image) {
    return "kind: ulvane-deployment\n"
           "metadata: {name: shop, appVersion: \"1.0\", organization: demo-org}\n"
           "spec:\n"
           "  dockerApp:\n"
           "    image: " +
           image +
           "\n"
           "  infraTemplate:\n"
           "    - {region: EU, cloudletOrg: edge-ops, cloudletName: munich-1, flavorName: m4.small}\n";
  };
  file_ = WriteFile("docker/deployment.yaml", docker("registry.example.com/shop/web:1.0"));
  auto applied = Run({"apply", "-f", file_, "--auto-approve"});
  ASSERT_EQ(applied.exitCode, 0) << Describe(applied);
  auto synced = Status({"--detailed-exitcode"});
  EXPECT_EQ(synced.exitCode, 0) << Describe(synced);

  WriteFile("docker/deployment.yaml", docker("registry.example.com/shop/web:2.0"));
  auto drifted = Status({"--detailed-exitcode"});
  EXPECT_EQ(drifted.exitCode, 2) << Describe(drifted);
  EXPECT_THAT(
      drifted.out,
      HasSubstr("Image changed: registry.example.com/shop/web:1.0 -> registry.example.com/shop/web:2.0"));
  EXPECT_EQ(DryRun(), 2);

  auto bumped = Run({"apply", "-f", file_, "--auto-approve"});
  ASSERT_EQ(bumped.exitCode, 0) << Describe(bumped);
  EXPECT_THAT(bumped.out, HasSubstr("Image changed: registry.example.com/shop/web:1.0 -> "
                                    "registry.example.com/shop/web:2.0"));
  auto shown = Run({"app", "show", "--org", "demo-org", "--name", "shop", "--version", "1.0", "--region",
                    "EU", "--output", "json"});
  EXPECT_THAT(shown.out, HasSubstr(R"("image_path":"registry.example.com/shop/web:2.0")")) << Describe(shown);
  EXPECT_EQ(Status({"--detailed-exitcode"}).exitCode, 0);
}

// status --wait as a pipeline's gate after an apply that does not wait: it passes once the
// emulator's instances turn Ready, and fails at once, naming it, on one that turns to an error.
// --detailed-exitcode meanwhile counts the instances still starting as a difference.
TEST_P(StatusE2E, WaitGatesOnReadiness) {
  struct Case {
    std::vector<std::string> emulator;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{}, 0, "[HealthCheck] Instance guestbook-1.0.0-instance on edge-ops:paris-1 is Ready after "},
      {{"--fail-ready", "paris-1"},
       1,
       "Error: instance guestbook-1.0.0-instance on edge-ops:paris-1 is unhealthy (state CreateError)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    MakeUser();
    // Long enough that the apply and the first status run well before: the wait has to wait.
    std::vector<std::string> args{"--users", UsersFile(), "--ready-after", "4s"};
    args.insert(args.end(), c.emulator.begin(), c.emulator.end());
    StartEmulator(args);
    auto applied = Run({"apply", "-f", file_, "--auto-approve"});
    ASSERT_EQ(applied.exitCode, 0) << Describe(applied);

    auto early = Status({"--detailed-exitcode"});
    EXPECT_EQ(early.exitCode, 2) << Describe(early);
    EXPECT_THAT(early.out, HasSubstr("Creating (not Ready)"));
    EXPECT_THAT(early.out, HasSubstr("0 of 3 instances ready; in sync with " + file_ + "\n"));

    auto waited = Status({"--wait", "--timeout", "1m"});
    EXPECT_EQ(waited.exitCode, c.status) << Describe(waited);
    EXPECT_THAT(waited.err, HasSubstr(c.err));
    if (c.status == 0) {
      EXPECT_THAT(waited.out, HasSubstr("3 of 3 instances ready; in sync with " + file_ + "\n"));
      EXPECT_EQ(Status({"--detailed-exitcode"}).exitCode, 0);
    } else {
      EXPECT_THAT(waited.out, HasSubstr("CreateError (unhealthy)"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(E2E, StatusE2E, ::testing::Values("v1", "v2"));

}  // namespace
}  // namespace ulvane::e2e
