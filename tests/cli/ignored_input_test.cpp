// Input the run goes on without is named on standard error, through the real command tree:
// unknown keys of the deployment file, and API versions that are read as v2.
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/declarative_fixture.hpp"

namespace ulvane::cli {
namespace {

using Args = std::vector<std::string>;

class IgnoredInputTest : public DeclarativeCommandTest {};

// The warnings come after the loading line, in document order, with the place and the key meant;
// the run is the one it always was (even a failing one, which a typo often explains).
TEST_F(IgnoredInputTest, UnknownKeysOfTheDeploymentFile) {
  const std::string base = Document();
  const int next = static_cast<int>(std::ranges::count(base, '\n')) + 1;
  struct Case {
    std::string document;
    std::vector<std::string> warnings;  // after "Warning: FILE:"
    int exitCode;
  };
  const Case cases[] = {
      {base + "  deploymentStratgy: rolling\n",
       {fmt::format(
           "{}:3: unknown key 'spec.deploymentStratgy' is ignored; did you mean 'deploymentStrategy'?",
           next)},
       0},
      {"kind: ulvane-deployment\nnotes: first try\n" + base.substr(base.find("metadata:")) +
           "  deploymentStrateg: recreate\n",
       {"2:1: unknown key 'notes' is ignored",
        fmt::format(
            "{}:3: unknown key 'spec.deploymentStrateg' is ignored; did you mean 'deploymentStrategy'?",
            next + 1)},
       0},
      {Document("    - {region: EU, cloudletOrg: edge3, cloudletName: hh, flavourName: m4.small}\n"),
       {"12:58: unknown key 'spec.infraTemplate[2].flavourName' is ignored; did you mean 'flavorName'?"},
       1},
      {"kind: ulvane-deployment\nmetadata:\n  name: web\n  appVersion: \"1.0\"\n  orgnization: acme\n" +
           base.substr(base.find("spec:")),
       {"5:3: unknown key 'metadata.orgnization' is ignored; did you mean 'organization'?"},
       1},
      {base, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    WriteFile("deploy.yaml", c.document);
    auto r = Run({"apply", "-f", deployment_, "--dry-run"});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_TRUE(r.out.starts_with("📄 Loading configuration from: " + deployment_ + "\n")) << r.out;
    std::string want;
    for (const std::string& w : c.warnings) want += "Warning: " + deployment_ + ":" + w + "\n";
    EXPECT_TRUE(r.err.starts_with(want)) << r.err;
    // A plan to show names its strategy; a failure ends with its error.
    EXPECT_EQ(std::ranges::count(r.err, '\n'), std::ranges::count(want, '\n') + 1) << r.err;
  }
  // delete reads the same file the same way.
  WriteFile("deploy.yaml", base + "  deploymentStratgy: rolling\n");
  auto del = Run({"delete", "-f", deployment_, "--dry-run"});
  EXPECT_EQ(del.exitCode, 0);
  EXPECT_TRUE(del.err.starts_with("Warning: " + deployment_ + ":")) << del.err;
}

// --strict turns the warnings into a refusal, before the platform is asked anything.
TEST_F(IgnoredInputTest, StrictRefusesUnknownKeys) {
  const std::string clean = Document();
  for (const std::string command : {"apply", "delete"}) {
    SCOPED_TRACE(command);
    WriteFile("deploy.yaml", clean + "  deploymentStratgy: rolling\n  note: x\n");
    server_.ClearRequests();
    auto r = Run({command, "-f", deployment_, "--dry-run", "--strict"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(
        r.err.ends_with("Error: the deployment file has keys that nothing reads (--strict): "
                        "spec.deploymentStratgy, spec.note\n"))
        << r.err;
    EXPECT_EQ(server_.Requests().size(), 0u);

    WriteFile("deploy.yaml", clean);
    auto ok = Run({command, "-f", deployment_, "--dry-run", "--strict"});
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_EQ(ok.err,
              command == "apply" ? "Strategy: recreate (the default: deploymentStrategy not set)\n" : "");
  }
}

// A key in another letter case than a known one fails every command that reads the file, with
// its line and the key meant, before the platform is asked anything; other unknown keys do not.
TEST_F(IgnoredInputTest, AKnownKeyInAnotherLetterCaseIsAnError) {
  const std::string base = Document();
  const int next = static_cast<int>(std::ranges::count(base, '\n')) + 1;
  WriteFile("deploy.yaml", base + "  deploymentstrategy: blue-green\n");
  for (const std::string command : {"apply", "delete", "status"}) {
    SCOPED_TRACE(command);
    server_.ClearRequests();
    Args args{command, "-f", deployment_};
    if (command != "status") args.push_back("--dry-run");
    auto r = Run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.ends_with(fmt::format(
        "Error: failed to parse configuration: failed to parse configuration file {}: YAML parsing failed: "
        "yaml: line {}, column 3: unknown key 'spec.deploymentstrategy' (keys are case-sensitive); did you "
        "mean 'deploymentStrategy'?\n",
        deployment_, next)))
        << r.err;
    EXPECT_EQ(r.err.find("Warning: "), std::string::npos) << r.err;
    EXPECT_EQ(server_.Requests().size(), 0u);
  }
}

// Before the prompt (and in a dry run's plan) standard error names the strategy that will run and
// where it came from; standard output stays as it was.
TEST_F(IgnoredInputTest, TheStrategyIsNamedBeforeThePrompt) {
  struct Case {
    std::string extra;
    std::string line;
  };
  const Case cases[] = {
      {"", "Strategy: recreate (the default: deploymentStrategy not set)\n"},
      {"  deploymentStrategy: ' Blue-Green'\n", "Strategy: blue-green (deploymentStrategy)\n"},
      {"  deploymentStrategy: rolling\n", "Strategy: rolling (deploymentStrategy)\n"},
      {"  deploymentStrategy: recreate\n", "Strategy: recreate (deploymentStrategy)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    platform_.Clear();
    WriteFile("deploy.yaml", Document() + c.extra);
    auto dry = Run({"apply", "-f", deployment_, "--dry-run"});
    EXPECT_EQ(dry.exitCode, 0) << dry.err;
    EXPECT_EQ(dry.err, c.line);
    auto cancelled = Run({"apply", "-f", deployment_}, "no\n");
    EXPECT_EQ(cancelled.exitCode, 0) << cancelled.err;
    EXPECT_EQ(cancelled.err, c.line);
    EXPECT_EQ(cancelled.out.find("Strategy: "), std::string::npos) << cancelled.out;
  }
  // Nothing to do: nothing to name.
  platform_.Clear();
  WriteFile("deploy.yaml", Document());
  ASSERT_EQ(Run({"apply", "-f", deployment_, "--auto-approve"}).exitCode, 0);
  auto again = Run({"apply", "-f", deployment_});
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(again.err.find("Strategy: "), std::string::npos) << again.err;
}

// Only v1 and v2, in any letter case, are versions; anything else runs as v2, as it always did,
// and says so once, naming where the value came from.
TEST_F(IgnoredInputTest, UnsupportedAPIVersionsRunAsV2) {
  struct Case {
    Args args;
    std::map<std::string, std::string> env;
    std::string warning;
  };
  const std::string cfg = WriteFile("settings.yaml", "api_version: 2\n");
  const Case cases[] = {
      {{"--api-version", "v3"},
       {},
       "Warning: API version 'v3' from --api-version is not supported (v1 or v2): using v2\n"},
      {{},
       {{"ULVANE_API_VERSION", " v1"}},
       "Warning: API version ' v1' from the environment variable ULVANE_API_VERSION is not supported (v1 or "
       "v2): "
       "using v2\n"},
      {{"--config", cfg},
       {},
       "Warning: API version '2' from the settings file " + cfg + " is not supported (v1 or v2): using v2\n"},
      {{"--api-version", "V1"}, {}, ""},
      {{"--api-version", "V2"}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    platform_.Clear();
    Args apply = {"apply", "-f", deployment_, "--dry-run"};
    apply.insert(apply.end(), c.args.begin(), c.args.end());
    auto r = Run(apply, "", c.env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, c.warning + "Strategy: recreate (the default: deploymentStrategy not set)\n");
    EXPECT_EQ(platform_.Calls("ShowApp"), 2u) << "the app's query and the search for its other versions";

    Args list = {"app", "list", "--org", "acme", "--region", "EU"};
    list.insert(list.end(), c.args.begin(), c.args.end());
    auto l = Run(list, "", c.env);
    EXPECT_EQ(l.exitCode, 0) << l.err;
    EXPECT_EQ(l.err, c.warning);
  }
}

}  // namespace
}  // namespace ulvane::cli
