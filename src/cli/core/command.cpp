/*
 * Reports a command's failure on `ctx.out`, flushed before any hint follows on `ctx.err`.
 */
#include "cli/core/command.hpp"

#include "cli/core/hints.hpp"

namespace ulvane::cli {

int ReportFailure(const CommandContext& ctx, std::string_view prefix, const Error& err) {
  ctx.out << prefix << ": " << err.Message() << "\n" << std::flush;
  HintAfterFailure(ctx.settings, err, ctx.err);
  return 1;
}

}  // namespace ulvane::cli
