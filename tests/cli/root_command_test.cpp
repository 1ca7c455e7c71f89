// The root command as a process: help, parser errors, required options, settings layering.
#include <gtest/gtest.h>

#include "cli/cli_fixture.hpp"

namespace ulvane::cli {
namespace {

using Args = std::vector<std::string>;

Args with(Args base, const Args& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

class RootCommandTest : public CliProcessTest {};

TEST_F(RootCommandTest, RootHelpShowsLongHelpAndSortedCommands) {
  auto r = Ulvane({});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(
      r.out.starts_with("ulvane is a command line interface for managing Ulvane applications\n"
                        "and their instances. It provides functionality to create, show, list, and delete\n"
                        "applications and application instances.\n"))
      << r.out;
  std::size_t last = 0;
  for (const std::string line : {"  app  ", "  completion  ", "  help  ", "  instance  "}) {
    std::size_t at = r.out.find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << r.out;
    EXPECT_GT(at, last) << line;
    last = at;
  }
  for (const std::string text :
       {"--config FILE", "config file (default is $HOME/.ulvane.yaml)", "base URL for the Ulvane API",
        "username for authentication", "password for authentication", "API version to use (v1 or v2)", "=v2",
        "enable debug logging", "A CLI tool for managing Ulvane applications"}) {
    if (text == "A CLI tool for managing Ulvane applications") {
      EXPECT_EQ(r.out.find(text), std::string::npos) << "the root shows its long help, not the short one";
    } else {
      EXPECT_NE(r.out.find(text), std::string::npos) << text;
    }
  }
}

// Help never reads the settings: no "Using config file:" line although a file is there.
TEST_F(RootCommandTest, HelpPathsExitZeroWithoutReadingSettings) {
  WriteFile(".ulvane.yaml", "base_url: https://example.com\n");
  const Args cases[] = {{},
                        {"-h"},
                        {"--help"},
                        {"app"},
                        {"instance"},
                        {"completion"},
                        {"app", "-h"},
                        {"app", "create", "--help"},
                        {"instance", "list", "-h", "--org", "o"}};
  for (const auto& args : cases) {
    auto r = Ulvane(args);
    std::string what = ::testing::PrintToString(args);
    EXPECT_EQ(r.exitCode, 0) << what;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_NE(r.out.find("Usage: ulvane"), std::string::npos) << what;
    EXPECT_EQ(r.out.find("Using config file:"), std::string::npos) << what;
  }
}

TEST_F(RootCommandTest, GroupsShowTheirTexts) {
  struct Case {
    Args args;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {{"app"},
       {"Create, show, list, and delete Ulvane applications.\n", "Usage: ulvane app", "create",
        "Create a new Ulvane application", "Show details of an Ulvane application",
        "List Ulvane applications", "Delete an Ulvane application"}},
      {{"instance"},
       {"Create, show, list, and delete Ulvane application instances.\n",
        "Create a new Ulvane application instance", "Show details of an Ulvane application instance",
        "List Ulvane application instances", "Delete an Ulvane application instance"}},
      {{"app", "list", "-h"},
       {"List Ulvane applications\n", "Usage: ulvane app list [OPTIONS]", "-o,--org TEXT",
        "organization name (required)", "-n,--name TEXT", "application name", "-v,--version TEXT",
        "application version", "-r,--region TEXT", "region (required)",
        "Global Options:", "--base-url TEXT"}},
      {{"instance", "create", "-h"},
       {"-o,--org TEXT", "-n,--name TEXT", "instance name (required)", "-c,--cloudlet TEXT",
        "cloudlet name (required)", "--cloudlet-org TEXT", "cloudlet organization (required)",
        "-r,--region TEXT", "-i,--app-id TEXT", "application id", "-a,--app TEXT",
        "application name (required)", "-v,--version TEXT", "-f,--flavor TEXT", "flavor name (required)"}},
  };
  for (const auto& c : cases) {
    auto r = Ulvane(c.args);
    ASSERT_EQ(r.exitCode, 0);
    for (const auto& t : c.texts) EXPECT_NE(r.out.find(t), std::string::npos) << t << "\n" << r.out;
  }
  // Only instance create has --app, --flavor and --version among the instance commands.
  auto show = Ulvane({"instance", "show", "-h"});
  for (const std::string t : {"--app TEXT", "--flavor", "--version"})
    EXPECT_EQ(show.out.find(t), std::string::npos) << t;
}

TEST_F(RootCommandTest, HelpCommandPrintsTheNamedCommandsHelp) {
  for (const Args& path : {Args{}, Args{"app"}, Args{"app", "create"}, Args{"instance", "delete"}}) {
    auto viaHelp = Ulvane(with({"help"}, path));
    auto viaFlag = Ulvane(with(path, {"-h"}));
    EXPECT_EQ(viaHelp.exitCode, 0);
    EXPECT_EQ(viaHelp.out, viaFlag.out) << ::testing::PrintToString(path);
    EXPECT_EQ(viaHelp.err, "");
  }
  // help is a command with a body: the settings are read first.
  std::string cfg = WriteFile(".ulvane.yaml", "api_version: v1\n");
  auto r = Ulvane({"help", "app", "--debug"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.out.starts_with("Using config file: " + cfg + "\nCreate, show, list, and delete")) << r.out;
}

// The parser's report on standard error (an "Error: " line, then the command's help), the
// message once more on standard output, status 1. Unexpected arguments are listed in the order
// typed, and a mistyped command or option gets the closest known one between the two.
TEST_F(RootCommandTest, ParserErrors) {
  struct Case {
    Args args;
    Args command;  // whose help follows the error line
    std::string message;
    std::vector<std::string> hints = {};
  };
  const Case cases[] = {
      {{"app", "lsit", "--org", "acme", "--region", "EU"},
       {"app"},
       "The following arguments were not expected: lsit --org acme --region EU",
       {"Did you mean 'list' instead of 'lsit'?"}},
      {{"aply", "-f", "x"},
       {},
       "The following arguments were not expected: aply -f x",
       {"Did you mean 'apply' instead of 'aply'?"}},
      {{"apply", "-f", "x", "--dry-rn"},
       {"apply"},
       "The following argument was not expected: --dry-rn",
       {"Did you mean '--dry-run' instead of '--dry-rn'?"}},
      {{"app", "list", "--orgg", "acme", "--regin=EU"},
       {"app", "list"},
       "The following arguments were not expected: --orgg acme --regin=EU",
       {"Did you mean '--org' instead of '--orgg'?", "Did you mean '--region' instead of '--regin'?"}},
      {{"--debgu", "app"},
       {"app"},
       "The following argument was not expected: --debgu",
       {"Did you mean '--debug' instead of '--debgu'?"}},
      {{"app", "create", "extra1", "extra2"},
       {"app", "create"},
       "The following arguments were not expected: extra1 extra2"},
      {{"bogus"}, {}, "The following argument was not expected: bogus"},
      {{"--bogus"}, {}, "The following argument was not expected: --bogus"},
      {{"app", "create", "--bogus"}, {"app", "create"}, "The following argument was not expected: --bogus"},
      {{"app", "create", "extra"}, {"app", "create"}, "The following argument was not expected: extra"},
      {{"instance", "bogus"}, {"instance"}, "The following argument was not expected: bogus"},
      {{"app", "show", "--org"}, {"app", "show"}, "--org: 1 required TEXT missing"},
      {{"--debug=maybe"}, {}, "Could not convert: --debug = maybe"},
      {{"help", "nosuch"}, {"help"}, "unknown help topic \"nosuch\""},
      {{"help", "app", "crate"},
       {"help"},
       "unknown help topic \"crate\"",
       {"Did you mean 'create' instead of 'crate'?"}},
  };
  for (const auto& c : cases) {
    auto r = Ulvane(c.args);
    std::string what = ::testing::PrintToString(c.args);
    std::string help = Ulvane(with(c.command, {"-h"})).out;
    EXPECT_EQ(r.exitCode, 1) << what;
    EXPECT_EQ(r.out, c.message + "\n") << what;
    std::string hints;
    for (const std::string& h : c.hints) hints += h + "\n";
    EXPECT_EQ(r.err, "Error: " + c.message + "\n" + hints + help) << what;
  }
}

// Required options are checked after the settings file is read, so its line comes first.
TEST_F(RootCommandTest, RequiredOptionsAfterSettings) {
  std::string cfg = WriteFile(".ulvane.yaml", "base_url: https://example.com\n");
  const Args inst = {"--org", "o", "--name", "i", "--cloudlet", "c", "--cloudlet-org", "co", "--region", "r"};
  struct Case {
    Args args;
    std::string missing;
  };
  const Case cases[] = {
      {{"app", "create"}, "--org"},
      {{"app", "create", "--org", "o", "--region", "r"}, "--name"},
      {{"app", "show", "-o", "o", "-n", "n"}, "--region"},
      {{"app", "delete", "-o", "o", "-r", "r"}, "--name"},
      {{"app", "list", "-r", "r"}, "--org"},
      {{"instance", "list", "--org", "o", "--cloudlet", "c", "--cloudlet-org", "co", "--region", "r",
        "--app-id", "a"},
       "--name"},
      {{"instance", "show", "--org", "o", "--name", "i", "--cloudlet", "c", "--region", "r"},
       "--cloudlet-org"},
      {with({"instance", "create"}, inst), "--app"},
      {with(with({"instance", "create"}, inst), {"-a", "web"}), "--flavor"},
  };
  for (const auto& c : cases) {
    auto r = Ulvane(c.args);
    std::string what = ::testing::PrintToString(c.args);
    std::string message = c.missing + " is required";
    EXPECT_EQ(r.exitCode, 1) << what;
    EXPECT_EQ(r.out, "Using config file: " + cfg + "\n" + message + "\n") << what;
    EXPECT_EQ(r.err, "Error: " + message + "\n" + Ulvane({c.args[0], c.args[1], "-h"}).out) << what;
  }
}

// The base URL is echoed by the URL check, so it shows which layer won.
TEST_F(RootCommandTest, BaseURLLayering) {
  struct Case {
    const char* what;
    std::optional<std::string> option, env, file;
    std::string want;
  };
  const Case cases[] = {
      {"nothing set", {}, {}, {}, ""},
      {"file", {}, {}, "https://file.example/f", "https://file.example/f"},
      {"environment over file",
       {},
       "https://env.example/e",
       "https://file.example/f",
       "https://env.example/e"},
      {"empty environment is unset", {}, "", "https://file.example/f", "https://file.example/f"},
      {"option over environment", "https://opt.example/o", "https://env.example/e", "https://file.example/f",
       "https://opt.example/o"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(home_ / ".ulvane.yaml");
    if (c.file) WriteFile(".ulvane.yaml", "base_url: " + *c.file + "\n");
    std::map<std::string, std::string> env;
    if (c.env) env["ULVANE_BASE_URL"] = *c.env;
    Args args = {"app", "list", "--org", "o", "--region", "r"};
    if (c.option) args = with(args, {"--base-url", *c.option});
    auto r = Ulvane(args, env);
    std::string announced = c.file ? "Using config file: " + (home_ / ".ulvane.yaml").string() + "\n" : "";
    std::string problem = c.want.empty()
                              ? "schema should be set (add https://)"
                              : "should not contain any path '" + c.want.substr(c.want.rfind('/')) + "'";
    EXPECT_EQ(r.exitCode, 1) << c.what;
    EXPECT_EQ(r.out, announced + "Error parsing baseURL: '" + c.want + "' with error: " + problem + "\n")
        << c.what;
    EXPECT_EQ(r.err, "") << c.what;
  }
}

TEST_F(RootCommandTest, SettingsFileChoice) {
  std::string home = WriteFile(".ulvane.yaml", "base_url: https://home.example/h\n");
  std::string other = WriteFile("other.yaml", "base_url: https://other.example/o\n");
  std::string broken = WriteFile("broken.yaml", "base_url: [https://broken.example/b\n");
  const Args cmd = {"app", "list", "-o", "o", "-r", "r"};
  const std::string missing = (home_ / "missing.yaml").string();
  struct Case {
    Args extra;
    std::string want;  // standard output
    std::string err;
  };
  const Case cases[] = {
      {{},
       "Using config file: " + home +
           "\nError parsing baseURL: 'https://home.example/h' with error: "
           "should not contain any path '/h'\n",
       ""},
      {{"--config", other},
       "Using config file: " + other +
           "\nError parsing baseURL: 'https://other.example/o' "
           "with error: should not contain any path '/o'\n",
       ""},
      // A named file that is missing or malformed is skipped, with its reason on standard error,
      // and the home file is not used instead.
      {{"--config", missing},
       "Error parsing baseURL: '' with error: schema should be set (add https://)\n",
       "Warning: settings file " + missing + " is ignored: cannot open " + missing +
           ": No such file or directory\n"},
      {{"--config", broken},
       "Error parsing baseURL: '' with error: schema should be set (add https://)\n",
       "Warning: settings file " + broken +
           " is ignored: yaml-cpp: error at line 2, column 1: end of sequence flow not found\n"},
  };
  for (const auto& c : cases) {
    auto r = Ulvane(with(cmd, c.extra));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, c.want) << ::testing::PrintToString(c.extra);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(RootCommandTest, PasswordInBaseURLIsMasked) {
  auto r = Ulvane({"app", "list", "-o", "o", "-r", "r", "--base-url", "https://ops:S3cr3t@example.com"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            "Error parsing baseURL: 'https://ops:xxxxx@example.com' with error: user and or password should "
            "not be set\n");
  auto bad = Ulvane({"app", "list", "-o", "o", "-r", "r", "--base-url", "https://ops:S3cr3t@exa mple.com"});
  EXPECT_EQ(
      bad.out,
      "Error parsing baseURL: 'https://ops:xxxxx@exa mple.com' with error: decoding error 'Bad hostname'\n");
}

}  // namespace
}  // namespace ulvane::cli
