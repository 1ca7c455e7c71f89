// Credentials end to end: a wrong password costs one login per command, whatever the command
// reads and however many reads it makes at once; the emulator's counters tell the logins.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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

// Each source of the password logs in; a command runs once however many reads need it, and not
// at all for a command that sends nothing; config view names the source.
TEST_F(CredentialsE2E, ThePasswordFromStandardInputAFileOrACommand) {
  const std::string password = Credentials().at("ULVANE_PASSWORD");
  const std::map<std::string, std::string> user = {{"ULVANE_USERNAME", "demo"}};
  const std::string secretFile = WriteFile("secrets/pw", password + "\nsecond line\n");
  std::filesystem::permissions(secretFile, std::filesystem::perms(0600));
  const std::string runs = (Dir() / "runs").string();
  WriteFile(".ulvane.yaml", "password_command: sh -c 'echo run >> \"$0\"; head -n1 \"$1\"' " + runs + " " +
                                secretFile + "\n");
  std::filesystem::permissions(Dir() / ".ulvane.yaml", std::filesystem::perms(0600));
  auto runCount = [&] {
    std::ifstream in(runs);
    return static_cast<long>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  };

  auto view = Ulvane({"config", "view"}, user);
  EXPECT_EQ(view.exitCode, 0) << Describe(view);
  EXPECT_THAT(view.out, ::testing::MatchesRegex(
                            "(.|\n)*password +\\(set, from password_command\\) +settings file (.|\n)*"));
  EXPECT_EQ(runCount(), 0);

  auto applied = Ulvane({"apply", "-f", file_, "--auto-approve"}, user);
  ASSERT_EQ(applied.exitCode, 0) << Describe(applied);
  EXPECT_EQ(runCount(), 1);
  auto status = Ulvane({"status", "-f", file_}, user);
  EXPECT_EQ(status.exitCode, 0) << Describe(status);
  EXPECT_EQ(runCount(), 2);

  // Higher sources win over the settings file's command, which then never runs.
  std::map<std::string, std::string> fromFile = user;
  fromFile["ULVANE_PASSWORD_FILE"] = secretFile;
  EXPECT_EQ(Ulvane({"status", "-f", file_}, fromFile).exitCode, 0);
  auto piped = Ulvane({"status", "-f", file_, "--password-stdin"}, user, password + "\n");
  EXPECT_EQ(piped.exitCode, 0) << Describe(piped);
  EXPECT_EQ(runCount(), 2);
  auto pipedView = Ulvane({"config", "view", "--password-stdin"}, user);
  EXPECT_THAT(pipedView.out, HasSubstr("(set, from --password-stdin)"));

  // A prompt would read the password's standard input.
  auto prompted = Ulvane({"delete", "-f", file_, "--password-stdin"}, user, password + "\nyes\n");
  EXPECT_EQ(prompted.exitCode, 1);
  EXPECT_THAT(prompted.err, HasSubstr("Error: --password-stdin takes standard input, which the confirmation "
                                      "prompt needs: add --auto-approve\n"));
  EXPECT_EQ(Emu().State().Instances.size(), static_cast<std::size_t>(kCloudlets));

  // A failing command: named with its exit status, its output never shown, one run.
  WriteFile(".ulvane.yaml", "password_command: sh -c 'echo run >> \"$0\"; cat \"$1\"; exit 4' " + runs + " " +
                                secretFile + "\n");
  auto failed = Ulvane({"status", "-f", file_}, user);
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_THAT(failed.err, HasSubstr("Error: cannot log in: password_command \"sh -c "));
  EXPECT_THAT(failed.err, HasSubstr("\" failed with exit status 4\n"));
  EXPECT_THAT(failed.out + failed.err, Not(HasSubstr(password)));
  EXPECT_THAT(failed.out + failed.err, Not(HasSubstr("reads failed")));
  EXPECT_EQ(runCount(), 3);

  // Two sources in one place.
  WriteFile(".ulvane.yaml", "password: a\npassword_file: " + secretFile + "\n");
  auto both = Ulvane({"status", "-f", file_}, user);
  EXPECT_EQ(both.exitCode, 1);
  EXPECT_THAT(both.out + both.err,
              HasSubstr("sets more than one of password, password_file and password_command "
                        "(password, password_file); keep one"));
}

}  // namespace
}  // namespace ulvane::e2e
