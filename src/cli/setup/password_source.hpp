#pragma once
// Where the password comes from, highest first: --password, --password-stdin, ULVANE_PASSWORD,
// ULVANE_PASSWORD_FILE, then the profile in force, then the settings file's top level, each of
// which may set one of `password`, `password_file` and `password_command`. A profile that sets
// any of the three is the place of the password, whatever the top level says (a profile is one
// platform's credentials). Files and commands are read only when a request needs the password,
// and once per run.
#include <chrono>
#include <istream>
#include <optional>  // before base/error.hpp, which uses it without including it
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cli/core/settings.hpp"

namespace ulvane::cli {

enum class PasswordKind {
  None,     // no password anywhere
  Value,    // the password itself: --password, ULVANE_PASSWORD, `password`
  Stdin,    // --password-stdin
  File,     // ULVANE_PASSWORD_FILE, `password_file`
  Command,  // `password_command`
};

struct PasswordChoice {
  PasswordKind kind = PasswordKind::None;
  // The password (Value), the file's path (File) or the command line (Command).
  std::string text;
  // What chose it, for config view: "--password", "--password-stdin", "ULVANE_PASSWORD",
  // "ULVANE_PASSWORD_FILE", "password", "password_file" or "password_command".
  std::string name;
  // Where it was set, as the settings say it: an option, a variable, a profile, a file.
  SettingValue place;
};

// The password source in force. Errors: a profile or the settings file's top level setting more
// than one of the three keys ("the settings file PATH sets more than one of password,
// password_file and password_command (password, password_command); keep one"; "profile 'NAME'
// of the settings file PATH sets ...").
Result<PasswordChoice> ChoosePassword(const Settings& settings, bool passwordStdin);

// The words of a command line as a shell splits them, quotes and backslashes kept in force
// ('...' literal; "..." with \" \\ \$ \` escaped; \x outside quotes is x), nothing expanded.
// Errors: "unterminated quote", "no command".
Result<std::vector<std::string>> SplitCommandLine(std::string_view line);

// How long a password command may take before it is stopped and its run counts as failed.
inline constexpr Duration kPasswordCommandLimit = std::chrono::seconds(30);

// Runs `commandLine` without a shell (standard input from /dev/null, standard error inherited)
// and returns the first line of its output. Errors name the command and never its output:
//   password_command "CMD" cannot be run: <reason>
//   password_command "CMD" failed with exit status N   (also N when killed by signal N: 128+N)
//   password_command "CMD" printed no password (exit status 0)
//   password_command "CMD" did not finish within 30s   (it is killed)
Result<std::string> RunPasswordCommand(const std::string& commandLine,
                                       Duration limit = kPasswordCommandLimit);

// The first line of the file at `path`; a file other users can read is warned about on
// `warnings`. Errors: "cannot read password file PATH: <reason>", "password file PATH holds no
// password on its first line".
Result<std::string> ReadPasswordFile(const std::string& path, std::ostream& warnings);

// The first line of `in`. Error: "--password-stdin: standard input holds no password".
Result<std::string> ReadPasswordLine(std::istream& in);

}  // namespace ulvane::cli
