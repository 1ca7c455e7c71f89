/*
 * Prints usage errors and failed calls, and returns 1 for both, so that a command body can end by
 * returning the report itself.
 */
#include "cli/command.hpp"

#include "cli/dialogue/hints.hpp"
#include "cli/render/help_formatter.hpp"

namespace ulvane::cli {

int ReportUsageError(const CLI::App* command, const std::string& message, std::ostream& out,
                     std::ostream& err, const std::vector<std::string>& hints) {
  err << "Error: " << message << "\n";
  for (const std::string& hint : hints) err << hint << "\n";
  err << HelpFor(command);
  out << message << "\n";
  return 1;
}

int ReportFailure(const CommandContext& ctx, std::string_view prefix, const Error& err) {
  // Flushed before the hint, which goes to the other stream, to keep their order.
  ctx.out << prefix << ": " << err.Message() << "\n" << std::flush;
  HintAfterFailure(ctx.settings, err, ctx.err);
  return 1;
}

}  // namespace ulvane::cli
