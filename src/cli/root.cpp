#include "cli/root.hpp"

#include <iostream>
#include <memory>
#include <optional>
#include <string_view>

#include <CLI/CLI.hpp>

#include "cli/commands/app.hpp"
#include "cli/commands/apply.hpp"
#include "cli/commands/completion.hpp"
#include "cli/commands/config_view.hpp"
#include "cli/commands/delete.hpp"
#include "cli/commands/help.hpp"
#include "cli/commands/init.hpp"
#include "cli/commands/instance.hpp"
#include "cli/commands/rollout.hpp"
#include "cli/commands/status.hpp"
#include "cli/commands/version.hpp"
#include "cli/core/choices.hpp"
#include "cli/core/command.hpp"
#include "cli/dialogue/interrupt.hpp"
#include "cli/dialogue/usage_hints.hpp"
#include "cli/render/help_formatter.hpp"
#include "cli/render/output_format.hpp"
#include "cli/setup/resource_options.hpp"
#include "cli/setup/settings_file.hpp"

namespace ulvane::cli {
namespace {

struct Program {
  explicit Program(const EnvLookup& env) : settings(env) {}

  CLI::App root{"A CLI tool for managing Ulvane applications", "ulvane"};
  GlobalOptions globals;
  ResourceOptions resources;
  ApplyOptions apply;
  DeleteOptions deletion;
  StatusOptions status;
  RolloutOptions rollout;
  InitOptions init;
  Settings settings;
  CommandRegistry registry;
  CLI::Option* versionFlag = nullptr;
};

void setupGlobalOptions(Program& p) {
  CLI::App& root = p.root;
  GlobalOptions& g = p.globals;
  AddTextOption(root, "--config", g.config, "config file (default is $HOME/.ulvane.yaml)")->type_name("FILE");
  CLI::Option* baseURL = AddTextOption(root, "--base-url", g.baseURL, "base URL for the Ulvane API");
  CLI::Option* username = AddTextOption(root, "--username", g.username, "username for authentication");
  CLI::Option* password = AddTextOption(root, "--password", g.password, "password for authentication");
  root.add_flag("--password-stdin", g.passwordStdin,
                "read the password from the first line of standard input")
      ->excludes(password);
  CLI::Option* apiVersion =
      AddTextOption(root, "--api-version", g.apiVersion, "API version to use (v1 or v2)")
          ->capture_default_str();
  // Any other value means v2 too; these are the ones to offer.
  SetChoices(apiVersion, {"v1", "v2"});
  CLI::Option* profile = AddTextOption(root, "--profile", g.profile,
                                       "settings profile to use (from the settings file's profiles)")
                             ->type_name("PROFILE");
  root.add_flag("--debug", g.debug)->description("enable debug logging");
  // Root only: after a command, --version is that command's (the application version) or unknown.
  p.versionFlag =
      root.add_flag(std::string(kVersionFlag))->description("print the version of ulvane and exit");

  auto bind = [&p](const std::string& key, CLI::Option* opt, const std::string& value) {
    p.settings.BindOption(key, OptionBinding{[opt] { return opt->count() > 0; }, [&value] { return value; }});
  };
  bind("base_url", baseURL, g.baseURL);
  bind("username", username, g.username);
  bind("password", password, g.password);
  bind("api_version", apiVersion, g.apiVersion);
  bind("profile", profile, g.profile);
}

// The command chosen on the command line: the deepest selected sub-command.
const CLI::App* selectedCommand(const CLI::App& root) {
  const CLI::App* current = &root;
  while (true) {
    std::vector<CLI::App*> subs = current->get_subcommands();
    if (subs.empty()) return current;
    current = subs.front();
  }
}

// A top-level command and the set-up that adds it, with everything below it, to the tree.
struct TopCommand {
  std::string_view name;
  void (*setup)(Program&);
  // Its body reads the whole tree (help texts, completion scripts).
  bool readsTree = false;
};

// The tree's top-level commands; help lists them sorted by name whatever the order here.
constexpr TopCommand kTopCommands[] = {
    {"app", [](Program& p) { SetupAppCommands(p.root, p.registry, p.resources); }},
    {"instance", [](Program& p) { SetupInstanceCommands(p.root, p.registry, p.resources); }},
    {"apply", [](Program& p) { SetupApplyCommand(p.root, p.registry, p.apply); }},
    {"delete", [](Program& p) { SetupDeleteCommand(p.root, p.registry, p.deletion); }},
    {"status", [](Program& p) { SetupStatusCommand(p.root, p.registry, p.status); }},
    {"rollout", [](Program& p) { SetupRolloutCommands(p.root, p.registry, p.rollout); }},
    {"completion", [](Program& p) { SetupCompletionCommand(p.root, p.registry); }, true},
    {"help", [](Program& p) { SetupHelpCommand(p.root, p.registry); }, true},
    {"config", [](Program& p) { SetupConfigCommands(p.root, p.registry); }},
    {"version", [](Program& p) { SetupVersionCommand(p.root, p.registry); }},
    {"init", [](Program& p) { SetupInitCommand(p.root, p.registry, p.init); }},
};

// The root with its global options, before any command is added.
void startTree(Program& p) {
  p.root.formatter(std::make_shared<HelpFormatter>());
  SetLongHelp(&p.root,
              "ulvane is a command line interface for managing Ulvane applications\n"
              "and their instances. It provides functionality to create, show, list, and delete\n"
              "applications and application instances.");
  // One command per run; it also keeps a command word after another one from being read as a
  // second command (so "help app create" hands both words to help).
  p.root.require_subcommand(0, 1);
  setupGlobalOptions(p);
}

// The whole command tree with its options, help texts and command bodies.
void buildTree(Program& p) {
  startTree(p);
  for (const TopCommand& command : kTopCommands) command.setup(p);
}

// The top-level command `args` name, when that is plain before parsing: the first word that is
// neither a global option nor the value of one, with no other command's name anywhere after it
// (a word the whole tree would take for a second command). Null when it is not plain (an option
// the root does not know, "--", a command that reads the whole tree).
const TopCommand* namedCommand(const CLI::App& root, const std::vector<std::string>& args) {
  auto topCommand = [](std::string_view word) -> const TopCommand* {
    for (const TopCommand& command : kTopCommands) {
      if (command.name == word) return &command;
    }
    return nullptr;
  };
  size_t i = 0;
  for (; i < args.size() && args[i].starts_with('-'); ++i) {
    std::string_view word = args[i];
    const size_t equals = word.find('=');
    const CLI::Option* opt = root.get_option_no_throw(std::string(word.substr(0, equals)));
    if (opt == nullptr || word == "-" || word == "--") return nullptr;
    if (opt->get_type_size_max() == 0 || equals != std::string_view::npos) continue;
    if (opt->get_items_expected_min() != 1 || opt->get_items_expected_max() != 1) return nullptr;
    ++i;  // its value
  }
  if (i >= args.size()) return nullptr;
  const TopCommand* named = topCommand(args[i]);
  if (named == nullptr || named->readsTree) return nullptr;
  for (size_t j = i + 1; j < args.size(); ++j) {
    if (topCommand(args[j]) != nullptr) return nullptr;
  }
  return named;
}

// The command `p` parsed, from the settings on: returns its exit status.
int runParsed(Program& p, const CommandRegistry::Entry& entry, const CLI::App* command,
              const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
              const EnvLookup& env) {
  // Where the repeated usage message goes in JSON mode: standard output holds only JSON.
  std::ostream nowhere(nullptr);
  // A completion script is sourced by a shell and JSON is read by a program: a "Using config file:"
  // line in either would break it.
  const bool machineOutput = entry.machineOutput || WantsJSON(command);
  std::ostream& notes = machineOutput ? err : out;
  if (auto loaded = InitConfig(p.settings, p.globals.config, notes, err, env); !loaded) {
    notes << loaded.error().Message() << "\n";
    return 1;
  }
  for (const CLI::Option* opt : entry.required) {
    if (opt->count() == 0)
      return ReportUsageError(command, CLI::RequiredError(opt->get_name()).what(),
                              machineOutput ? nowhere : out, err);
  }
  if (std::optional<std::string> hint = ShortOrgHint(*command, args)) err << *hint << "\n";
  return entry.body(CommandContext{p.settings, p.globals, out, err, in});
}

// A command line that names its command plainly is parsed by a tree holding only that command:
// building the whole tree would cost several times more than running a one-request command's
// own code. Whatever that parse does not settle (help, a usage error, a missing option) is done
// over again with the whole tree, so that every message is the one the whole tree gives.
std::optional<int> runWithNamedCommand(const std::vector<std::string>& args, std::istream& in,
                                       std::ostream& out, std::ostream& err, const EnvLookup& env) {
  Program p(env);
  startTree(p);
  const TopCommand* named = namedCommand(p.root, args);
  if (named == nullptr) return std::nullopt;
  named->setup(p);
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    p.root.parse(reversed);
  } catch (const CLI::Error&) {
    return std::nullopt;
  }
  const CLI::App* command = selectedCommand(p.root);
  const CommandRegistry::Entry* entry = p.registry.Find(command);
  if (p.versionFlag->count() > 0 || entry == nullptr) return std::nullopt;
  for (const CLI::Option* opt : entry->required) {
    if (opt->count() == 0) return std::nullopt;
  }
  return runParsed(p, *entry, command, args, in, out, err, env);
}

int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
        const EnvLookup& env) {
  if (std::optional<int> status = runWithNamedCommand(args, in, out, err, env)) return *status;
  Program p(env);
  buildTree(p);
  // Where the repeated usage message goes in JSON mode: standard output holds only JSON.
  std::ostream nowhere(nullptr);

  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    p.root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << HelpFor(selectedCommand(p.root));
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << HelpFor(selectedCommand(p.root));
    return 0;
  } catch (const CLI::ParseError& e) {
    const CLI::App* command = selectedCommand(p.root);
    const UsageProblem problem = ExplainParseError(p.root, *command, e);
    return ReportUsageError(command, problem.message, WantsJSON(command) ? nowhere : out, err, problem.hints);
  }

  const CLI::App* command = selectedCommand(p.root);
  if (p.versionFlag->count() > 0) {
    // Handed up from a command that has no --version of its own.
    if (command != &p.root) {
      return ReportUsageError(command, CLI::ExtrasError({kVersionFlag}).what(),
                              WantsJSON(command) ? nowhere : out, err);
    }
    out << VersionLine() << "\n";
    return 0;
  }
  const CommandRegistry::Entry* entry = p.registry.Find(command);
  if (entry == nullptr) {
    out << HelpFor(command);
    return 0;
  }
  return runParsed(p, *entry, command, args, in, out, err, env);
}

}  // namespace

int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
        const EnvLookup& env) {
  try {
    return run(args, in, out, err, env);
  } catch (const std::exception& e) {
    err << "Error: " << e.what() << "\n";
    return 1;
  }
}

void VisitCommandTree(const std::function<void(const CLI::App&)>& visit) {
  Program p([](const std::string&) { return std::optional<std::string>(); });
  buildTree(p);
  visit(p.root);
}

int Execute(int argc, char** argv) {
  // A reader that goes away (`| head -1`) ends the command quietly instead of leaving it writing
  // into nothing, or watching forever.
  HandleClosedStdout();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = Run(args, std::cin, std::cout, std::cerr, ProcessEnvironment());
  std::cout.flush();
  return status;
}

}  // namespace ulvane::cli
