#pragma once
// Console pieces shared by the declarative commands (apply, delete): the confirmation prompt and
// the plan block.
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace ulvane::cli {

// The first word of the next line of `in`: leading blanks are skipped, the word ends at a blank or
// the line end, the rest of the line is consumed and ignored. An empty line, the end of input or a
// read error give "".
std::string ReadFirstWord(std::istream& in);

enum class Answer { Yes, No, NoInput };

// Writes `prompt` (no newline) to `out`, flushes it and reads the answer from `in`. Yes only for
// exactly "y", "Y", "yes" or "YES"; everything else is no: NoInput when the input had ended (or
// could not be read) before any answer, No otherwise.
Answer Confirm(std::istream& in, std::ostream& out, std::string_view prompt);

// When there are warnings: "\n⚠️  Warnings:" and one "   • WARNING" line each.
void PrintWarnings(std::ostream& out, const std::vector<std::string>& warnings);

// "\n📋 HEADING:", a rule of 50 "=", the summary on its own line, the rule again; then, when there
// are warnings, "\n⚠️  Warnings:" and one "   • WARNING" line each.
void PrintPlanBlock(std::ostream& out, std::string_view heading, std::string_view summary,
                    const std::vector<std::string>& warnings);

}  // namespace ulvane::cli
