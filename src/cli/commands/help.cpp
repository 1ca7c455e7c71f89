/*
 * Walks down the command tree from the root, one word per level, and writes the help of the
 * command it ends on to standard output with exit status 0.
 */
#include "cli/commands/help.hpp"

#include <memory>
#include <string>
#include <vector>

#include "cli/dialogue/usage_hints.hpp"
#include "cli/render/help_formatter.hpp"

namespace ulvane::cli {

void SetupHelpCommand(CLI::App& root, CommandRegistry& registry) {
  CLI::App* help = root.add_subcommand("help", "Help about any command");
  SetLongHelp(help, "Prints the help of any command, for example: ulvane help app create");
  help->fallthrough();
  // The option holds only a reference to this vector and fills it at parse time, after this
  // function has returned; the copy captured by the body keeps it alive.
  auto topics = std::make_shared<std::vector<std::string>>();
  help->add_option("command", *topics, "the command to describe, as its words");
  registry.Register(help, [&root, help, topics](const CommandContext& ctx) {
    const CLI::App* target = &root;
    // With no words the loop never runs, so plain `help` prints the root's help.
    for (const std::string& word : *topics) {
      std::vector<const CLI::App*> next =
          target->get_subcommands([&word](const CLI::App* sub) { return sub->get_name() == word; });
      if (next.empty()) {
        std::vector<std::string> hints;
        if (auto hint = CommandHint(*target, word)) hints.push_back(*hint);
        return ReportUsageError(help, "unknown help topic \"" + word + "\"", ctx.out, ctx.err, hints);
      }
      target = next.front();
    }
    ctx.out << HelpFor(target);
    return 0;
  });
}

}  // namespace ulvane::cli
