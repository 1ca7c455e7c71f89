// Profiles of the settings file: which layer wins, how a profile is chosen, what an unknown one
// says, and what a file with profiles is warned about.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "cli/core/settings.hpp"
#include "cli/setup/settings_file.hpp"

namespace ulvane::cli {
namespace {

namespace fs = std::filesystem;

// Loads Settings in process from a settings file in a temporary home directory, with options and
// environment variables supplied by maps instead of the real command line and environment. A test
// writes the file with write, then calls load, which binds the options, runs InitConfig and
// returns the settings with what was printed. The checks then ask for a value and its source, the
// profile error, or the exact warnings. The file must be written before load, which reads it.
constexpr const char* kProfiles =
    "base_url: https://top\n"
    "username: top-user\n"
    "profiles:\n"
    "  staging: {base_url: https://staging, username: s-user, password: s-pw}\n"
    "  production:\n"
    "    base_url: https://prod\n"
    "    api_version: v1\n";

// kProfiles and one line more.
std::string profilesAnd(std::string_view line) {
  // The base text ends with a newline and the added line starts at the margin, so `profile:
  // staging` becomes a top-level key and not part of the production profile.
  std::string text = kProfiles;
  text.append(line);
  return text;
}

class ProfilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so it needs a writable string, which afterwards holds
    // the name of the new directory.
    std::string tmpl = (fs::temp_directory_path() / "ulvane-profiles-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { fs::remove_all(home_); }

  // The temporary stream is closed at the end of its statement, so the text is on disk before the
  // mode is set and before anything reads it. Setting the mode explicitly keeps the umask from
  // deciding whether the password warning appears.
  std::string write(const std::string& text, fs::perms mode = fs::perms(0600)) {
    const fs::path p = home_ / ".ulvane.yaml";
    std::ofstream(p) << text;
    fs::permissions(p, mode);
    return p.string();
  }

  // A store as the root builds it, the given options supplied, loaded from HOME with `env`.
  struct Loaded {
    std::unique_ptr<Settings> settings;
    std::string out, err;
  };
  // The environment is taken by value because HOME is added to it. An unknown profile does not
  // make InitConfig fail: the tests that expect a profile error pass through here as well and find
  // it later in ProfileError.
  Loaded load(const std::map<std::string, std::string>& options, std::map<std::string, std::string> env) {
    env["HOME"] = home_.string();
    // Captures its own copy of the map, since the parameter is gone once load returns. A variable
    // set to an empty text is returned as such and not as missing, so treating it as unset is left
    // to the code under test.
    EnvLookup lookup = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    Loaded l{std::make_unique<Settings>(lookup), "", ""};
    for (const char* key : {"base_url", "username", "password", "api_version", "profile"}) {
      auto it = options.find(key);
      const bool given = it != options.end();
      // An option that was not given still has a value, its default. This is where the "v2"
      // expected with SettingSource::Default comes from; the other keys default to empty.
      const std::string value = given ? it->second : (std::string(key) == "api_version" ? "v2" : "");
      // The callbacks capture by value, as they are kept in the settings beyond this loop.
      l.settings->BindOption(key, OptionBinding{[given] { return given; }, [value] { return value; }});
    }
    std::ostringstream out, err;
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and load
    // has to return one.
    EXPECT_TRUE(InitConfig(*l.settings, "", out, err, lookup));
    l.out = out.str();
    l.err = err.str();
    return l;
  }

  fs::path home_;
};

TEST_F(ProfilesTest, OptionsThenEnvironmentThenProfileThenTopLevelThenDefaults) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    std::string what;
    std::string fileExtra;  // added to the file's text
    Env options, env;
    std::string key, want;
    SettingSource source;
  };
  // The base text leaves gaps on purpose of the cases: staging has no api_version, production has
  // no username or password, and the top level has neither password nor api_version. So username
  // with production falls to top-user, api_version with staging falls through both layers to v2,
  // and password with production ends empty.
  const Case cases[] = {
      {"no profile chosen: the top level", "", {}, {}, "base_url", "https://top", SettingSource::File},
      {"the file's profile key",
       "profile: staging\n",
       {},
       {},
       "base_url",
       "https://staging",
       SettingSource::Profile},
      {"ULVANE_PROFILE over the file's key",
       "profile: staging\n",
       {},
       {{"ULVANE_PROFILE", "production"}},
       "base_url",
       "https://prod",
       SettingSource::Profile},
      {"--profile over ULVANE_PROFILE",
       "",
       {{"profile", "staging"}},
       {{"ULVANE_PROFILE", "production"}},
       "base_url",
       "https://staging",
       SettingSource::Profile},
      {"an empty ULVANE_PROFILE is unset",
       "profile: production\n",
       {},
       {{"ULVANE_PROFILE", ""}},
       "base_url",
       "https://prod",
       SettingSource::Profile},
      {"a key the profile lacks: the top level",
       "",
       {{"profile", "production"}},
       {},
       "username",
       "top-user",
       SettingSource::File},
      {"a key neither has: the default",
       "",
       {{"profile", "staging"}},
       {},
       "api_version",
       "v2",
       SettingSource::Default},
      {"the profile over the default",
       "",
       {{"profile", "production"}},
       {},
       "api_version",
       "v1",
       SettingSource::Profile},
      {"the environment over the profile",
       "",
       {{"profile", "staging"}},
       {{"ULVANE_BASE_URL", "https://env"}},
       "base_url",
       "https://env",
       SettingSource::Environment},
      {"an empty variable falls to the profile",
       "",
       {{"profile", "staging"}},
       {{"ULVANE_USERNAME", ""}},
       "username",
       "s-user",
       SettingSource::Profile},
      {"the option over the environment and the profile",
       "",
       {{"profile", "staging"}, {"base_url", "https://opt"}},
       {{"ULVANE_BASE_URL", "https://env"}},
       "base_url",
       "https://opt",
       SettingSource::Option},
      {"the profile's password",
       "",
       {{"profile", "staging"}},
       {},
       "password",
       "s-pw",
       SettingSource::Profile},
      {"no password anywhere else",
       "",
       {{"profile", "production"}},
       {},
       "password",
       "",
       SettingSource::Default},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = write(profilesAnd(c.fileExtra));
    Loaded l = load(c.options, c.env);
    // The message after << is evaluated only when the check fails, that is, when there is an error
    // to dereference.
    EXPECT_FALSE(l.settings->ProfileError()) << l.settings->ProfileError()->Message();
    const SettingValue got = l.settings->Lookup(c.key);
    EXPECT_EQ(got.value, c.want);
    // The source is checked along with the value, since the right text could also come from the
    // wrong layer.
    EXPECT_EQ(got.source, c.source);
    EXPECT_EQ(l.out, "Using config file: " + path + "\n") << "the announcement is the same with profiles";
    EXPECT_EQ(l.err, "");
  }
}

// Without a `profiles:` mapping nothing changes, and a profile asked for is an error that says
// what there is; letter case matters in names.
TEST_F(ProfilesTest, AProfileThatCannotBeUsed) {
  struct Case {
    std::string what;
    std::optional<std::string> file;
    std::map<std::string, std::string> options, env;
    std::string want;  // {file}: the settings file's path
  };
  // A suggestion appears for a missing letter and for a different letter case, but not for 'prod',
  // which is six letters short of production. Each message also names where the profile was
  // chosen: the option, the variable or the file's key.
  const Case cases[] = {
      {"a typo",
       kProfiles,
       {{"profile", "prodution"}},
       {},
       "unknown profile 'prodution' (from option --profile) in the settings file {file}; did you mean "
       "'production'?; known profiles: staging, production"},
      {"nothing close",
       kProfiles,
       {},
       {{"ULVANE_PROFILE", "qa"}},
       "unknown profile 'qa' (from environment variable ULVANE_PROFILE) in the settings file {file}; known "
       "profiles: staging, production"},
      {"letter case",
       kProfiles,
       {{"profile", "Staging"}},
       {},
       "unknown profile 'Staging' (from option --profile) in the settings file {file}; did you mean "
       "'staging'?; "
       "known profiles: staging, production"},
      {"the file's own key",
       profilesAnd("profile: prod\n"),
       {},
       {},
       "unknown profile 'prod' (from the settings file's 'profile' key) in the settings file {file}; known "
       "profiles: staging, production"},
      {"a file without profiles",
       "base_url: https://top\n",
       {{"profile", "staging"}},
       {},
       "profile 'staging' (from option --profile) cannot be used: the settings file {file} defines no "
       "profiles"},
      {"no settings file",
       std::nullopt,
       {},
       {{"ULVANE_PROFILE", "staging"}},
       "profile 'staging' (from environment variable ULVANE_PROFILE) cannot be used: no settings file was "
       "read "
       "(none in the home directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last case needs a home without a settings file, and the file of the case before would
    // still be there. Removing a file that does not exist is no error.
    fs::remove(home_ / ".ulvane.yaml");
    const std::string path = c.file ? write(*c.file) : "";
    Loaded l = load(c.options, c.env);
    // Must stop the test on failure, since the message is read from the error below.
    ASSERT_TRUE(l.settings->ProfileError());
    std::string want = c.want;
    // The message for a missing file has no {file} in it, so the empty path is then not used.
    if (auto at = want.find("{file}"); at != std::string::npos) want.replace(at, 6, path);
    EXPECT_EQ(l.settings->ProfileError()->Message(), want);
    EXPECT_EQ(l.settings->ActiveProfile(), nullptr);
    // Nothing of any profile is used instead.
    EXPECT_NE(l.settings->GetString("base_url"), "https://staging");
  }
}

TEST_F(ProfilesTest, WarnsAboutWhatTheProfilesHoldAndAReadablePassword) {
  struct Case {
    std::string text;
    fs::perms mode;
    std::vector<std::string> warnings;  // FILE: the file's path
  };
  const Case cases[] = {
      {"profiles:\n  staging:\n    baseurl: https://s\n    region: EU\n",
       fs::perms(0644),
       {"Warning: FILE:3:5: unknown key 'profiles.staging.baseurl' is ignored; did you mean 'base_url'?",
        "Warning: FILE:4:5: unknown key 'profiles.staging.region' is ignored"}},
      {"profiles: [staging]\nprofle: staging\n",
       fs::perms(0600),
       {"Warning: FILE:2:1: unknown key 'profle' is ignored; did you mean 'profile'?",
        "Warning: FILE:1:11: 'profiles' is ignored: it is not a mapping of names to settings"}},
      {"profiles:\n  staging: https://s\n  qa: {}\n  qa: {base_url: x}\n",
       fs::perms(0600),
       {"Warning: FILE:2:3: profile 'staging' is ignored: it is not a mapping of settings",
        "Warning: FILE:4:3: profile 'qa' is ignored: it is defined twice and the first one counts"}},
      // The password of a profile is a password in the file.
      {"profiles:\n  staging: {username: ops, password: pw}\n",
       fs::perms(0644),
       {"Warning: settings file FILE holds a password and other users can read it (mode 644); restrict it "
        "with: "
        "chmod 600 FILE"}},
      {"profiles:\n  staging: {username: ops, password: pw}\n", fs::perms(0600), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = write(c.text, c.mode);
    // No profile is chosen, so the warnings must come from reading the file and not from using a
    // profile.
    Loaded l = load({}, {});
    std::string want;
    for (std::string w : c.warnings) {
      // The mode warning names the file twice, hence the loop. Each search starts again at the
      // beginning, so the path must not contain the word FILE, or the loop would not end.
      for (auto at = w.find("FILE"); at != std::string::npos; at = w.find("FILE")) w.replace(at, 4, path);
      want += w + "\n";
    }
    // Compares the whole text, so number and order of the warnings count, and an empty list
    // demands silence.
    EXPECT_EQ(l.err, want);
  }
}

}  // namespace
}  // namespace ulvane::cli
