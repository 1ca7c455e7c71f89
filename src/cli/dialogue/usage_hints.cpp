#include "cli/dialogue/usage_hints.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/suggest.hpp"

namespace ulvane::cli {
namespace {

// The command whose arguments were left over: the first of the selected command path that has
// some, as the parser checks them root first.
const CLI::App* holderOfExtras(const CLI::App& root) {
  for (const CLI::App* app = &root; app != nullptr;) {
    if (app->remaining_size(false) > 0) return app;
    std::vector<CLI::App*> subs = app->get_subcommands();
    app = subs.empty() ? nullptr : subs.front();
  }
  return nullptr;
}

std::vector<std::string> commandNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App* s) { return !s->get_name().empty(); }))
    names.push_back(sub->get_name());
  return names;
}

// Long option names ("--org") of `app` and of the commands above it, whose options it inherits.
std::vector<std::string> optionNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* a = &app; a != nullptr; a = a->get_parent()) {
    for (const CLI::Option* opt : a->get_options()) {
      for (const std::string& n : opt->get_lnames()) names.push_back("--" + n);
    }
  }
  return names;
}

std::string meantInstead(const std::string& meant, const std::string& word) {
  return fmt::format("Did you mean '{}' instead of '{}'?", meant, word);
}

}  // namespace

std::optional<std::string> CommandHint(const CLI::App& command, const std::string& word) {
  if (auto meant = ClosestWord(word, commandNames(command))) return meantInstead(*meant, word);
  return std::nullopt;
}

UsageProblem ExplainParseError(const CLI::App& root, const CLI::App& command, const CLI::ParseError& e) {
  UsageProblem problem{e.what(), {}};
  if (dynamic_cast<const CLI::ExtrasError*>(&e) == nullptr) return problem;
  const CLI::App* holder = holderOfExtras(root);
  if (holder == nullptr) return problem;
  // The parser joins these in reverse; they are kept in the order typed.
  const std::vector<std::string> extras = holder->remaining(false);
  problem.message = fmt::format("{}: {}",
                                extras.size() > 1 ? "The following arguments were not expected"
                                                  : "The following argument was not expected",
                                fmt::join(extras, " "));

  // Unknown words travel up to the root, so the candidates are those of the command typed.
  const std::vector<std::string> commands = commandNames(command);
  const std::vector<std::string> options = optionNames(command);
  for (std::size_t i = 0; i < extras.size(); ++i) {
    // An option typed with its value ("--regin=EU") is named without it.
    const std::string word =
        extras[i].starts_with("--") ? extras[i].substr(0, extras[i].find('=')) : extras[i];
    std::optional<std::string> meant;
    if (word.starts_with("--")) {
      meant = ClosestWord(word, options);
    } else if (i == 0 && !commands.empty()) {
      // Only the first word stands where a command was expected.
      meant = ClosestWord(word, commands);
    }
    if (meant) problem.hints.push_back(meantInstead(*meant, word));
  }
  return problem;
}

std::optional<std::string> ShortOrgHint(const CLI::App& command, const std::vector<std::string>& args) {
  const CLI::Option* org = command.get_option_no_throw("-o");
  if (org == nullptr || !org->check_lname("org")) return std::nullopt;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") break;
    std::string value;
    if (args[i] == "-o" && i + 1 < args.size()) {
      value = args[i + 1];
    } else if (args[i].starts_with("-o") && args[i].size() > 2) {
      value = args[i].substr(args[i][2] == '=' ? 3 : 2);
    } else {
      continue;
    }
    if (value == "json" || value == "table" || value == "text")
      return fmt::format("Hint: -o is --org here; for the output format use --output {}", value);
  }
  return std::nullopt;
}

}  // namespace ulvane::cli
