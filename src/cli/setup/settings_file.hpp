#pragma once
// Loading of the settings file into the settings store: runs once per command run, after the
// command line has been parsed and before the command's required options are checked.
#include <ostream>
#include <string>

#include "base/error.hpp"
#include "cli/core/settings.hpp"

namespace ulvane::cli {

// The user's home directory: HOME when set and not empty, else the password database entry of
// the real user. Fails when neither gives one.
Result<std::string> UserHomeDir(const EnvLookup& env);

// Switches on the ULVANE_ environment lookup and the explicit variable bindings, then reads the
// settings file: `configPath` when not empty, else .ulvane.yaml (or .ulvane.yml) in the home
// directory. A file that was read is announced on `out` as "Using config file: PATH"; its keys
// that the store does not read, and a password in it that other users can read, are warned about
// on `err`. A file that is unreadable or malformed (or a --config file that is missing) is skipped
// with a warning on `err` that gives the reason; no settings file in the home directory is no
// news. Fails only when no `configPath` was given and the home directory cannot be determined.
//
// The profile in force is the one --profile, ULVANE_PROFILE or the file's top-level `profile:`
// names (that order). One the file does not define is recorded as the settings' ProfileError:
// "unknown profile 'NAME' (from WHERE) in the settings file PATH; did you mean 'X'?; known
// profiles: A, B", or that no file or no profiles were there; the keys the profiles hold that the
// store does not read, and problems of the `profiles:` mapping, are warned about like the others.
Result<void> InitConfig(Settings& settings, const std::string& configPath, std::ostream& out,
                        std::ostream& err, const EnvLookup& env);

// Where the choice of the profile came from: "option --profile", "environment variable
// ULVANE_PROFILE", "the settings file's 'profile' key".
std::string ProfileSelectionText(const SettingValue& selection);

}  // namespace ulvane::cli
