/*
 * Asks a yes/no question over streams and prints the plan and warning blocks. Confirm reads
 * through ReadFirstWord, so an answer uses up one whole line and leaves nothing of it for the next
 * prompt.
 */
#include "cli/render/console.hpp"

namespace ulvane::cli {
namespace {

// '\r' counts as blank, so "yes" from a CRLF line still matches; '\n' is absent because getline
// removes it.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string ReadFirstWord(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return "";
  size_t begin = 0;
  while (begin < line.size() && isBlank(line[begin])) ++begin;
  size_t end = begin;
  while (end < line.size() && !isBlank(line[end])) ++end;
  return line.substr(begin, end - begin);
}

Answer Confirm(std::istream& in, std::ostream& out, std::string_view prompt) {
  out << prompt << std::flush;
  // Checked before reading, because ReadFirstWord gives "" both for an empty line (No) and for
  // ended input (NoInput).
  if (in.peek() == std::istream::traits_type::eof()) return Answer::NoInput;
  std::string word = ReadFirstWord(in);
  return word == "y" || word == "Y" || word == "yes" || word == "YES" ? Answer::Yes : Answer::No;
}

void PrintPlanBlock(std::ostream& out, std::string_view heading, std::string_view summary,
                    const std::vector<std::string>& warnings) {
  // The parentheses matter: braces would make a string of two characters.
  const std::string rule(50, '=');
  out << "\n📋 " << heading << ":\n" << rule << "\n" << summary << "\n" << rule << "\n";
  PrintWarnings(out, warnings);
}

void PrintWarnings(std::ostream& out, const std::vector<std::string>& warnings) {
  if (warnings.empty()) return;
  out << "\n⚠️  Warnings:\n";
  for (const std::string& w : warnings) out << "   • " << w << "\n";
}

}  // namespace ulvane::cli
