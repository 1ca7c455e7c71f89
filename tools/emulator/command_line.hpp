#pragma once
// The command line of ulvane-emulator.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/error.hpp"
#include "tools/emulator/emulator.hpp"
#include "tools/emulator/server.hpp"

namespace ulvane::emulator {

struct Settings {
  Options emulator;
  ServerOptions server;  // without the log
  bool quiet = false;
  std::string stateFile;
  bool helpShown = false;  // --help or --version was given; the text to print is in `helpText`
  std::string helpText;
};

// Builds the command line's options and hands them to `visit` (for the manual page); nothing is
// parsed.
void DescribeCommandLine(const std::function<void(const CLI::App&)>& visit);

// Parses the arguments (without the program name). Errors name the bad option or value, never a
// password.
Result<Settings> ParseCommandLine(const std::vector<std::string>& args);

// "20ms", "1.5s", "2m", "1h", "0": a non-negative duration.
Result<Millis> ParseDuration(std::string_view text);

// "NAME:PASSWORD"; the password may contain ':'.
Result<std::pair<std::string, std::string>> ParseUser(std::string_view text);

// One "NAME:PASSWORD" a line; blank lines and lines starting with '#' are skipped.
Result<void> ParseUsersText(std::string_view text, std::map<std::string, std::string>& users);

// "TARGET" or "TARGET:COUNT".
Result<FaultRule> ParseFaultRule(std::string_view text);

}  // namespace ulvane::emulator
