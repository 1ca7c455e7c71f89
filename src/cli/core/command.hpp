#pragma once
// What every command of the tree shares: the global options, the context a command body runs
// in, and the registry that tells command groups (help only) from commands with a body.
#include <functional>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/error.hpp"
#include "cli/core/settings.hpp"

namespace ulvane::cli {

// The options defined on the root and accepted by every command.
struct GlobalOptions {
  std::string config;             // settings file; empty: .ulvane.yaml in the home directory
  std::string baseURL;            // settings key base_url
  std::string username;           // settings key username
  std::string password;           // settings key password
  bool passwordStdin = false;     // the password is the first line of standard input
  std::string apiVersion = "v2";  // settings key api_version
  std::string profile;            // settings key profile: the settings file's profile to use
  bool debug = false;             // trace every platform request on standard error
};

// Everything a command body may use. Bodies read answers to prompts from `in`, write results and
// their failures to `out`, progress and traces to `err`, and return the exit status.
struct CommandContext {
  const Settings& settings;
  const GlobalOptions& globals;
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
};

using CommandBody = std::function<int(const CommandContext&)>;

class CommandRegistry {
 public:
  struct Entry {
    CommandBody body;
    // Checked after the settings are loaded, in this order; the first one missing is reported.
    std::vector<const CLI::Option*> required;
    // The command's standard output is meant for a program (a completion script), so notes of
    // the settings loader go to standard error instead.
    bool machineOutput = false;
  };

  void Register(const CLI::App* command, CommandBody body, std::vector<const CLI::Option*> required = {}) {
    entries_[command] = Entry{std::move(body), std::move(required), false};
  }
  void RegisterMachineOutput(const CLI::App* command, CommandBody body) {
    entries_[command] = Entry{std::move(body), {}, true};
  }
  // nullptr for a command without a body (the root and the command groups).
  const Entry* Find(const CLI::App* command) const {
    auto it = entries_.find(command);
    return it == entries_.end() ? nullptr : &it->second;
  }

 private:
  std::map<const CLI::App*, Entry> entries_;
};

// A failed command: "PREFIX: MESSAGE" on `ctx.out` (the resource commands report there).
// Returns the exit status, 1.
int ReportFailure(const CommandContext& ctx, std::string_view prefix, const Error& err);

// The root's --version. Unlike the root's other options, sub-commands do not inherit it: several
// have a --version of their own (the application version).
inline constexpr const char* kVersionFlag = "--version";

// Whether `option`, an option of the root, is one that sub-commands do not inherit.
inline bool RootOnly(const CLI::Option* option) {
  return option->get_name() == kVersionFlag;
}

// Declares a text option that, like every option here, keeps the last value when repeated.
inline CLI::Option* AddTextOption(CLI::App& app, const std::string& names, std::string& value,
                                  const std::string& help) {
  return app.add_option(names, value, help)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

}  // namespace ulvane::cli
