#pragma once
// Loading of the settings file into the settings store: runs once per command run, after the
// command line has been parsed and before the command's required options are checked.
#include <ostream>
#include <string>

#include "base/error.hpp"
#include "cli/settings.hpp"

namespace ulvane::cli {

// The user's home directory: HOME when set and not empty, else the password database entry of
// the real user. Fails when neither gives one.
Result<std::string> UserHomeDir(const EnvLookup& env);

// Switches on the ULVANE_ environment lookup and the explicit variable bindings, then reads the
// settings file: `configPath` when not empty, else .ulvane.yaml (or .ulvane.yml) in the home
// directory. A file that is missing, unreadable or malformed is skipped without a word; a file
// that was read is announced on `out` as "Using config file: PATH". Fails only when no
// `configPath` was given and the home directory cannot be determined.
Result<void> InitConfig(Settings& settings, const std::string& configPath, std::ostream& out,
                        const EnvLookup& env);

}  // namespace ulvane::cli
