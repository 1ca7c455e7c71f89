// The settings-file loader: YAML text into the file layer of the settings store, and its profiles.
#include <optional>
#include <string>

#include "cli/core/settings.hpp"
#include "fuzz/fuzz_target.hpp"

ULVANE_FUZZ_TARGET(settings_file) {
  ulvane::cli::Settings settings(
      [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  auto loaded = settings.LoadYAML(std::string(ulvane::fuzz::AsText(data, size)));
  if (!loaded) (void)loaded.error().Message();
  for (const char* key : {"base_url", "username", "password", "api_version"}) (void)settings.GetString(key);
  // Every profile the text defines, in force in turn.
  for (const auto& profile : settings.Profiles()) {
    if (!settings.UseProfile(profile.name)) __builtin_trap();
    for (const char* key : {"base_url", "username", "password", "api_version"}) (void)settings.GetString(key);
  }
  return 0;
}
