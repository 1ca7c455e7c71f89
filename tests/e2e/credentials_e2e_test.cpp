// Credentials end to end: a wrong password costs one login per command, whatever the command
// reads and however many reads it makes at once; the emulator's counters tell the logins.
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.hpp"

namespace ulvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kCloudlets = 6;

class CredentialsE2E : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    WriteFile("deploy/manifest.yaml", "apiVersion: v1\nkind: Pod\nmetadata: {name: shop}\n");
    std::string doc =
        "kind: ulvane-deployment\n"
        "metadata: {name: shop, appVersion: \"2.0\", organization: acme}\n"
        "spec:\n"
        "  k8sApp: {manifestFile: manifest.yaml}\n"
        "  infraTemplate:\n";
    for (int i = 1; i <= kCloudlets; ++i)
      doc += fmt::format(
          "    - {{region: EU, cloudletOrg: ops, cloudletName: edge-{}, flavorName: m4.small}}\n", i);
    file_ = WriteFile("deploy/deployment.yaml", doc);
    MakeUser();
    // Slow answers, so that the reads of a command are in flight together.
    StartEmulator({"--users", UsersFile(), "--latency", "30ms"});
  }

  // How many logins the emulator has been asked for so far.
  long logins() {
    const std::string counters = Emu().Get("/counters");
    std::smatch m;
    if (!std::regex_search(counters, m, std::regex(R"("login":(\d+))"))) return 0;
    return std::stol(m[1]);
  }

  std::map<std::string, std::string> wrongPassword() const {
    return {{"ULVANE_USERNAME", "demo"}, {"ULVANE_PASSWORD", "not-the-password"}};
  }

  std::string file_;
};

TEST_F(CredentialsE2E, AWrongPasswordCostsOneLoginPerCommand) {
  ASSERT_EQ(Ulvane({"apply", "-f", file_, "--auto-approve"}, Credentials()).exitCode, 0);
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"status", {"status", "-f", file_}},
      {"status --watch", {"status", "-f", file_, "--watch", "100ms"}},
      {"status --output json", {"status", "-f", file_, "--output", "json"}},
      {"parallel deletion", {"delete", "-f", file_, "--auto-approve", "--parallel", "5"}},
      {"app show", {"app", "show", "--org", "acme", "--name", "shop", "--version", "2.0", "--region", "EU"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long before = logins();
    const auto r = Ulvane(c.args, wrongPassword());
    EXPECT_EQ(r.exitCode, 1) << Describe(r);
    EXPECT_EQ(logins() - before, 1) << Describe(r);
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("not-the-password")));
    if (c.args.front() == "status" && c.args.back() != "json") {
      // One line for all the reads, and no report of each.
      EXPECT_THAT(r.err, HasSubstr("Error: login refused: login failed with status 401: "
                                   "invalid username or password\n"));
      EXPECT_THAT(r.out + r.err, Not(HasSubstr("reads failed")));
    }
  }
  // The deployment is still there: nothing was deleted with the wrong password.
  EXPECT_EQ(Emu().State().Instances.size(), static_cast<std::size_t>(kCloudlets));
}

}  // namespace
}  // namespace ulvane::e2e
