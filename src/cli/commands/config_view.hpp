#pragma once
// `ulvane config view`: the four settings as a command would use them, each with the layer it
// came from. The password is never shown, only whether it is set; a password inside the base
// URL is masked.
#include <cstdint>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/command.hpp"
#include "cli/setup/settings.hpp"
#include "sdk/codec/fields.hpp"

namespace ulvane::cli {

struct SettingView {
  std::optional<std::string> value;  // absent for the password
  bool set = false;                  // whether the value is not empty
  std::string origin;                // "option", "environment", "file" or "default"
  std::string source;                // the option, the variable or the file; empty for the default
};

struct SettingsView {
  std::int64_t formatVersion = 1;
  std::optional<std::string> settingsFile;  // the file read, if any
  struct Values {
    SettingView baseURL, username, password, apiVersion;
  } settings;
};

// The view of `settings` after the settings file was loaded.
SettingsView ViewSettings(const Settings& settings);

// Adds `config` (help only) and `config view` with its --output option.
void SetupConfigCommands(CLI::App& root, CommandRegistry& registry);

}  // namespace ulvane::cli

namespace ulvane::sdk {

template <>
inline constexpr auto kFields<cli::SettingView> = RecordFields(
    "SettingView", Field("Value", "value", &cli::SettingView::value).Omit(),
    Field("Set", "set", &cli::SettingView::set), Field("Origin", "origin", &cli::SettingView::origin),
    Field("Source", "source", &cli::SettingView::source).Omit());

template <>
inline constexpr auto kFields<cli::SettingsView::Values> =
    RecordFields("SettingsValues", Field("BaseURL", "base_url", &cli::SettingsView::Values::baseURL),
                 Field("Username", "username", &cli::SettingsView::Values::username),
                 Field("Password", "password", &cli::SettingsView::Values::password),
                 Field("APIVersion", "api_version", &cli::SettingsView::Values::apiVersion));

template <>
inline constexpr auto kFields<cli::SettingsView> =
    RecordFields("SettingsView", Field("FormatVersion", "format_version", &cli::SettingsView::formatVersion),
                 Field("SettingsFile", "settings_file", &cli::SettingsView::settingsFile),
                 Field("Settings", "settings", &cli::SettingsView::settings));

}  // namespace ulvane::sdk
