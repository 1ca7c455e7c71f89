#pragma once
// Warnings for input that the run goes on without: keys no record knows, and settings values
// that are read differently from how they were written. Each is one "Warning: ..." line on
// standard error; what the run does stays as it is.
#include <ostream>
#include <string>
#include <string_view>

#include "cli/core/settings.hpp"
#include "config/yaml_decode.hpp"

namespace ulvane::cli {

// "Warning: FILE:LINE:COLUMN: unknown key 'PATH' is ignored", then "; did you mean 'KEY'?" when
// a known key is close.
std::string UnknownKeyWarning(std::string_view file, const config::IgnoredKey& key);

// The API version the settings select ("v1" or "v2", as GetAPIVersion decides), after a warning
// on `err` when api_version is neither v1 nor v2 in any letter case: it then names the value, where
// it came from and that v2 is used.
std::string PickAPIVersion(const Settings& settings, std::ostream& err);

}  // namespace ulvane::cli
