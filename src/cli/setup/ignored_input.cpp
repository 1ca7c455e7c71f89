/*
 * Words the warnings for unknown keys and unsupported API versions. The first function only
 * returns its text and leaves printing to the caller; the second writes to the stream it is given
 * and returns a version that can be used directly.
 */
#include "cli/setup/ignored_input.hpp"

#include <fmt/format.h>

#include "cli/setup/client_factory.hpp"

namespace ulvane::cli {

std::string UnknownKeyWarning(std::string_view file, const config::IgnoredKey& key) {
  std::string text =
      fmt::format("Warning: {}:{}:{}: unknown key '{}' is ignored", file, key.line, key.column, key.path);
  if (key.suggestion) text += fmt::format("; did you mean '{}'?", *key.suggestion);
  return text;
}

std::string PickAPIVersion(const Settings& settings, std::ostream& err) {
  const std::string version = GetAPIVersion(settings);
  if (version == "v1" || version == "v2") return version;
  // GetAPIVersion has already changed the letter case and dropped the origin, so the setting is
  // looked up again to show the value and where it came from.
  const SettingValue value = settings.Lookup("api_version");
  std::string from;
  switch (value.source) {
    case SettingSource::Option:
      from = "--api-version";
      break;
    case SettingSource::Environment:
      from = "the environment variable " + value.origin;
      break;
    case SettingSource::Profile:
      from = "the profile " + value.origin;
      break;
    case SettingSource::File:
      from = "the settings file " + value.origin;
      break;
    case SettingSource::Default:
      from = "the default";
      break;
  }
  err << fmt::format("Warning: API version '{}' from {} is not supported (v1 or v2): using v2\n", value.value,
                     from)
      << std::flush;
  return "v2";
}

}  // namespace ulvane::cli
