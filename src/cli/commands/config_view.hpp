#pragma once
// `ulvane config view`: the four settings as a command would use them, each with the layer it
// came from, and the profile in force with where its choice came from. The password is never
// shown, only whether it is set; a password inside the base URL is masked. `ulvane config
// profiles`: the settings file's profiles, without their passwords.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/core/command.hpp"
#include "cli/core/settings.hpp"
#include "sdk/codec/fields.hpp"

namespace ulvane::cli {

struct SettingView {
  std::optional<std::string> value;  // absent for the password
  bool set = false;                  // whether the value is not empty
  std::string origin;                // "option", "environment", "file" or "default"
  std::string source;                // the option, the variable or the file; empty for the default
  // The password only: what it is read from when that is not the value itself
  // ("password_command", "password_file", "ULVANE_PASSWORD_FILE", "--password-stdin").
  std::string from;
};

// The profile in force and where its choice came from.
struct ProfileChoiceView {
  std::string name;
  std::string origin;  // "option", "environment" or "file"
  std::string source;  // the option, the variable or the file
};

struct SettingsView {
  std::int64_t formatVersion = 1;
  std::optional<std::string> settingsFile;   // the file read, if any
  std::optional<ProfileChoiceView> profile;  // none: no profile in force
  struct Values {
    SettingView baseURL, username, password, apiVersion;
  } settings;
};

// The view of `settings` after the settings file was loaded; `passwordStdin`: --password-stdin
// was given.
SettingsView ViewSettings(const Settings& settings, bool passwordStdin = false);

// One profile of the settings file as `config profiles` lists it.
struct ProfileView {
  std::string name;
  std::string baseURL;  // a password inside it masked
  std::string username;
  bool passwordSet = false;  // the password itself is never shown
  std::string apiVersion;
  bool inForce = false;
};

struct ProfilesView {
  std::int64_t formatVersion = 1;
  std::optional<std::string> settingsFile;
  std::vector<ProfileView> profiles;  // in the file's order
};

ProfilesView ViewProfiles(const Settings& settings);

// Adds `config` (help only), `config view` and `config profiles` with their --output options.
void SetupConfigCommands(CLI::App& root, CommandRegistry& registry);

}  // namespace ulvane::cli

namespace ulvane::sdk {

template <>
inline constexpr auto kFields<cli::SettingView> = RecordFields(
    "SettingView", Field("Value", "value", &cli::SettingView::value).Omit(),
    Field("Set", "set", &cli::SettingView::set), Field("Origin", "origin", &cli::SettingView::origin),
    Field("Source", "source", &cli::SettingView::source).Omit(),
    Field("From", "from", &cli::SettingView::from).Omit());

template <>
inline constexpr auto kFields<cli::SettingsView::Values> =
    RecordFields("SettingsValues", Field("BaseURL", "base_url", &cli::SettingsView::Values::baseURL),
                 Field("Username", "username", &cli::SettingsView::Values::username),
                 Field("Password", "password", &cli::SettingsView::Values::password),
                 Field("APIVersion", "api_version", &cli::SettingsView::Values::apiVersion));

template <>
inline constexpr auto kFields<cli::ProfileChoiceView> =
    RecordFields("ProfileChoiceView", Field("Name", "name", &cli::ProfileChoiceView::name),
                 Field("Origin", "origin", &cli::ProfileChoiceView::origin),
                 Field("Source", "source", &cli::ProfileChoiceView::source));

template <>
inline constexpr auto kFields<cli::SettingsView> =
    RecordFields("SettingsView", Field("FormatVersion", "format_version", &cli::SettingsView::formatVersion),
                 Field("SettingsFile", "settings_file", &cli::SettingsView::settingsFile),
                 Field("Profile", "profile", &cli::SettingsView::profile).Omit(),
                 Field("Settings", "settings", &cli::SettingsView::settings));

template <>
inline constexpr auto kFields<cli::ProfileView> =
    RecordFields("ProfileView", Field("Name", "name", &cli::ProfileView::name),
                 Field("BaseURL", "base_url", &cli::ProfileView::baseURL),
                 Field("Username", "username", &cli::ProfileView::username),
                 Field("PasswordSet", "password_set", &cli::ProfileView::passwordSet),
                 Field("APIVersion", "api_version", &cli::ProfileView::apiVersion),
                 Field("InForce", "in_force", &cli::ProfileView::inForce));

template <>
inline constexpr auto kFields<cli::ProfilesView> =
    RecordFields("ProfilesView", Field("FormatVersion", "format_version", &cli::ProfilesView::formatVersion),
                 Field("SettingsFile", "settings_file", &cli::ProfilesView::settingsFile),
                 Field("Profiles", "profiles", &cli::ProfilesView::profiles));

}  // namespace ulvane::sdk
