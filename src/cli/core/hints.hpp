#pragma once
// Hints on standard error where a user is likely to be stuck. They add to a command's own report,
// never change it, and say only what the program knows for certain.
#include <ostream>
#include <string_view>

#include "base/error.hpp"
#include "cli/core/settings.hpp"

namespace ulvane::cli {

// After a failure: when the platform answered 401 and the settings lack a user name or a
// password (without both none is sent), which options, variables and settings-file keys provide
// them. Nothing otherwise.
void HintAfterFailure(const Settings& settings, const Error& err, std::ostream& out);

// After the confirmation prompt met the end of its input: nothing was changed, and --auto-approve
// approves without asking. Off a terminal (a pipeline that forgot --auto-approve, whose job would
// otherwise pass without a word) the line says so in the pipeline's terms.
void NoteUnansweredPrompt(std::ostream& out, bool inputIsTerminal);

// After a deletion the platform answered 404 (which counts as success): "Note: the platform has no
// WHAT: nothing was there to delete".
void NoteNothingDeleted(std::string_view what, std::ostream& out);

}  // namespace ulvane::cli
