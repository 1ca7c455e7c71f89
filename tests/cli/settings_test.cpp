/*
 * Checks how a settings store chooses a value among a command-line option, an environment
 * variable, the settings file and a default, and how InitConfig finds, loads and complains about
 * that file. The store tests feed it an environment made from a map and YAML given as text. The
 * InitConfigTest cases write real files into a temporary directory that stands in for HOME, and
 * compare both the announcement on standard output and the warnings. Bindings and loads go into
 * one Settings object, and each value is then read back by key, at the end together with the layer
 * it came from.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "cli/core/settings.hpp"
#include "cli/setup/client_factory.hpp"
#include "cli/setup/settings_file.hpp"

namespace ulvane::cli {
namespace {

// The map moves into the returned function, so the lookup owns its data. A name missing from the
// map gives nullopt, while a name mapped to "" gives an empty string, which lets a test tell an
// unset variable from an empty one.
EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A store as the root builds it: api_version bound to an option whose default is "v2".
struct Layers {
  std::optional<std::string> option;  // supplied on the command line
  std::optional<std::string> env;     // ULVANE_API_VERSION
  std::optional<std::string> file;    // settings-file text
};

std::string apiVersionWith(const Layers& l) {
  std::map<std::string, std::string> vars;
  if (l.env) vars["ULVANE_API_VERSION"] = *l.env;
  Settings s(fakeEnv(vars));
  // An option that was not supplied still yields "v2", so the value alone cannot show whether the
  // user typed it. The binding therefore has two functions, one for whether it was supplied and
  // one for the value.
  std::string value = l.option.value_or("v2");
  bool supplied = l.option.has_value();
  s.BindOption("api_version", OptionBinding{[supplied] { return supplied; }, [value] { return value; }});
  s.BindEnv("api_version", "ULVANE_API_VERSION");
  if (l.file) {
    EXPECT_TRUE(s.LoadYAML(*l.file));
  }
  return s.GetString("api_version");
}

// The three fields of each Layers are option, environment and file, in that order. "option over
// environment" passes "v2", the same text as the default, against "v1" in the environment: only
// the supplied flag can make "v2" win there.
TEST(Settings, Precedence) {
  struct Case {
    const char* what;
    Layers layers;
    std::string want;
  };
  // Emptiness is treated differently by layer: an empty variable falls through to the file or the
  // default, but an option given as "" wins with "". The value "V2" comes back in its own letter
  // case, since only keys are matched without regard to case.
  const Case cases[] = {
      {"default", {}, "v2"},
      {"environment over default", {std::nullopt, "v1", std::nullopt}, "v1"},
      {"option over environment", {"v2", "v1", std::nullopt}, "v2"},
      {"empty environment counts as unset", {std::nullopt, "", std::nullopt}, "v2"},
      {"file over the option default", {std::nullopt, std::nullopt, "api_version: v1\n"}, "v1"},
      {"environment over file", {std::nullopt, "v3", "api_version: v1\n"}, "v3"},
      {"empty environment falls to file", {std::nullopt, "", "api_version: v1\n"}, "v1"},
      {"option over file", {"V2", std::nullopt, "api_version: v1\n"}, "V2"},
      {"option given empty still wins", {"", "v1", "api_version: v1\n"}, ""},
      {"file keys ignore letter case", {std::nullopt, std::nullopt, "API_VERSION: v1\n"}, "v1"},
      {"non-scalar file value is no value", {std::nullopt, std::nullopt, "api_version: [v1]\n"}, "v2"},
  };
  for (const auto& c : cases) EXPECT_EQ(apiVersionWith(c.layers), c.want) << c.what;
}

// The same store is read before and after AutomaticEnv, so the empty first answer must not stick.
// A key gets its variable name from the prefix, an underscore and the key in capitals: base_url
// becomes ULVANE_BASE_URL.
TEST(Settings, AutomaticEnvironmentCoversUnboundKeys) {
  Settings s(fakeEnv({{"ULVANE_REGION", "EU"}, {"ULVANE_BASE_URL", "https://auto"}}));
  EXPECT_EQ(s.GetString("region"), "");
  s.AutomaticEnv("ULVANE");
  EXPECT_EQ(s.GetString("region"), "EU");
  EXPECT_EQ(s.GetString("base_url"), "https://auto");
  EXPECT_EQ(s.GetString("unknown"), "");
}

TEST(Settings, BadFileLeavesEarlierValuesAlone) {
  Settings s(fakeEnv({}));
  ASSERT_TRUE(s.LoadYAML("base_url: https://first\n"));
  // The first text is malformed YAML; the other two parse but are a sequence and a scalar, not a
  // mapping. All three must fail without touching what the earlier load stored.
  for (const std::string bad : {"base_url: [unclosed\n", "- a\n- b\n", "just text\n"}) {
    EXPECT_FALSE(s.LoadYAML(bad)) << bad;
    EXPECT_EQ(s.GetString("base_url"), "https://first") << bad;
  }
  // Text with no keys is a successful load, and a load replaces the whole file layer instead of
  // merging into it, so the earlier base_url is gone.
  EXPECT_TRUE(s.LoadYAML("# only a comment\n"));
  EXPECT_EQ(s.GetString("base_url"), "");
}

// No option is bound here, so the "v2" for an empty variable does not come from an option's
// default. Nothing is trimmed or rejected: " v1" and "v3" pass through unchanged.
TEST(GetAPIVersion, OnlyV1InAnyCaseSelectsVersion1) {
  const std::pair<std::string, std::string> cases[] = {{"v1", "v1"}, {"V1", "v1"},   {"v2", "v2"},
                                                       {"", "v2"},   {" v1", " v1"}, {"v3", "v3"}};
  for (const auto& [value, want] : cases) {
    Settings s(fakeEnv({{"ULVANE_API_VERSION", value}}));
    s.BindEnv("api_version", "ULVANE_API_VERSION");
    EXPECT_EQ(GetAPIVersion(s), want) << "'" << value << "'";
  }
}

// Gives each test an empty directory of its own as HOME, so the developer's real settings file is
// not read.
class InitConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and
    // afterwards the string holds the real path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "ulvane-settings-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  std::string write(const std::string& name, const std::string& text) {
    auto p = home_ / name;
    // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
    // the file closed before a test reads it. An existing file of that name is overwritten.
    std::ofstream(p) << text;
    return p.string();
  }
  // Runs InitConfig with HOME set to the temporary directory; returns what it printed on its
  // standard output, and keeps its warnings in `warnings_`.
  std::string load(Settings& s, const std::string& configPath) {
    std::ostringstream out, err;
    // True is expected for missing and unusable files too; such a failure shows only in the
    // warnings and in the missing announcement.
    EXPECT_TRUE(InitConfig(s, configPath, out, err, env_));
    warnings_ = err.str();
    return out.str();
  }

  // Belongs to the latest call of load, which overwrites it.
  std::string warnings_;

  std::filesystem::path home_;
  // Reads home_ when it is called, not when it is made, so it may be initialised before SetUp
  // fills the path in. Every name but HOME is unset, which keeps ULVANE_ variables of the machine
  // out of the tests.
  EnvLookup env_ = [this](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return home_.string();
    return std::nullopt;
  };
};

TEST_F(InitConfigTest, ReadsTheHomeFileAndAnnouncesIt) {
  std::string path = write(".ulvane.yaml", "base_url: https://from-file\n");
  Settings s(env_);
  EXPECT_EQ(load(s, ""), "Using config file: " + path + "\n");
  EXPECT_EQ(s.GetString("base_url"), "https://from-file");
}

TEST_F(InitConfigTest, AcceptsTheShortExtension) {
  std::string path = write(".ulvane.yml", "username: ops\n");
  Settings s(env_);
  EXPECT_EQ(load(s, ""), "Using config file: " + path + "\n");
  EXPECT_EQ(s.GetString("username"), "ops");
}

TEST_F(InitConfigTest, NamedFileReplacesTheHomeFile) {
  write(".ulvane.yaml", "base_url: https://home\n");
  std::string named = write("other.yaml", "base_url: https://named\n");
  Settings s(env_);
  EXPECT_EQ(load(s, named), "Using config file: " + named + "\n");
  EXPECT_EQ(s.GetString("base_url"), "https://named");

  // A named file that is missing is not replaced by the home file either.
  Settings t(env_);
  EXPECT_EQ(load(t, (home_ / "missing.yaml").string()), "");
  EXPECT_EQ(t.GetString("base_url"), "");
}

// The run goes on without a file it cannot use, as before, but says which and why.
TEST_F(InitConfigTest, UnusableFilesAreSkippedWithTheReason) {
  std::filesystem::create_directory(home_ / "adir");
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {write("broken.yaml", "base_url: [\n"),
       "yaml-cpp: error at line 2, column 1: end of sequence flow not found"},
      {write("list.yaml", "- base_url\n"), "settings file is not a mapping"},
      {(home_ / "adir").string(), (home_ / "adir").string() + " is a directory"},
      {(home_ / "nope.yaml").string(),
       "cannot open " + (home_ / "nope.yaml").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    Settings s(env_);
    EXPECT_EQ(load(s, c.path), "") << c.path;
    EXPECT_EQ(s.GetString("base_url"), "") << c.path;
    EXPECT_EQ(warnings_, "Warning: settings file " + c.path + " is ignored: " + c.reason + "\n");
  }
  // No settings file in the home directory is no news.
  Settings none(env_);
  EXPECT_EQ(load(none, ""), "");
  EXPECT_EQ(warnings_, "");
}

// Keys the store never reads are named with their place, and the key meant when one is close; a
// password other users can read is named too. The values that are read stay as they were.
TEST_F(InitConfigTest, WarnsAboutIgnoredKeysAndAReadablePassword) {
  namespace fs = std::filesystem;
  struct Case {
    std::string text;
    fs::perms mode;
    std::vector<std::string> warnings;  // PATH: the file's path
  };
  // Positions count from 1, so region on the third line is 3:1; it has no suggestion, as no known
  // key is close. Base_URL draws no warning because case is ignored. Reading by the group alone
  // (0640) is enough for the password warning, while mode 0600 or an empty password gives none.
  const Case cases[] = {
      {"usrname: ops\nBase_URL: https://x\nregion: EU\napi-version: v1\n",
       fs::perms(0644),
       {"Warning: PATH:1:1: unknown key 'usrname' is ignored; did you mean 'username'?",
        "Warning: PATH:3:1: unknown key 'region' is ignored",
        "Warning: PATH:4:1: unknown key 'api-version' is ignored; did you mean 'api_version'?"}},
      {"username: ops\npassword: pw\n",
       fs::perms(0644),
       {"Warning: settings file PATH holds a password and other users can read it (mode 644); restrict it "
        "with: chmod 600 PATH"}},
      {"username: ops\npassword: pw\n",
       fs::perms(0640),
       {"Warning: settings file PATH holds a password and other users can read it (mode 640); restrict it "
        "with: chmod 600 PATH"}},
      {"username: ops\npassword: pw\n", fs::perms(0600), {}},
      {"username: ops\npassword: \"\"\n", fs::perms(0644), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = write("settings.yaml", c.text);
    // Set after writing, so the umask has no say in the mode. Each mode keeps the owner's write
    // bit, which lets the next case overwrite the same file.
    fs::permissions(path, c.mode);
    Settings s(env_);
    EXPECT_EQ(load(s, path), "Using config file: " + path + "\n");
    std::string want;
    for (std::string w : c.warnings) {
      // The password warning names the path twice, in the sentence and in the chmod command, so
      // one replacement would not do.
      for (auto at = w.find("PATH"); at != std::string::npos; at = w.find("PATH")) w.replace(at, 4, path);
      want += w + "\n";
    }
    EXPECT_EQ(warnings_, want);
  }
  Settings s(env_);
  load(s, write("settings.yaml", "usrname: ops\nBase_URL: https://x\n"));
  EXPECT_EQ(s.GetString("base_url"), "https://x");
  EXPECT_EQ(s.GetString("username"), "");
}

// InitConfig makes the bindings itself; the test adds none. The empty ULVANE_PASSWORD must not
// hide the password from the file.
TEST_F(InitConfigTest, BindsTheEnvironmentVariables) {
  write(".ulvane.yaml", "base_url: https://file\npassword: from-file\n");
  EnvLookup env = [this](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return home_.string();
    if (name == "ULVANE_BASE_URL") return "https://env";
    if (name == "ULVANE_PASSWORD") return "";
    return std::nullopt;
  };
  Settings s(env);
  std::ostringstream out, err;
  ASSERT_TRUE(InitConfig(s, "", out, err, env));
  EXPECT_EQ(s.GetString("base_url"), "https://env");
  EXPECT_EQ(s.GetString("password"), "from-file");
}

TEST(UserHomeDir, FallsBackToThePasswordDatabase) {
  passwd* pw = getpwuid(getuid());
  // A process may run under a user id with no entry, as in some containers, and then there is
  // nothing to compare with.
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] == '\0') GTEST_SKIP() << "no passwd entry";
  auto noHome = fakeEnv({});
  auto emptyHome = fakeEnv({{"HOME", ""}});
  EXPECT_EQ(UserHomeDir(noHome).value_or("?"), pw->pw_dir);
  EXPECT_EQ(UserHomeDir(emptyHome).value_or("?"), pw->pw_dir);
  EXPECT_EQ(UserHomeDir(fakeEnv({{"HOME", "/h"}})).value_or("?"), "/h");
}

}  // namespace
}  // namespace ulvane::cli

namespace ulvane::cli {
namespace {

// The layer of each value, for `config view`.
TEST_F(InitConfigTest, LookupNamesTheLayer) {
  std::string path = write(".ulvane.yaml", "username: u-file\nbase_url: https://file\n");
  EnvLookup env = [this](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return home_.string();
    if (name == "ULVANE_BASE_URL") return "https://env";
    if (name == "ULVANE_REGION") return "EU";
    return std::nullopt;
  };
  Settings s(env);
  // One option reports that it was not supplied and the other that it was, so the same kind of
  // binding yields Default for api_version and Option for password.
  s.BindOption("api_version", OptionBinding{[] { return false; }, [] { return std::string("v2"); }});
  s.BindOption("password", OptionBinding{[] { return true; }, [] { return std::string("pw"); }});
  std::ostringstream out, err;
  ASSERT_TRUE(InitConfig(s, "", out, err, env));
  EXPECT_EQ(s.FilePath(), path);

  struct Case {
    std::string key, value;
    SettingSource source;
    std::string origin;
  };
  // The origin is the variable's name for the environment and the path for the file, and is empty
  // for options and defaults. base_url stands in both the file and the environment, and must be
  // credited to the latter.
  const Case cases[] = {
      {"base_url", "https://env", SettingSource::Environment, "ULVANE_BASE_URL"},
      {"region", "EU", SettingSource::Environment, "ULVANE_REGION"},  // the automatic name
      {"username", "u-file", SettingSource::File, path},
      {"password", "pw", SettingSource::Option, ""},
      {"api_version", "v2", SettingSource::Default, ""},
      {"unknown", "", SettingSource::Default, ""},
  };
  for (const auto& c : cases) {
    SettingValue got = s.Lookup(c.key);
    EXPECT_EQ(got.value, c.value) << c.key;
    EXPECT_EQ(got.source, c.source) << c.key;
    EXPECT_EQ(got.origin, c.origin) << c.key;
    EXPECT_EQ(s.GetString(c.key), c.value) << c.key;
  }

  // Text loaded directly has no path; a file that fails to load keeps the earlier one.
  EXPECT_FALSE(s.ReadFile((home_ / "missing.yaml").string()));
  EXPECT_EQ(s.FilePath(), path);
  ASSERT_TRUE(s.LoadYAML("username: u-text\n"));
  EXPECT_EQ(s.FilePath(), "");
  EXPECT_EQ(s.Lookup("username").source, SettingSource::File);
}

}  // namespace
}  // namespace ulvane::cli
