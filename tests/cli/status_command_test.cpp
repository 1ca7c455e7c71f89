// `status` as a process against the fake platform, in both API versions: what goes to which
// stream, the exit statuses, and that it agrees with `apply --dry-run` on whether anything is to
// be done. Refusals are 4xx answers, which are not retried, so nothing waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include "cli/declarative_fixture.hpp"
#include "cli/render/status_view.hpp"
#include "cli/render/table.hpp"
#include "sdk/codec/json.hpp"

namespace ulvane::cli {
namespace {

using Args = std::vector<std::string>;

// Runs the `status` command as a child process against the fixture's platform and checks its exit
// status, both output streams and its JSON document. The tests share the platform's state and the
// deployment file: `applied()` first brings the platform in line with the file, then a test edits
// the file or the platform, and `status()` reports what differs. `dryRunStatus()` asks `apply` the
// same question, so that the two commands can be compared, and `document()` turns the JSON output
// into a struct. Each of these runs passes the test parameter as `--api-version`, so the same
// expectations hold for both versions.
class StatusCommandTest : public DeclarativeCommandTest, public ::testing::WithParamInterface<const char*> {
 protected:
  ulvane::testing::ProcessResult status(Args extra = {}) {
    Args args{"status", "-f", deployment_, "--api-version", GetParam()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }
  // Only the exit status matters here: with `--detailed-exitcode` the cases below expect 0 when
  // apply has nothing to do and 2 when it has changes to make.
  int dryRunStatus() {
    return Run({"apply", "-f", deployment_, "--dry-run", "--detailed-exitcode", "--api-version", GetParam()})
        .exitCode;
  }
  // Returns void because the ASSERT macros need that. A failed assertion leaves this helper only,
  // and the calling test runs on.
  void applied() {
    auto r = Run({"apply", "-f", deployment_, "--auto-approve", "--api-version", GetParam()});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }
  // Exactly one newline means that standard output holds a single one-line document and nothing
  // else. When decoding fails, the failure is recorded and an empty document is returned, so the
  // caller can go on to its own checks. The document is decoded as V2 whichever API version the
  // command was run with.
  static StatusDocument document(const ulvane::testing::ProcessResult& r) {
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    auto doc = sdk::DecodeJSON<StatusDocument>(r.out, sdk::ApiVersion::V2);
    EXPECT_TRUE(doc) << (doc ? "" : doc.error().Message()) << "\n" << r.out;
    return doc.value_or(StatusDocument{});
  }
};

TEST_P(StatusCommandTest, AgreesWithApplyOnEachKindOfDeployment) {
  struct Case {
    const char* name;
    bool deploy;                         // apply the file first
    std::function<void()> change;        // then change the file or the platform
    // Expected from both `status` and `apply --dry-run`: 0 in sync, 2 with differences. The
    // document's `inSync` is checked against it too.
    int detailed;                        // --detailed-exitcode
    std::vector<std::string> stdoutHas;  // FILE: the file as given
  };
  const Case cases[] = {
      {"fresh",
       false,
       [] {},
       2,
       {"App acme/web 1.0 in EU: missing\n", "EU      edge/munich   missing", "EU      edge2/berlin  missing",
        "0 of 2 instances ready; not in sync with FILE: app missing, 2 instances missing\n"}},
      {"in sync",
       true,
       [] {},
       0,
       {"App acme/web 1.0 in EU: exists, manifest matches, outbound connections match, in sync\n",
        "edge/munich   present", "edge2/berlin  present", "; in sync with FILE\n"}},
      {"manifest changed",
       true,
       [&] { WriteFile("manifest.yaml", std::string(kManifest) + "# edited\n"); },
       2,
       {"manifest differs", "  Manifest hash changed: ", "not in sync with FILE: app differs\n"}},
      {"flavor changed",
       true,
       [&] {
         std::string doc = Document();
         // `rfind` takes the last flavor in the file, so one entry changes and the other still
         // matches, which gives "1 instance differs". The 8 is the length of "m4.small".
         doc.replace(doc.rfind("m4.small"), 8, "m4.large");
         WriteFile("deploy.yaml", doc);
       },
       2,
       {"m4.small (wants m4.large)", "Flavor changed: m4.small -> m4.large", "1 instance differs\n"}},
      {"instance missing",
       true,
       [&] {
         // The extra entry comes on top of the two already applied, so only edge3/paris is missing
         // and the app itself does not differ.
         WriteFile(
             "deploy.yaml",
             Document("    - {region: EU, cloudletOrg: edge3, cloudletName: paris, flavorName: m4.small}\n"));
       },
       2,
       {"EU      edge3/paris   missing", "not in sync with FILE: 1 instance missing\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Platform and files carry over from one case to the next, so all three are reset first. The
    // deployment must happen before `change()`, or the platform would already hold the edited
    // version and nothing would differ.
    platform_.Clear();
    WriteFile("manifest.yaml", kManifest);
    WriteFile("deploy.yaml", Document());
    if (c.deploy) applied();
    c.change();

    auto text = status();
    // Without `--detailed-exitcode` a report that could be read exits with 0, even for the cases
    // that are not in sync.
    EXPECT_EQ(text.exitCode, 0) << text.err;
    // Taken by value because the placeholder is replaced in the copy; the case table is const.
    for (std::string part : c.stdoutHas) {
      if (auto at = part.find("FILE"); at != std::string::npos) part.replace(at, 4, deployment_);
      EXPECT_NE(text.out.find(part), std::string::npos) << part << "\n" << text.out;
    }
    // The file's notes go to standard error, the table alone to standard output.
    EXPECT_NE(text.err.find("📄 Loading configuration from: "), std::string::npos) << text.err;
    EXPECT_EQ(text.out.find("Loading"), std::string::npos);
    EXPECT_EQ(text.out.find('\033'), std::string::npos) << "no colour off a terminal";

    EXPECT_EQ(status({"--detailed-exitcode"}).exitCode, c.detailed);
    EXPECT_EQ(dryRunStatus(), c.detailed) << "apply --dry-run disagrees";

    auto json = status({"--output", "json"});
    EXPECT_EQ(json.exitCode, 0);
    const StatusDocument doc = document(json);
    EXPECT_EQ(doc.inSync, c.detailed == 0);
    EXPECT_EQ(doc.command, "status");
    EXPECT_EQ(doc.file, deployment_);
    EXPECT_FALSE(doc.error.has_value());
  }
}

// In sync is not up: with --detailed-exitcode an instance that is not Ready is a difference, which
// the row and the document name, though apply would change nothing.
TEST_P(StatusCommandTest, AnInstanceNotReadyIsADifferenceForTheGate) {
  applied();
  for (const char* state : {"Creating", "CreateError"}) {
    SCOPED_TRACE(state);
    // Only munich leaves Ready; berlin keeps its state, hence "1 of 2 instances ready" below.
    platform_.SetState("munich", state);
    auto r = status({"--detailed-exitcode"});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    // The state of an instance is not something apply would change, so the dry run reports 0 where
    // the gate reports 2.
    EXPECT_EQ(dryRunStatus(), 0);
    const std::string mark = std::string(state) == "Creating" ? " (not Ready)" : " (unhealthy)";
    EXPECT_NE(r.out.find("edge/munich   present   " + std::string(state) + mark), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("1 of 2 instances ready; in sync with " + deployment_ + "\n")) << r.out;
    EXPECT_EQ(status().exitCode, 0) << "without --detailed-exitcode a report that was read succeeds";

    // Being in sync and being ready are separate answers in the document: `inSync` stays true
    // while `allReady` is false.
    const StatusDocument doc = document(status({"--output", "json", "--detailed-exitcode"}));
    EXPECT_TRUE(doc.inSync);
    EXPECT_FALSE(doc.allReady);
    EXPECT_EQ(doc.readyInstances, 1);
    ASSERT_EQ(doc.instances.size(), 2u);
    EXPECT_FALSE(doc.instances[0].ready);
    EXPECT_EQ(doc.instances[0].health, std::string(state) == "Creating" ? "starting" : "unhealthy");
    EXPECT_TRUE(doc.instances[1].ready);
  }
}

TEST_P(StatusCommandTest, AFailedReadShowsInItsRowAndFailsAfterTheTable) {
  applied();
  // Only the instance reads are refused. The report counts one read for the app and one for each
  // of the two instances, so 2 of 3 fail.
  platform_.Refuse("ShowAppInst", 400, "bad request");
  // A failed read gives 1 with and without `--detailed-exitcode`, so a script can tell "could not
  // read" from the 2 that means "differs".
  for (const Args& extra : {Args{}, Args{"--detailed-exitcode"}}) {
    auto r = status(extra);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("edge/munich   unknown"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("read failed: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("; 2 of 3 reads failed\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.err.ends_with("Error: 2 of 3 reads failed\n")) << r.err;
  }
  auto json = status({"--output", "json"});
  EXPECT_EQ(json.exitCode, 1);
  const StatusDocument doc = document(json);
  EXPECT_EQ(doc.error, "2 of 3 reads failed");
  ASSERT_EQ(doc.instances.size(), 2u);
  EXPECT_TRUE(doc.instances[0].error.has_value());
  // The app's read succeeded, and its result is kept although the command as a whole failed.
  EXPECT_TRUE(doc.app->exists);
}

TEST_P(StatusCommandTest, FailuresBeforeReading) {
  auto missing = Run({"status", "-f", "nowhere.yaml", "--output", "json", "--api-version", GetParam()});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("Error: configuration file not found: "), std::string::npos) << missing.err;
  // With JSON output even a failure before the first read yields a document: it has no app, and
  // its error carries the same message as standard error.
  const StatusDocument doc = document(missing);
  EXPECT_FALSE(doc.app.has_value());
  ASSERT_TRUE(doc.error.has_value());
  EXPECT_TRUE(doc.error->starts_with("configuration file not found: ")) << *doc.error;

  ulvane::testing::ProcessOptions options;
  // The base URL is a bare host name without a scheme, which is refused while the settings are
  // being checked.
  options.args = {"status",        "-f",      deployment_, "--base-url", "console.example.com",
                  "--api-version", GetParam()};
  options.env = env_;
  auto badURL = ulvane::testing::RunProcess(ULVANE_BINARY, options);
  EXPECT_EQ(badURL.exitCode, 1);
  EXPECT_EQ(badURL.out, "");
  EXPECT_NE(badURL.err.find("Error parsing baseURL: 'console.example.com'"), std::string::npos) << badURL.err;
  // No request count for ShowApp shows that the command stopped before it contacted the platform.
  EXPECT_EQ(server_.RequestCount(std::string(testing::kCtrlPath) + "ShowApp"), 0u);

  auto noFile = Ulvane({"status"});
  EXPECT_EQ(noFile.exitCode, 1);
  EXPECT_NE(noFile.err.find("--file is required"), std::string::npos) << noFile.err;
}

TEST_P(StatusCommandTest, ListsAsTables) {
  // Nothing is deployed yet: an empty list is a success with a message instead of a table that has
  // only a header.
  auto none = Run(
      {"app", "list", "--org", "acme", "--region", "EU", "--output", "table", "--api-version", GetParam()});
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_EQ(none.out, "No resources found.\n");
  applied();
  auto apps = Run(
      {"app", "list", "--org", "acme", "--region", "EU", "--output", "table", "--api-version", GetParam()});
  EXPECT_EQ(apps.exitCode, 0);
  EXPECT_TRUE(apps.out.starts_with("REGION  ORGANIZATION  NAME  VERSION  DEPLOYMENT  IMAGE")) << apps.out;
  EXPECT_NE(apps.out.find("\nEU      acme          web   1.0      kubernetes  "), std::string::npos)
      << apps.out;
  auto instances = Run({"instance", "list", "--org", "acme", "--name", "", "--cloudlet", "", "--cloudlet-org",
                        "", "--region", "EU", "--output", "table", "--api-version", GetParam()});
  EXPECT_EQ(instances.exitCode, 0);
  EXPECT_TRUE(
      instances.out.starts_with("REGION  CLOUDLET      NAME              APP      STATE  POWER  FLAVOR    "))
      << instances.out;
  EXPECT_NE(instances.out.find("\nEU      edge/munich   web-1.0-instance  web:1.0  Ready  -      m4.small  "),
            std::string::npos)
      << instances.out;
  // Three lines: the header and one row for each of the two instances.
  EXPECT_EQ(std::count(instances.out.begin(), instances.out.end(), '\n'), 3);
  // The default text form is unchanged.
  auto text = Run({"app", "list", "--org", "acme", "--region", "EU", "--api-version", GetParam()});
  EXPECT_TRUE(text.out.starts_with("Applications:\n{msg:")) << text.out;
}

// On a terminal (a pseudo-terminal from script(1)): colour unless NO_COLOR, and the free-text
// columns shortened to the width.
TEST_P(StatusCommandTest, OnATerminalColourAndWidth) {
  if (!std::filesystem::exists("/usr/bin/script")) GTEST_SKIP() << "no script(1) to make a terminal";
  applied();
  auto onTerminal = [&](std::map<std::string, std::string> env) {
    // The shell started by script(1) runs this line, so the path is quoted. Standard error is
    // dropped because the terminal would otherwise mix it into the table.
    std::string line = std::string(ULVANE_BINARY) + " status -f '" + deployment_ + "' --base-url " +
                       server_.BaseURL() + " --api-version " + GetParam() + " 2>/dev/null";
    ulvane::testing::ProcessOptions options;
    // `-q` leaves out script's own messages, `-e` passes on the exit status of the command, which
    // is checked below, and /dev/null takes the typescript.
    options.args = {"-q", "-e", "-c", line, "/dev/null"};
    options.env = env_;
    for (const auto& [k, v] : env) options.env[k] = v;
    auto r = ulvane::testing::RunProcess("/usr/bin/script", options);
    EXPECT_EQ(r.exitCode, 1) << "the reads were refused\n" << r.out << r.err;
    return r.out;
  };
  // The platform's message is the widest cell: a refusal's text in the SYNC column.
  platform_.Refuse("ShowAppInst", 400, std::string(200, 'x'));
  // The refusal's 200 characters cannot fit into 90 columns, so the text has to be cut with an
  // ellipsis.
  const std::string coloured = onTerminal({{"COLUMNS", "90"}, {"TERM", "dumb"}});
  EXPECT_NE(coloured.find("\033[31munknown\033[0m"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("…"), std::string::npos) << coloured;
  std::istringstream lines(coloured);
  int rows = 0;
  for (std::string l; std::getline(lines, l);) {
    // A terminal turns "\n" into "\r\n"; the carriage return left by `getline` is not part of the
    // row.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (l.starts_with("EU ")) {
      // Colour sequences take up no columns, so they are removed before measuring. The byte length
      // would not do either: the ellipsis is one column wide but three bytes long in UTF-8.
      const std::string plain = std::regex_replace(l, std::regex("\033\\[[0-9]+m"), "");
      EXPECT_LE(DisplayWidth(plain), 90u) << plain;
      ++rows;
    }
  }
  // Guards the loop above: if no line started with "EU ", the width check would pass without
  // having looked at a row.
  EXPECT_EQ(rows, 2) << coloured;
  // NO_COLOR removes every escape sequence but leaves the shortening in place, since that depends
  // on the width.
  const std::string plain = onTerminal({{"COLUMNS", "90"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(plain.find('\033'), std::string::npos) << plain;
  EXPECT_NE(plain.find("…"), std::string::npos) << plain;
}

using StatusHelpTest = CliProcessTest;

TEST_F(StatusHelpTest, TheCommandIsInTheTreeWithItsOptions) {
  auto root = Ulvane({"--help"});
  EXPECT_EQ(root.exitCode, 0);
  EXPECT_NE(root.out.find("  status  "), std::string::npos) << root.out;
  EXPECT_NE(root.out.find("Show how a deployment stands on the platform"), std::string::npos) << root.out;

  auto help = Ulvane({"status", "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.err, "");
  for (const std::string text :
       {"Usage: ulvane status [OPTIONS]", "-f,--file TEXT", "configuration file path (required)",
        "--output FORMAT=text", "--detailed-exitcode", "in sync exactly when apply would change nothing"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
  // Both ways of asking for help must print the same text, byte for byte.
  EXPECT_EQ(Ulvane({"help", "status"}).out, help.out);
  // Tables are for the lists; status has its own.
  EXPECT_EQ(Ulvane({"status", "-f", "x", "--output", "table"}).exitCode, 1);
}

// Runs each TEST_P above twice, once per API version; the help test is a plain TEST_F and runs
// once.
INSTANTIATE_TEST_SUITE_P(BothVersions, StatusCommandTest, ::testing::Values("v1", "v2"));

}  // namespace
}  // namespace ulvane::cli
