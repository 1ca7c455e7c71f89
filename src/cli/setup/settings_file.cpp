/*
 * Prepares the settings store for a run: InitConfig switches on the environment lookup, finds and
 * reads the settings file, prints warnings about its content, and then puts the requested profile
 * in force. The profile comes last because its name may stand in the file and its definition has
 * to be loaded. An unreadable file or an unusable profile does not make InitConfig fail: the first
 * becomes a warning, the second an error stored in the settings.
 */
#include "cli/setup/settings_file.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/suggest.hpp"
#include "cli/setup/ignored_input.hpp"

namespace ulvane::cli {

Result<std::string> UserHomeDir(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return *home;

  // sysconf returns -1 when the system states no limit; 16384 bytes is then the starting size.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // ERANGE means the entry did not fit, so the buffer doubles and the call is repeated. From 16384
  // it grows to at most 1048576 bytes, after which the lookup counts as failed.
  while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  // pw_dir points into buf, so it is copied into a string before the buffer goes away.
  if (found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0')
    return std::string(found->pw_dir);
  return Fail("$HOME is not defined and the password database has no home directory for this user");
}

namespace {

// The keys a profile holds; bound below.
const std::vector<std::string> kProfileKeys = {"base_url",    "username",      "password",
                                               "api_version", "password_file", "password_command"};
// The keys the store reads at the top of the file: the same, and the choice and list of profiles.
const std::vector<std::string> kSettingsKeys = {"base_url", "username", "password",      "api_version",
                                                "profile",  "profiles", "password_file", "password_command"};

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// What a settings file that was read may hold without effect, or hold unsafely.
void warnAboutFile(const Settings& settings, const std::string& path, std::ostream& err) {
  for (const Settings::FileKey& k : settings.FileKeys()) {
    // Compared in lower case, as the store looks keys up, so Base_URL is accepted; the warning
    // still shows the key as the user wrote it.
    const std::string key = lower(k.key);
    if (std::ranges::find(kSettingsKeys, key) != kSettingsKeys.end()) continue;
    err << UnknownKeyWarning(path,
                             config::IgnoredKey{k.key, k.line, k.column, ClosestWord(key, kSettingsKeys)})
        << "\n";
  }
  for (const std::string& problem : settings.ProfileProblems())
    err << fmt::format("Warning: {}:{}\n", path, problem);
  // Looks only at the file, so a password from an option or the environment does not lead to the
  // permission warning. An empty password counts as none.
  bool holdsPassword = settings.FileValue("password").value_or("") != "";
  for (const SettingsProfile& profile : settings.Profiles()) {
    for (const SettingsProfile::Key& k : profile.keys) {
      const std::string key = lower(k.key);
      if (std::ranges::find(kProfileKeys, key) != kProfileKeys.end()) continue;
      err << UnknownKeyWarning(path, config::IgnoredKey{"profiles." + profile.name + "." + k.key, k.line,
                                                        k.column, ClosestWord(key, kProfileKeys)})
          << "\n";
    }
    if (auto it = profile.values.find("password"); it != profile.values.end() && !it->second.empty())
      holdsPassword = true;
  }
  if (!holdsPassword) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::perms perms = fs::status(path, ec).permissions();
  // Either read bit is enough: mode 640 gives the warning, 600 does not. If the status cannot be
  // determined, nothing is said.
  if (ec || (perms & (fs::perms::group_read | fs::perms::others_read)) == fs::perms::none) return;
  err << fmt::format(
      "Warning: settings file {} holds a password and other users can read it (mode {:o}); restrict it with: "
      "chmod 600 {}\n",
      path, static_cast<unsigned>(perms & fs::perms::mask), path);
}

}  // namespace

std::string ProfileSelectionText(const SettingValue& selection) {
  switch (selection.source) {
    case SettingSource::Option:
      return "option --profile";
    case SettingSource::Environment:
      return "environment variable " + selection.origin;
    case SettingSource::File:
      return "the settings file's 'profile' key";
    case SettingSource::Profile:
    case SettingSource::Default:
      // Both sources fall through to the plain word below, as neither has an origin to name.
      break;
  }
  return "default";
}

namespace {

// Puts the profile named by --profile, ULVANE_PROFILE or the file's `profile:` key in force, or
// records why it cannot be. `path` is the settings file looked for (empty: none was found).
void selectProfile(Settings& settings, const std::string& path) {
  const SettingValue selection = settings.Lookup("profile");
  // No selection leaves the settings without a chosen profile and is no error. The steps below run
  // only when UseProfile refused the name, and work out which reason to report.
  if (selection.value.empty() || settings.UseProfile(selection.value)) return;
  const std::string asked =
      fmt::format("profile '{}' (from {})", selection.value, ProfileSelectionText(selection));
  // An empty FilePath means no file was loaded, so listing known profiles would mislead. With
  // `path` empty, asking for dev by option gives "profile 'dev' (from option --profile) cannot be
  // used: no settings file was read (none in the home directory)".
  if (settings.FilePath().empty()) {
    settings.SetProfileError(Errorf("{} cannot be used: no settings file was read{}", asked,
                                    path.empty() ? " (none in the home directory)" : " from " + path));
    return;
  }
  std::vector<std::string> names;
  for (const SettingsProfile& p : settings.Profiles()) names.push_back(p.name);
  if (names.empty()) {
    settings.SetProfileError(
        Errorf("{} cannot be used: the settings file {} defines no profiles", asked, settings.FilePath()));
    return;
  }
  std::string text = fmt::format("unknown {} in the settings file {}", asked, settings.FilePath());
  // The suggestion is added only when ClosestWord finds one; the list of known profiles follows in
  // either case.
  if (auto close = ClosestWord(selection.value, names)) text += fmt::format("; did you mean '{}'?", *close);
  std::string known;
  for (const std::string& n : names) known += (known.empty() ? "" : ", ") + n;
  settings.SetProfileError(Error(text + "; known profiles: " + known));
}

}  // namespace

Result<void> InitConfig(Settings& settings, const std::string& configPath, std::ostream& out,
                        std::ostream& err, const EnvLookup& env) {
  // Has to precede selectProfile, whose Lookup reads ULVANE_PROFILE. The prefix also covers keys
  // without a binding below: password_command is looked up as ULVANE_PASSWORD_COMMAND.
  settings.AutomaticEnv("ULVANE");
  settings.BindEnv("base_url", "ULVANE_BASE_URL");
  settings.BindEnv("username", "ULVANE_USERNAME");
  settings.BindEnv("password", "ULVANE_PASSWORD");
  settings.BindEnv("password_file", "ULVANE_PASSWORD_FILE");
  settings.BindEnv("api_version", "ULVANE_API_VERSION");
  settings.BindEnv("profile", "ULVANE_PROFILE");

  std::string path = configPath;
  // The home directory matters only without an explicit path, so a run with `configPath` works
  // even where none can be determined.
  if (path.empty()) {
    auto home = UserHomeDir(env);
    if (!home) return Fail(home.error());
    for (const char* name : {".ulvane.yaml", ".ulvane.yml"}) {
      std::filesystem::path candidate = std::filesystem::path(*home) / name;
      std::error_code ec;
      // The first match wins, so .ulvane.yaml hides .ulvane.yml. A directory of that name is
      // passed over, and the error_code overloads keep a failed test from throwing.
      if (std::filesystem::exists(candidate, ec) && !std::filesystem::is_directory(candidate, ec)) {
        path = candidate.string();
        break;
      }
    }
    if (path.empty()) {
      selectProfile(settings, "");
      return Ok();
    }
  }

  if (auto read = settings.ReadFile(path); !read) {
    // The run goes on without it, as it always did; only not without a word.
    err << fmt::format("Warning: settings file {} is ignored: {}\n", path, read.error().Message());
    // Still needed without a file: a profile that was asked for must end up as a recorded error,
    // not be dropped silently.
    selectProfile(settings, path);
    return Ok();
  }
  out << "Using config file: " << path << "\n";
  warnAboutFile(settings, path, err);
  selectProfile(settings, path);
  return Ok();
}

}  // namespace ulvane::cli
