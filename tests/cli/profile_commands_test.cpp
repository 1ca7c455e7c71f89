// Profiles as an operator meets them: the ulvane binary switching between two platforms on
// 127.0.0.1 with one flag, saying which one is in force, listing the profiles, and never showing
// a password.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cli/cli_fixture.hpp"
#include "support/test_server.hpp"

namespace ulvane::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ulvane::testing::ProcessResult;

// Runs the real binary as a child process against two local test servers that answer alike, so
// only the request logs and the printed base URL tell which platform a run reached. Each test
// writes a settings file, starts runs through showApp or Ulvane, and checks exit code, standard
// output, standard error and the requests each server received. The output of the runs passes
// through remember, which gathers it in seen_. TearDown searches that text for both passwords, so
// a test need not check for them itself.
constexpr const char* kShowApp = "/api/v1/auth/ctrl/ShowApp";
// Both passwords are strings that no user name, URL or expected message here contains, so a match
// in the output can only be the password itself.
constexpr const char* kStagingPassword = "St4ging-Secret-pw";
constexpr const char* kProductionPassword = "Pr0d-Secret-pw";

class ProfileCommandTest : public CliProcessTest {
 protected:
  // Both servers get the same login and ShowApp replies, so a run succeeds whichever one it
  // reaches, and a wrong choice shows up in the request counts rather than as a failed run.
  void SetUp() override {
    CliProcessTest::SetUp();
    for (auto* s : {&staging_, &production_}) {
      s->Reply("/api/v1/login", 200, R"({"token":"T0ken"})");
      // The stream form both API versions read.
      s->Reply(kShowApp, 200,
               R"({"data":{"key":{"organization":"acme","name":"web","version":"1.0"}}})"
               "\n");
    }
  }

  // The settings file with both profiles (and `more` at the top), readable by its owner only.
  std::string writeSettings(const std::string& more = "") {
    // The text in `more` comes before `profiles:` and must end with a newline, or its last line
    // would run into that key. Only production sets api_version, so a run with staging has to take
    // it from the top level or the default.
    const std::string path =
        WriteFile(".ulvane.yaml", more + fmt::format("profiles:\n"
                                                     "  staging:\n"
                                                     "    base_url: {}\n"
                                                     "    username: stage-ops\n"
                                                     "    password: {}\n"
                                                     "  production:\n"
                                                     "    base_url: {}\n"
                                                     "    username: prod-ops\n"
                                                     "    password: {}\n"
                                                     "    api_version: v1\n",
                                                     staging_.BaseURL(), kStagingPassword,
                                                     production_.BaseURL(), kProductionPassword));
    // A settings file that holds a password and is readable by others causes a warning on standard
    // error, which would break the tests that compare that stream exactly.
    chmod(path.c_str(), 0600);
    return path;
  }

  // Extra arguments go after the fixed ones, so a case can add `--profile` without repeating the
  // rest. The output is remembered here, so callers don't wrap the call again.
  ProcessResult showApp(std::vector<std::string> more = {},
                        const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> args = {"app", "show",      "--org", "acme",     "--name",
                                     "web", "--version", "1.0",   "--region", "EU"};
    args.insert(args.end(), more.begin(), more.end());
    return remember(Ulvane(args, env));
  }
  // Returns the result it was given, so a call can be wrapped in place. A run started without it
  // would escape the password check in TearDown.
  ProcessResult remember(ProcessResult r) {
    seen_ += r.out + r.err;
    return r;
  }

  // GoogleTest calls this even when an ASSERT ended the test early, so the runs made up to that
  // point are still searched.
  void TearDown() override {
    EXPECT_THAT(seen_, Not(HasSubstr(kStagingPassword)));
    EXPECT_THAT(seen_, Not(HasSubstr(kProductionPassword)));
    CliProcessTest::TearDown();
  }

  ulvane::testing::TestServer staging_, production_;
  // GoogleTest builds a new fixture object for each test, so this text and the servers' request
  // logs start empty every time.
  std::string seen_;  // everything every run printed
};

TEST_F(ProfileCommandTest, OneFlagSwitchesThePlatformAndTheRunSaysWhichOne) {
  const std::string path = writeSettings("profile: staging\n");
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    ulvane::testing::TestServer* reached;
    std::string profile, user;
  };
  // The cases climb the order of precedence: the file's `profile` key, then the variable over it,
  // then the option over the variable. The file chooses staging throughout, so the two production
  // cases prove that it was overruled.
  const Case cases[] = {
      {"the file's choice", {}, {}, &staging_, "staging", "stage-ops"},
      {"ULVANE_PROFILE", {}, {{"ULVANE_PROFILE", "production"}}, &production_, "production", "prod-ops"},
      {"--profile over ULVANE_PROFILE",
       {"--profile", "staging"},
       {{"ULVANE_PROFILE", "production"}},
       &staging_,
       "staging",
       "stage-ops"},
      {"--profile", {"--profile", "production"}, {}, &production_, "production", "prod-ops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The servers live as long as the test, so without clearing, the requests of earlier cases
    // would be counted in this one.
    staging_.ClearRequests();
    production_.ClearRequests();
    ProcessResult r = showApp(c.args, c.env);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ulvane::testing::TestServer* other = c.reached == &staging_ ? &production_ : &staging_;
    EXPECT_EQ(c.reached->RequestCount(kShowApp), 1u);
    // Counts requests of every kind, so even a login sent to the wrong platform fails the case.
    EXPECT_EQ(other->Requests().size(), 0u);
    // Its credentials went to its own platform.
    ASSERT_GE(c.reached->Requests().size(), 1u);
    // The first request is the login, the one that carries the user name. The size check before it
    // keeps front() from being called on an empty list.
    EXPECT_THAT(c.reached->Requests().front().body, HasSubstr("\"username\":\"" + c.user + "\""));
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "Using config file: " + path + "\n");
    EXPECT_THAT(r.out, HasSubstr("Application details:\n"));
    // The whole of standard error is compared, so an additional warning fails the case too. The
    // profile line belongs on this stream, while the config file line opens standard output.
    EXPECT_EQ(r.err, "Using profile '" + c.profile + "' with base URL " + c.reached->BaseURL() + "\n");
  }
}

// Profiles that nobody chose change nothing: every text is as without them.
TEST_F(ProfileCommandTest, AFileWhoseProfilesAreNotChosenBehavesAsBefore) {
  const std::string top =
      "base_url: " + staging_.BaseURL() + "\nusername: stage-ops\npassword: " + kStagingPassword + "\n";
  const std::string path = WriteFile(".ulvane.yaml", top);
  // This file is written without writeSettings, so it needs the same mode. Otherwise the password
  // warning could appear in the first run and not in the second.
  chmod(path.c_str(), 0600);
  const ProcessResult without = showApp();
  const ProcessResult viewWithout = remember(Ulvane({"config", "view"}));
  // Replaces the same file: the same top level, now followed by both profiles but with no
  // `profile` key, so none is chosen.
  writeSettings(top);
  const ProcessResult with = showApp();
  const ProcessResult viewWith = remember(Ulvane({"config", "view"}));
  ASSERT_EQ(without.exitCode, 0) << without.out << without.err;
  EXPECT_EQ(with.exitCode, 0);
  EXPECT_EQ(with.out, without.out);
  EXPECT_EQ(with.err, without.err);
  EXPECT_EQ(with.err, "");
  EXPECT_EQ(viewWith.out, viewWithout.out);
  EXPECT_THAT(viewWith.out, Not(HasSubstr("profile")));
  // One request from each showApp call, both to the top-level base URL.
  EXPECT_EQ(staging_.RequestCount(kShowApp), 2u);
}

TEST_F(ProfileCommandTest, AnUnknownProfileFailsBeforeAnyRequest) {
  const std::string path = writeSettings();
  // One letter is missing from 'production', close enough for the message to suggest it.
  ProcessResult r = showApp({"--profile", "prodution"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out,
              HasSubstr("Error: unknown profile 'prodution' (from option --profile) in the settings file " +
                        path + "; did you mean 'production'?; known profiles: staging, production\n"));
  // The sum covers logins as well, so the name must be rejected before the first contact with
  // either platform.
  EXPECT_EQ(staging_.Requests().size() + production_.Requests().size(), 0u);

  // The commands that show settings fail alike; the list of profiles still shows them.
  r = remember(Ulvane({"config", "view"}, {{"ULVANE_PROFILE", "qa"}}));
  EXPECT_EQ(r.exitCode, 1);
  // Here the error is on standard error, while `app show` above prints it on standard output.
  EXPECT_THAT(r.err, HasSubstr("Error: unknown profile 'qa' (from environment variable ULVANE_PROFILE)"));
  r = remember(Ulvane({"config", "profiles"}, {{"ULVANE_PROFILE", "qa"}}));
  // Listing must work with a bad name, since the list is where an operator finds the right one, so
  // the error becomes a warning and the exit code stays 0.
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.out, HasSubstr("staging"));
  EXPECT_THAT(r.err, HasSubstr("Warning: unknown profile 'qa'"));

  // The declarative commands report it as their failure.
  WriteFile("manifest.yaml", "kind: Pod\n");
  const std::string deployment =
      WriteFile("deployment.yaml",
                "kind: ulvane-deployment\nmetadata: {name: web, appVersion: \"1.0\", organization: acme}\n"
                "spec:\n  k8sApp: {manifestFile: manifest.yaml}\n  infraTemplate:\n"
                "    - {region: EU, cloudletOrg: edge, cloudletName: munich, flavorName: m4.small}\n");
  r = remember(Ulvane({"delete", "-f", deployment, "--auto-approve", "--profile", "stagin"}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out + r.err, HasSubstr("unknown profile 'stagin' (from option --profile)"));
  r = remember(Ulvane({"status", "-f", deployment, "--output", "json", "--profile", "stagin"}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out, HasSubstr("unknown profile 'stagin' (from option --profile)"))
      << "the JSON document says why";
  // The logs were not cleared in between, so this covers every run of the test.
  EXPECT_EQ(staging_.Requests().size() + production_.Requests().size(), 0u);
}

TEST_F(ProfileCommandTest, ConfigViewNamesTheProfileAndEachSource) {
  // The top level says v2 and production says v1, so the api_version row shows which layer won.
  const std::string path = writeSettings("api_version: v2\n");
  ProcessResult r =
      remember(Ulvane({"config", "view", "--username", "someone"}, {{"ULVANE_PROFILE", "production"}}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The VALUE column is as wide as its longest entry, the base URL, plus two spaces. With a URL of
  // 22 characters the column takes 24, so VALUE (5) gets 19 spaces, production (10) gets 14 and v1
  // (2) gets 22. The sizes are unsigned, so the URL must have at least 8 characters.
  EXPECT_EQ(r.out, "Using config file: " + path + "\n" +
                       fmt::format("KEY          VALUE{}ORIGIN\n",
                                   std::string(production_.BaseURL().size() - 3, ' ')) +
                       fmt::format("profile      production{}environment variable ULVANE_PROFILE\n",
                                   std::string(production_.BaseURL().size() - 8, ' ')) +
                       "base_url     " + production_.BaseURL() + "  profile production\n" +
                       fmt::format("username     someone{}option --username\n",
                                   std::string(production_.BaseURL().size() - 5, ' ')) +
                       fmt::format("password     (set){}profile production\n",
                                   std::string(production_.BaseURL().size() - 3, ' ')) +
                       fmt::format("api_version  v1{}profile production\n",
                                   std::string(production_.BaseURL().size(), ' ')));

  r = remember(Ulvane({"config", "view", "--output", "json", "--profile", "staging"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(R"("profile":{"name":"staging","origin":"option","source":"--profile"})"));
  EXPECT_THAT(r.out, HasSubstr(R"("password":{"set":true,"origin":"profile","source":"staging"})"));
  // Staging has no api_version, so the top-level value applies and its origin is the file, not the
  // profile.
  EXPECT_THAT(r.out, HasSubstr(R"("api_version":{"value":"v2","set":true,"origin":"file")"));
}

TEST_F(ProfileCommandTest, ConfigProfilesListsThemWithoutPasswords) {
  writeSettings("profile: production\n");
  ProcessResult r = remember(Ulvane({"config", "profiles"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::size_t w = staging_.BaseURL().size();
  // BASE URL has 8 characters and the column is w + 2 wide, hence w - 6 spaces. The width comes
  // from staging's URL alone, so both URLs must be equally long. The asterisk marks the profile in
  // force, and a dash a setting the profile lacks.
  EXPECT_EQ(r.out, fmt::format("   PROFILE     BASE URL{}USERNAME   PASSWORD  API VERSION\n"
                               "   staging     {}  stage-ops  (set)     -\n"
                               "*  production  {}  prod-ops   (set)     v1\n",
                               std::string(w - 6, ' '), staging_.BaseURL(), production_.BaseURL()));
  r = remember(Ulvane({"config", "profiles", "--output", "json"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(R"("name":"staging",)"));
  EXPECT_THAT(r.out, HasSubstr(R"("password_set":true,"api_version":"v1","in_force":true})"));
  r = remember(Ulvane({"config", "profiles", "--names"}));
  // Names come in the file's order; sorted by letter, production would be first.
  EXPECT_EQ(r.out, "staging\nproduction\n");

  // A password written into a profile's URL is masked too.
  WriteFile(".ulvane.yaml", std::string("profiles:\n  odd: {base_url: \"https://ops:") + kStagingPassword +
                                "@console.example.com\"}\n");
  r = remember(Ulvane({"config", "profiles", "--output", "json"}));
  // Only shows that the URL was printed at all. That its password was masked is checked in
  // TearDown.
  EXPECT_THAT(r.out, HasSubstr("console.example.com"));

  WriteFile(".ulvane.yaml", "base_url: https://x\n");
  r = remember(Ulvane({"config", "profiles"}));
  // With no profiles there is no table heading, only this line, which names the file that was
  // read.
  EXPECT_EQ(r.out, "No profiles in the settings file " + (home_ / ".ulvane.yaml").string() + "\n");
}

}  // namespace
}  // namespace ulvane::cli
