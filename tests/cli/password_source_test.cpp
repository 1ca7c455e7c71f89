// Where the password comes from: the order of the sources, the one-key rule of a settings
// place, and the reading of a password file, standard input and a password command.
#include "cli/setup/password_source.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/format.hpp"
#include "cli/setup/settings_file.hpp"

namespace ulvane::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Env = std::map<std::string, std::string>;

// Checks how a password source is chosen and how each kind of source is read. The fixture gives
// every test its own temporary directory to act as HOME. choose() writes the settings file there,
// binds the options, loads the configuration and then calls ChoosePassword, so a case is just a
// file, an environment and flags. For a file or a command the choice carries the path or the
// command line, not the password; the reading functions are tested directly, further down.
class PasswordSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ulvane-password-XXXXXX").string();
    // mkdtemp writes the generated name over the X's in the buffer it is given, so tmpl must be a
    // writable string and home_ can only be taken from it after the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
  }
  // Runs even when a fatal assertion ended the test early, so no password file is left in the
  // temporary directory.
  void TearDown() override { fs::remove_all(home_); }

  std::string write(const std::string& name, const std::string& text, fs::perms mode = fs::perms(0600)) {
    const fs::path p = home_ / name;
    // The stream is a temporary and closes at the end of this statement, so the text is on disk
    // before the mode is set. Setting the mode explicitly makes it independent of the umask, which
    // the warning test needs.
    std::ofstream(p) << text;
    fs::permissions(p, mode);
    return p.string();
  }

  // The choice of a store as the root builds it: --password when `option` is set, `env`, and
  // `file` as the settings file in HOME.
  Result<PasswordChoice> choose(const std::string& file, Env env, const std::string& option = "",
                                bool stdinFlag = false) {
    // Each call with text replaces the file of the call before, which lets one test go through
    // many cases in one directory.
    if (!file.empty()) write(".ulvane.yaml", file);
    // Set after the caller's variables, so a case cannot point HOME elsewhere. The lookup then
    // captures its own copy of env and stays valid after this function returns.
    env["HOME"] = home_.string();
    EnvLookup lookup = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      // A variable set to the empty string comes back as an optional holding "", not as nullopt;
      // that it counts as unset is left to the code under test.
      return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    // A new object per call, so bindings and loaded values of one case cannot reach the next.
    settings_ = std::make_unique<Settings>(lookup);
    for (const char* key : {"base_url", "username", "password", "api_version", "profile"}) {
      const bool given = std::string(key) == "password" && !option.empty();
      // Both lambdas capture by value: settings_ lives on after the loop variable and the
      // parameters are gone. Of the keys bound here only password can ever report itself as given.
      settings_->BindOption(key, OptionBinding{[given] { return given; },
                                               [given, option] { return given ? option : std::string(); }});
    }
    std::ostringstream out, err;
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(InitConfig(*settings_, "", out, err, lookup));
    return ChoosePassword(*settings_, stdinFlag);
  }

  fs::path home_;
  std::unique_ptr<Settings> settings_;
};

TEST_F(PasswordSourceTest, TheSourcesInTheirOrder) {
  // The top level holds a command, prod a file and dev a plain value, so the expected kind alone
  // shows which place was used.
  const std::string all =
      "password_command: top-cmd\n"
      "profile: prod\n"
      "profiles:\n  prod: {password_file: /prod/pw}\n  dev: {password: dev-pw}\n";
  // `text` is the password, path or command line, depending on `kind`, and is empty for standard
  // input and for no source. `name` is the option, variable or key it came from.
  struct Case {
    std::string what;
    std::string file;
    Env env;
    std::string option;
    bool stdinFlag;
    PasswordKind kind;
    std::string text, name;
  };
  // The first five cases share one file and drop the strongest source each time, so each shows
  // what comes next. The "bare" case appends an indented line, which lands under profiles because
  // that mapping ends the text.
  const Case cases[] = {
      {"the option first",
       all,
       {{"ULVANE_PASSWORD", "env-pw"}},
       "opt-pw",
       true,
       PasswordKind::Value,
       "opt-pw",
       "--password"},
      {"then standard input",
       all,
       {{"ULVANE_PASSWORD", "env-pw"}},
       "",
       true,
       PasswordKind::Stdin,
       "",
       "--password-stdin"},
      {"then ULVANE_PASSWORD",
       all,
       {{"ULVANE_PASSWORD", "env-pw"}, {"ULVANE_PASSWORD_FILE", "/env/pw"}},
       "",
       false,
       PasswordKind::Value,
       "env-pw",
       "ULVANE_PASSWORD"},
      {"then ULVANE_PASSWORD_FILE",
       all,
       {{"ULVANE_PASSWORD_FILE", "/env/pw"}},
       "",
       false,
       PasswordKind::File,
       "/env/pw",
       "ULVANE_PASSWORD_FILE"},
      {"then the profile in force", all, {}, "", false, PasswordKind::File, "/prod/pw", "password_file"},
      {"another profile",
       all,
       {{"ULVANE_PROFILE", "dev"}},
       "",
       false,
       PasswordKind::Value,
       "dev-pw",
       "password"},
      {"a profile without any of the keys: the top level",
       all + "  bare: {username: u}\n",
       {{"ULVANE_PROFILE", "bare"}},
       "",
       false,
       PasswordKind::Command,
       "top-cmd",
       "password_command"},
      {"nothing at all", "username: u\n", {}, "", false, PasswordKind::None, "", ""},
      {"an empty variable counts as unset",
       "password_file: /top/pw\n",
       {{"ULVANE_PASSWORD", ""}},
       "",
       false,
       PasswordKind::File,
       "/top/pw",
       "password_file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto choice = choose(c.file, c.env, c.option, c.stdinFlag);
    ASSERT_TRUE(choice) << choice.error().Message();
    EXPECT_EQ(choice->kind, c.kind);
    EXPECT_EQ(choice->text, c.text);
    EXPECT_EQ(choice->name, c.name);
  }
}

TEST_F(PasswordSourceTest, OnePlaceSetsAtMostOneOfTheThreeKeys) {
  // The option would win the choice, yet the conflict in the file still makes it fail. The message
  // lists just the keys that are set, so password_file is missing from the brackets.
  auto top = choose("password: a\npassword_command: b\n", {}, "given");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().Message(),
            "the settings file " + (home_ / ".ulvane.yaml").string() +
                " sets more than one of password, password_file and password_command (password, "
                "password_command); keep one");
  auto profile = choose("profile: p\nprofiles:\n  p: {password_file: f, password_command: c}\n", {});
  ASSERT_FALSE(profile);
  EXPECT_THAT(profile.error().Message(), HasSubstr("profile 'p' of the settings file "));
  // One in each place is fine: the profile's is used.
  auto both = choose("password: top\nprofile: p\nprofiles:\n  p: {password_command: c}\n", {});
  ASSERT_TRUE(both) << both.error().Message();
  EXPECT_EQ(both->kind, PasswordKind::Command);
}

TEST(SplitCommandLineTest, WordsAsAShellSplitsThem) {
  // In the third case the backslash keeps a blank inside the word, adjoining quoted parts join
  // into one word, and $HOME stays as written. In the last, '' gives an empty word instead of
  // vanishing.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"pass show ops/platform", {"pass", "show", "ops/platform"}},
      {"  get  'two words'  \"and \\\"more\\\"\" ", {"get", "two words", "and \"more\""}},
      {"a\\ b 'it''s' \"$HOME\" x\"y\"z", {"a b", "its", "$HOME", "xyz"}},
      {"'' end", {"", "end"}},
  };
  for (const auto& [line, words] : cases) {
    auto split = SplitCommandLine(line);
    ASSERT_TRUE(split) << line;
    EXPECT_EQ(*split, words) << line;
  }
  EXPECT_EQ(SplitCommandLine("say 'unclosed").error().Message(), "unterminated quote");
  // Blanks alone are an error, not an empty list of words.
  EXPECT_EQ(SplitCommandLine("  ").error().Message(), "no command");
}

TEST(RunPasswordCommandTest, TheFirstLineOfTheOutputOrAnErrorWithoutTheOutput) {
  // The doubled backslash leaves \n for printf itself to turn into a line break, so the command
  // prints two lines and the second is dropped.
  auto ok = RunPasswordCommand("printf 's3cr3t\\nsecond line\\n'");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "s3cr3t");
  // The command's quoting reaches it as one word; no shell expands anything.
  auto quoted = RunPasswordCommand("printf '%s' 'a b $HOME'");
  ASSERT_TRUE(quoted) << quoted.error().Message();
  // This output has no line break at its end and is still accepted as a first line.
  EXPECT_EQ(*quoted, "a b $HOME");

  struct Failure {
    std::string command, message;
  };
  // Messages quote the command as configured but not what it printed. Exit status 0 is not enough
  // when the first line is empty. A command killed by a signal reports 128 plus the signal number:
  // 128 + 9 = 137.
  const Failure failures[] = {
      {"sh -c 'echo leaked-output; exit 3'",
       "password_command \"sh -c 'echo leaked-output; exit 3'\" failed "
       "with exit status 3"},
      {"true", "password_command \"true\" printed no password (exit status 0)"},
      {"printf '\\n'", "password_command \"printf '\\n'\" printed no password (exit status 0)"},
      {"sh -c 'kill -9 $$'", "password_command \"sh -c 'kill -9 $$'\" failed with exit status 137"},
      {"/nonexistent/password-tool",
       "password_command \"/nonexistent/password-tool\" cannot be run: No such "
       "file or directory"},
      {"get 'open", "password_command \"get 'open\" cannot be run: unterminated quote"},
  };
  for (const Failure& f : failures) {
    auto r = RunPasswordCommand(f.command);
    ASSERT_FALSE(r) << f.command;
    EXPECT_EQ(r.error().Message(), f.message);
  }
}

TEST(RunPasswordCommandTest, OneThatHangsIsStoppedAtTheLimit) {
  const auto started = std::chrono::steady_clock::now();
  // It keeps its output open and never ends: only the limit ends the wait.
  auto r = RunPasswordCommand("sh -c 'echo partial; exec sleep 30'", 200ms);
  ASSERT_FALSE(r);
  // The "partial" already printed is neither returned as the password nor shown apart from the
  // quoted command.
  EXPECT_EQ(r.error().Message(),
            "password_command \"sh -c 'echo partial; exec sleep 30'\" did not finish within 200ms");
  // Generous for a slow machine, yet well below the 30 seconds of the sleep, so waiting for the
  // command to end by itself would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(FormatDuration(kPasswordCommandLimit), "30s");
}

TEST_F(PasswordSourceTest, AFileGivesItsFirstLineAndIsWarnedAboutWhenOthersCanReadIt) {
  std::ostringstream warnings;
  // The carriage return of a Windows line end is cut off with the line break, while the blank
  // inside the password stays.
  auto ok = ReadPasswordFile(write("pw", "p@ss word\r\nignored\n"), warnings);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "p@ss word");
  EXPECT_EQ(warnings.str(), "");

  const std::string open = write("open", "pw\n", fs::perms(0644));
  // Mode 644 only brings the warning; the password is still read.
  ASSERT_TRUE(ReadPasswordFile(open, warnings));
  EXPECT_EQ(warnings.str(), "Warning: password file " + open +
                                " can be read by other users (mode 644); restrict it with: chmod 600 " +
                                open + "\n");

  // A filled second line does not make up for an empty first one.
  const std::string empty = write("empty", "\nsecond\n");
  EXPECT_EQ(ReadPasswordFile(empty, warnings).error().Message(),
            "password file " + empty + " holds no password on its first line");
  EXPECT_THAT(ReadPasswordFile((home_ / "missing").string(), warnings).error().Message(),
              HasSubstr("cannot read password file "));

  std::istringstream in("from-stdin\nyes\n"), none("");
  // value_or turns an error into a plain mismatch instead of an access to a missing value.
  EXPECT_EQ(ReadPasswordLine(in).value_or(""), "from-stdin");
  EXPECT_EQ(ReadPasswordLine(none).error().Message(), "--password-stdin: standard input holds no password");
}

}  // namespace
}  // namespace ulvane::cli
