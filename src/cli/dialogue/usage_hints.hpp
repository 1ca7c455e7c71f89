#pragma once
// Mistakes on the command line, told better than the parser tells them: arguments it did not
// expect listed in the order they were typed, and for a mistyped command or option the closest
// known one.
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace ulvane::cli {

struct UsageProblem {
  std::string message;             // the parser's report, with unexpected arguments in typed order
  std::vector<std::string> hints;  // "Did you mean 'list' instead of 'lsit'?", one per mistake
};

// "Did you mean 'KNOWN' instead of 'WORD'?" when a sub-command of `command` is close to `word`.
std::optional<std::string> CommandHint(const CLI::App& command, const std::string& word);

// `e` as caught from parsing `root`'s arguments; `command` is the deepest command they selected.
UsageProblem ExplainParseError(const CLI::App& root, const CLI::App& command, const CLI::ParseError& e);

// "Hint: -o is --org here; for the output format use --output json" when `args` give the -o of
// `command`, which is its --org, one of the output format names (json, table, text) as its value:
// the command then runs for an organization of that name.
std::optional<std::string> ShortOrgHint(const CLI::App& command, const std::vector<std::string>& args);

}  // namespace ulvane::cli
