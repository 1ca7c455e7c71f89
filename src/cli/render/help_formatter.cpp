/*
 * Assembles the help texts of a CLI11 command tree and reports usage errors with them. HelpFor
 * works out the command path and calls the formatter, whose make_help joins the pieces and calls
 * make_subcommands for the list. Long texts are kept by the command's address, so SetLongHelp has
 * to run before the help is asked for, and after the command has got its HelpFormatter.
 */
#include "cli/render/help_formatter.hpp"

#include <algorithm>
#include <sstream>
#include <vector>

#include "cli/core/command.hpp"

namespace ulvane::cli {

std::string HelpFormatter::make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const {
  // make_subcommands comes back here in All mode, to print each sub-command inside its parent's
  // help; that form leaves out the long help and the global options.
  if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);

  std::ostringstream out;
  if (auto it = longHelp_.find(app); it != longHelp_.end()) {
    out << it->second << "\n";
  } else {
    out << make_description(app);
  }
  out << make_usage(app, name);
  out << make_positionals(app);
  out << make_groups(app, mode);

  // Root options also work after a sub-command, so a sub-command's help lists them as well.
  const CLI::App* root = app;
  while (root->get_parent() != nullptr) root = root->get_parent();
  if (root != app) {
    std::vector<const CLI::Option*> inherited = root->get_options([root](const CLI::Option* opt) {
      return opt != root->get_help_ptr() && opt->nonpositional() && !RootOnly(opt);
    });
    if (!inherited.empty()) out << make_group("Global Options", false, inherited);
  }

  out << make_subcommands(app, mode);
  out << '\n' << make_footer(app);
  return out.str();
}

std::string HelpFormatter::make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const {
  // CLI11 keeps option groups as sub-commands without a name; nobody can type them, so they are
  // not listed.
  std::vector<const CLI::App*> subs =
      app->get_subcommands([](const CLI::App* sub) { return !sub->get_name().empty(); });
  if (subs.empty()) return {};
  // Sorts only this local list of pointers; the command tree keeps its own order.
  std::ranges::sort(subs, {}, [](const CLI::App* sub) { return sub->get_name(); });
  std::ostringstream out;
  out << "\n" << get_label("Subcommands") << ":\n";
  for (const CLI::App* sub : subs) {
    out << (mode == CLI::AppFormatMode::All ? sub->help(sub->get_name(), CLI::AppFormatMode::Sub) + "\n"
                                            : make_subcommand(sub));
  }
  return out.str();
}

std::string HelpFor(const CLI::App* app) {
  // Built from the command upwards: abort, then rollout abort, then ulvane rollout abort under a
  // root named ulvane.
  std::string path = app->get_name();
  for (const CLI::App* a = app->get_parent(); a != nullptr; a = a->get_parent())
    path = a->get_name() + " " + path;
  // Straight to the formatter: App::help() would describe a selected sub-command instead.
  return app->get_formatter()->make_help(app, path, CLI::AppFormatMode::Normal);
}

}  // namespace ulvane::cli

namespace ulvane::cli {

void SetLongHelp(CLI::App* app, std::string text) {
  if (auto formatter = std::dynamic_pointer_cast<HelpFormatter>(app->get_formatter())) {
    formatter->SetLongHelp(app, std::move(text));
  }
}

}  // namespace ulvane::cli

namespace ulvane::cli {

std::string LongHelp(const CLI::App* app) {
  if (auto formatter = std::dynamic_pointer_cast<HelpFormatter>(app->get_formatter())) {
    // An empty stored text counts as none and falls back to the description.
    if (std::string text = formatter->LongHelp(app); !text.empty()) return text;
  }
  return app->get_description();
}

int ReportUsageError(const CLI::App* command, const std::string& message, std::ostream& out,
                     std::ostream& err, const std::vector<std::string>& hints) {
  err << "Error: " << message << "\n";
  for (const std::string& hint : hints) err << hint << "\n";
  err << HelpFor(command);
  out << message << "\n";
  // Nothing here ends the process, so the caller has to pass this status on.
  return 1;
}

}  // namespace ulvane::cli
