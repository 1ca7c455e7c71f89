/*
 * Compares two texts line by line and writes the differences as hunks with context. The texts are
 * split into views, an edit script of kept, removed and added lines is built from them, and the
 * script is then walked once to cut it into hunks. Each script entry carries a position in both
 * texts, from which the hunk headers and the printed lines are taken. Nothing is copied until
 * output, so both texts must stay alive throughout the call.
 */
#include "cli/render/unified_diff.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <vector>

#include <fmt/format.h>

namespace ulvane::cli {
namespace {

// Beyond this many line pairs between the common start and end, no edit is searched for.
constexpr std::size_t kMaxPairs = 4'000'000;

// `ended` takes part in the comparison, so "a" and "a\n" count as different lines and a change of
// only the final line end still shows up.
struct Line {
  std::string_view text;  // without its line end
  bool ended = true;      // followed by "\n"
  bool operator==(const Line&) const = default;
};

// "a\nb" gives "a" (ended) and "b" (not ended); "a\n" gives one line, with no empty one after it;
// an empty text gives none.
std::vector<Line> linesOf(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back({text, false});
      break;
    }
    lines.push_back({text.substr(0, end), true});
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Both indices are set for each kind: for a removed or added line, the other index is where that
// text would go on. A hunk header needs this when its first line exists on one side only.
struct Op {
  char kind;  // ' ', '-' or '+'
  std::size_t oldIndex;
  std::size_t newIndex;
};

// The edit script from a to b: unchanged, removed and added lines in order.
std::vector<Op> editScript(const std::vector<Line>& a, const std::vector<Line>& b) {
  std::size_t start = 0;
  while (start < a.size() && start < b.size() && a[start] == b[start]) ++start;
  // The suffix scan stops at `start`, so a line is not counted in both the common start and the
  // common end. For "x" against "x", "x" the prefix takes the first line and one added line
  // remains.
  std::size_t endA = a.size(), endB = b.size();
  while (endA > start && endB > start && a[endA - 1] == b[endB - 1]) --endA, --endB;

  std::vector<Op> ops;
  for (std::size_t i = 0; i < start; ++i) ops.push_back({' ', i, i});
  const std::size_t n = endA - start, m = endB - start;
  if (n * m <= kMaxPairs && n > 0 && m > 0) {
    // Longest common subsequence of the middle, from its end, so the script is read forwards.
    std::vector<std::uint32_t> lcs((n + 1) * (m + 1), 0);
    // The table has one extra row and column that stay 0; they stand for an exhausted side and end
    // the recurrence without special cases.
    auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return lcs[i * (m + 1) + j]; };
    for (std::size_t i = n; i-- > 0;) {
      for (std::size_t j = m; j-- > 0;) {
        at(i, j) = a[start + i] == b[start + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
      }
    }
    std::size_t i = 0, j = 0;
    while (i < n || j < m) {
      if (i < n && j < m && a[start + i] == b[start + j]) {
        // A tie goes to removal, so a replaced line prints as "-" before "+": for one differing
        // line on each side both neighbours are 0, and 0 >= 0 picks "-".
        ops.push_back({' ', start + i++, start + j++});
      } else if (j == m || (i < n && at(i + 1, j) >= at(i, j + 1))) {
        ops.push_back({'-', start + i++, start + j});
      } else {
        ops.push_back({'+', start + i, start + j++});
      }
    }
  } else {
    // Also the path for a pure insertion or removal, where one of the loops runs zero times and no
    // table is needed.
    for (std::size_t i = start; i < endA; ++i) ops.push_back({'-', i, start});
    for (std::size_t j = start; j < endB; ++j) ops.push_back({'+', endA, j});
  }
  for (std::size_t i = endA, j = endB; i < a.size(); ++i, ++j) ops.push_back({' ', i, j});
  return ops;
}

// "-3,4" as diff writes a range: a one-line range without its length, an empty one at the line
// before it.
std::string range(std::size_t start, std::size_t length) {
  // Indices count from 0 and headers from 1: start 4 gives "5" for one line, "5,3" for three and
  // "4,0" for none.
  if (length == 1) return fmt::format("{}", start + 1);
  return fmt::format("{},{}", length == 0 ? start : start + 1, length);
}

std::string paint(std::string_view text, const char* code, bool colour) {
  if (!colour) return std::string(text);
  return fmt::format("\033[{}m{}\033[0m", code, text);
}

}  // namespace

std::string UnifiedDiff(std::string_view oldText, std::string_view newText, std::string_view oldLabel,
                        std::string_view newLabel, const DiffStyle& style) {
  if (oldText == newText) return {};
  const std::vector<Line> a = linesOf(oldText);
  const std::vector<Line> b = linesOf(newText);
  const std::vector<Op> ops = editScript(a, b);
  std::string out = paint(fmt::format("--- {}", oldLabel), "1", style.colour) + "\n" +
                    paint(fmt::format("+++ {}", newLabel), "1", style.colour) + "\n";
  std::size_t k = 0;
  while (k < ops.size()) {
    while (k < ops.size() && ops[k].kind == ' ') ++k;
    if (k == ops.size()) break;
    // A hunk: the change at k with its context, joined with the next change while their
    // contexts meet.
    const std::size_t first = k > style.context ? k - style.context : 0;
    std::size_t last = k;  // one past the hunk
    while (true) {
      while (last < ops.size() && ops[last].kind != ' ') ++last;
      std::size_t same = 0;
      while (last + same < ops.size() && ops[last + same].kind == ' ') ++same;
      // Contexts that touch or overlap are merged. With a context of 3, six unchanged lines
      // between two changes keep them in one hunk; seven split it, leaving out the middle line.
      if (last + same < ops.size() && same <= 2 * style.context) {
        last += same;
        continue;
      }
      last += std::min(same, style.context);
      break;
    }
    std::size_t oldLen = 0, newLen = 0;
    for (std::size_t i = first; i < last; ++i) {
      if (ops[i].kind != '+') ++oldLen;
      if (ops[i].kind != '-') ++newLen;
    }
    out += paint(fmt::format("@@ -{} +{} @@", range(ops[first].oldIndex, oldLen),
                             range(ops[first].newIndex, newLen)),
                 "36", style.colour) +
           "\n";
    for (std::size_t i = first; i < last; ++i) {
      const Op& op = ops[i];
      const Line& line = op.kind == '+' ? b[op.newIndex] : a[op.oldIndex];
      const std::string text = std::string(1, op.kind) + std::string(line.text);
      out += op.kind == '-'   ? paint(text, "31", style.colour)
             : op.kind == '+' ? paint(text, "32", style.colour)
                              : text;
      out += "\n";
      if (!line.ended) out += "\\ No newline at end of file\n";
    }
    // Moves past the hunk, which holds at least the change at `k`, so the loop advances. The next
    // hunk's leading context cannot reach back into this one, since a longer gap than two contexts
    // separates them.
    k = last;
  }
  return out;
}

bool DiffColour(const std::ostream& out) {
  int fd = -1;
  // Streams are recognised by address, so any other stream, such as a string stream, keeps -1 and
  // gets no colour.
  if (&out == &std::cout) fd = STDOUT_FILENO;
  if (&out == &std::cerr) fd = STDERR_FILENO;
  if (fd < 0 || ::isatty(fd) != 1) return false;
  const char* noColor = std::getenv("NO_COLOR");
  return noColor == nullptr || *noColor == '\0';
}

}  // namespace ulvane::cli
