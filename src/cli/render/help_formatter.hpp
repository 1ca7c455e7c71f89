#pragma once
// Help texts of the command tree: a command's long help (when it has one) above its usage, its
// sub-commands in alphabetical order, and, below a sub-command's own options, the options it
// inherits from the root.
#include <map>
#include <string>

#include <CLI/CLI.hpp>

namespace ulvane::cli {

class HelpFormatter : public CLI::Formatter {
 public:
  // Shown instead of the short description in `app`'s own help.
  void SetLongHelp(const CLI::App* app, std::string text) { longHelp_[app] = std::move(text); }
  // The long help of `app`; empty when it has none.
  std::string LongHelp(const CLI::App* app) const {
    auto it = longHelp_.find(app);
    return it == longHelp_.end() ? std::string() : it->second;
  }

  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;
  std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override;

 private:
  std::map<const CLI::App*, std::string> longHelp_;
};

// The full help text of `app`, with its usage line naming the whole command path.
std::string HelpFor(const CLI::App* app);

}  // namespace ulvane::cli

namespace ulvane::cli {

// Sets the long help of `app` on the HelpFormatter it uses; no effect under another formatter.
void SetLongHelp(CLI::App* app, std::string text);

// The long help of `app` when it has one, else its short description.
std::string LongHelp(const CLI::App* app);

// Reports a mistake on the command line the way the parser does: "Error: MESSAGE", the `hints`
// one a line, and the command's help on `err`, then MESSAGE on its own line on `out`. Returns the
// exit status, 1.
int ReportUsageError(const CLI::App* command, const std::string& message, std::ostream& out,
                     std::ostream& err, const std::vector<std::string>& hints = {});

}  // namespace ulvane::cli
