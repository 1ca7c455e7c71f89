// The completion scripts, driven in a real bash.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cli/cli_fixture.hpp"
#include "cli/commands/completion.hpp"

namespace ulvane::cli {
namespace {

using Words = std::vector<std::string>;

std::string shellWord(const std::string& w) {
  std::string out = "'";
  for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class CompletionTest : public CliProcessTest {
 protected:
  // Sources `script` in bash and runs `function` with COMP_WORDS = words (the last one is the
  // word being completed), from `dir`; returns COMPREPLY, sorted.
  std::vector<std::string> complete(const std::string& script, const std::string& function,
                                    const Words& words) {
    std::string path = WriteFile("completion.bash", script);
    std::string words_;
    for (const auto& w : words) words_ += " " + shellWord(w);
    std::string program = "source " + shellWord(path) + "; cd " + shellWord(home_.string()) +
                          "; COMP_WORDS=(" + words_ + "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                          "; COMP_LINE=\"${COMP_WORDS[*]}\"; " + function +
                          "; printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort";
    ulvane::testing::ProcessOptions options;
    options.args = {"--norc", "--noprofile", "-c", program};
    options.env = env_;
    auto r = ulvane::testing::RunProcess("/bin/bash", options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }
};

TEST_F(CompletionTest, BashCompletesTheCommandTree) {
  auto script = Ulvane({"completion", "bash"});
  ASSERT_EQ(script.exitCode, 0);
  ASSERT_EQ(script.err, "");
  // The settings are still read, but their note must not end up inside the script.
  std::string cfg = WriteFile(".ulvane.yaml", "");
  auto withSettings = Ulvane({"completion", "bash"});
  EXPECT_EQ(withSettings.out, script.out);
  EXPECT_EQ(withSettings.err, "Using config file: " + cfg + "\n");
  using V = std::vector<std::string>;
  struct Case {
    Words words;
    V want;
  };
  const Case cases[] = {
      {{"ulvane", "ap"}, V{"app", "apply"}},
      {{"ulvane", ""},
       V{"app", "apply", "completion", "config", "delete", "help", "init", "instance", "rollout", "status",
         "version"}},
      {{"ulvane", "st"}, V{"status"}},
      {{"ulvane", "status", "--"},
       V{"--api-version", "--base-url", "--config", "--debug", "--detailed-exitcode", "--diff", "--file",
         "--help", "--output", "--password", "--password-stdin", "--plan", "--profile", "--timeout",
         "--username", "--wait", "--watch"}},
      {{"ulvane", "status", "-f", "x", "--ou"}, V{"--output"}},
      {{"ulvane", "help", "s"}, V{"status"}},
      {{"ulvane", "delete", "--d"}, V{"--debug", "--detailed-exitcode", "--dry-run"}},
      {{"ulvane", "apply", "--de"}, V{"--debug", "--detailed-exitcode"}},
      {{"ulvane", "apply", "-f", "x", "--ou"}, V{"--output"}},
      {{"ulvane", "delete", "--output", "json", "--au"}, V{"--auto-approve"}},
      {{"ulvane", "app", "c"}, V{"create"}},
      {{"ulvane", "instance", "create", "--cl"}, V{"--cloudlet", "--cloudlet-org"}},
      {{"ulvane", "instance", "show", "--a"}, V{"--api-version", "--app-id"}},
      {{"ulvane", "app", "list", "-"},
       V{"--api-version", "--base-url", "--config", "--debug", "--help", "--name", "--org", "--output",
         "--password", "--password-stdin", "--profile", "--region", "--username", "--version", "-h", "-n",
         "-o", "-r", "-v"}},
      // --output is offered exactly where it is accepted, and its value is skipped like any other.
      {{"ulvane", "instance", "list", "--ou"}, V{"--output"}},
      {{"ulvane", "app", "create", "--ou"}, V{}},
      {{"ulvane", "instance", "delete", "--ou"}, V{}},
      {{"ulvane", "app", "show", "--output", "json", "--ou"}, V{"--output"}},
      {{"ulvane", "config", ""}, V{"profiles", "view"}},
      {{"ulvane", "rollout", ""}, V{"abort"}},
      {{"ulvane", "rollout", "abort", "--b"}, V{"--base-url", "--batch"}},
      {{"ulvane", "rollout", "abort", "-f", ".ulv"}, V{".ulvane.yaml"}},
      {{"ulvane", "config", "view", "--o"}, V{"--output"}},
      {{"ulvane", "version", "--o"}, V{"--output"}},
      {{"ulvane", "help", "v"}, V{"version"}},
      // Option values are skipped, in both spellings.
      {{"ulvane", "--base-url", "https://x", "app", "s"}, V{"show"}},
      {{"ulvane", "app", "--org", "=", "acme", "d"}, V{"delete"}},
      {{"ulvane", "--debug", "app", "c"}, V{"create"}},
      {{"ulvane", "app", "create", "--org", ""}, V{}},
      {{"ulvane", "--config", ".ulv"}, V{".ulvane.yaml"}},
      {{"ulvane", "completion", ""}, V{"bash", "fish", "zsh"}},
      {{"ulvane", "help", "i"}, V{"init", "instance"}},
      {{"ulvane", "app", "create", "x"}, V{}},
      // Values: file names after file options, the accepted values of options that list them.
      {{"ulvane", "apply", "-f", ".ulv"}, V{".ulvane.yaml"}},
      {{"ulvane", "delete", "--file", "=", ".ulv"}, V{".ulvane.yaml"}},
      {{"ulvane", "app", "list", "--output", ""}, V{"json", "table", "text"}},
      {{"ulvane", "app", "show", "--output", ""}, V{"json", "text"}},
      {{"ulvane", "status", "--output", ""}, V{"json", "text"}},
      {{"ulvane", "version", "--output", "j"}, V{"json"}},
      {{"ulvane", "--api-version", ""}, V{"v1", "v2"}},
      {{"ulvane", "apply", "--progress", ""}, V{"auto", "none", "plain"}},
      {{"ulvane", "delete", "-f", "x", "--progress", "p"}, V{"plain"}},
      {{"ulvane", "instance", "list", "--api-version", "=", "v"}, V{"v1", "v2"}},
      // --version of the root is not offered after a command that lacks one.
      {{"ulvane", "--vers"}, V{"--version"}},
      {{"ulvane", "apply", "--vers"}, V{}},
      {{"ulvane", "app", "show", "--vers"}, V{"--version"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(complete(script.out, "_ulvane_completion", c.words), c.want)
        << ::testing::PrintToString(c.words);
  }
}

// The profiles are the settings file's, asked of ulvane itself when the word is completed; no
// profiles, no settings file or an unknown profile in force offer nothing and say nothing.
TEST_F(CompletionTest, ProfileNamesComeFromTheSettingsFile) {
  auto script = Ulvane({"completion", "bash"});
  ASSERT_EQ(script.exitCode, 0);
  env_["PATH"] = std::filesystem::path(ULVANE_BINARY).parent_path().string() + ":/usr/bin:/bin";
  const Words words = {"ulvane", "--profile", "st"};
  EXPECT_EQ(complete(script.out, "_ulvane_completion", words), std::vector<std::string>{});
  WriteFile(".ulvane.yaml", "base_url: https://top\n");
  EXPECT_EQ(complete(script.out, "_ulvane_completion", words), std::vector<std::string>{});
  WriteFile(".ulvane.yaml",
            "profiles:\n  staging: {base_url: https://s}\n  stage-eu: {base_url: https://e}\n  prod: {}\n");
  EXPECT_EQ(complete(script.out, "_ulvane_completion", words),
            (std::vector<std::string>{"stage-eu", "staging"}));
  EXPECT_EQ(complete(script.out, "_ulvane_completion", {"ulvane", "app", "list", "--profile", "="}),
            (std::vector<std::string>{"prod", "stage-eu", "staging"}));
  env_["ULVANE_PROFILE"] = "nope";
  EXPECT_EQ(complete(script.out, "_ulvane_completion", words),
            (std::vector<std::string>{"stage-eu", "staging"}));
}

// The script is generated from whatever tree it is given, so new commands and options complete
// without anyone touching the generator.
TEST_F(CompletionTest, FollowsAnyTree) {
  CLI::App root{"tool", "tool"};
  std::string value;
  bool flag = false;
  root.add_option("--global", value, "a global option");
  CLI::App* group = root.add_subcommand("group", "a group");
  group->fallthrough();
  CLI::App* leaf = group->add_subcommand("leaf", "a leaf");
  leaf->fallthrough();
  leaf->add_option("-x,--extra", value, "takes a value");
  leaf->add_flag("--switch", flag)->description("a switch");

  const std::string script = BashCompletion(root);
  using V = std::vector<std::string>;
  EXPECT_EQ(complete(script, "_tool_completion", {"tool", "g"}), V{"group"});
  EXPECT_EQ(complete(script, "_tool_completion", {"tool", "group", "l"}), (V{"leaf"}));
  EXPECT_EQ(complete(script, "_tool_completion", {"tool", "group", "leaf", "-"}),
            (V{"--extra", "--global", "--help", "--switch", "-h", "-x"}));
  EXPECT_EQ(complete(script, "_tool_completion", {"tool", "group", "leaf", "-x", "v", "--sw"}),
            (V{"--switch"}));
  EXPECT_EQ(complete(script, "_tool_completion", {"tool", "group", "leaf", "--switch", "--gl"}),
            (V{"--global"}));
}

TEST_F(CompletionTest, ZshAndFishScriptsParse) {
  struct Shell {
    std::string name, binary;
    Words check;
  };
  const Shell shells[] = {{"zsh", "/usr/bin/zsh", {"-n"}}, {"fish", "/usr/bin/fish", {"-n"}}};
  bool checked = false;
  for (const auto& shell : shells) {
    auto script = Ulvane({"completion", shell.name});
    ASSERT_EQ(script.exitCode, 0) << shell.name;
    EXPECT_NE(script.out.find("--cloudlet-org"), std::string::npos) << shell.name;
    if (!std::filesystem::exists(shell.binary)) continue;
    ulvane::testing::ProcessOptions options;
    options.args = shell.check;
    options.args.push_back(WriteFile("completion." + shell.name, script.out));
    options.env = env_;
    auto r = ulvane::testing::RunProcess(shell.binary, options);
    EXPECT_EQ(r.exitCode, 0) << shell.name << ": " << r.err;
    checked = true;
  }
  if (!checked) GTEST_SKIP() << "neither zsh nor fish is installed; only the bash script was run";
}

// fish, driven through its own `complete -C`: values with choices offer the choices alone, file
// options offer file names.
TEST_F(CompletionTest, FishOffersChoicesAndFiles) {
  if (!std::filesystem::exists("/usr/bin/fish")) GTEST_SKIP() << "fish is not installed";
  auto script = Ulvane({"completion", "fish"});
  ASSERT_EQ(script.exitCode, 0);
  const std::string path = WriteFile("completion.fish", script.out);
  WriteFile("deployment.yaml", "");
  struct Case {
    std::string line;
    std::vector<std::string> want;  // the offered words, sorted
  };
  const Case cases[] = {
      {"ulvane app list --output ", {"json", "table", "text"}},
      {"ulvane instance show --output ", {"json", "text"}},
      {"ulvane --api-version ", {"v1", "v2"}},
      {"ulvane apply -f depl", {"deployment.yaml"}},
      {"ulvane ap", {"app", "apply"}},
      {"ulvane apply --vers", {}},
  };
  for (const auto& c : cases) {
    ulvane::testing::ProcessOptions options;
    options.args = {"--no-config", "-c",
                    "source " + shellWord(path) + "; cd " + shellWord(home_.string()) + "; complete -C " +
                        shellWord(c.line) + " | string replace -r '\\t.*' '' | sort"};
    options.env = env_;
    auto r = ulvane::testing::RunProcess("/usr/bin/fish", options);
    EXPECT_EQ(r.exitCode, 0) << c.line << ": " << r.err;
    std::vector<std::string> got;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    EXPECT_EQ(got, c.want) << c.line;
  }
}

}  // namespace
}  // namespace ulvane::cli
