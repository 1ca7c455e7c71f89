#include "cli/command.hpp"

#include "cli/help_formatter.hpp"

namespace ulvane::cli {

int ReportUsageError(const CLI::App* command, const std::string& message, std::ostream& out,
                     std::ostream& err) {
  err << "Error: " << message << "\n" << HelpFor(command);
  out << message << "\n";
  return 1;
}

int ReportFailure(const CommandContext& ctx, std::string_view prefix, const Error& err) {
  ctx.out << prefix << ": " << err.Message() << "\n";
  return 1;
}

}  // namespace ulvane::cli
