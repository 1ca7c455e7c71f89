#include "cli/render/table.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iostream>

namespace ulvane::cli {
namespace {

constexpr std::size_t kGap = 2;
// A shortened column keeps at least this much (or its heading, when longer).
constexpr std::size_t kNarrowest = 12;

bool isContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The width of the terminal standard output is on, asked of whichever standard descriptor is on
// it (stdout first); then COLUMNS; 0 (never shorten) when nothing tells: a guess of 80 would cut
// tables that a wider terminal shows whole.
std::size_t terminalWidth() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO, STDIN_FILENO}) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  }
  if (const char* columns = std::getenv("COLUMNS")) {
    std::size_t n = 0;
    const std::string_view text(columns);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && n > 0) return n;
  }
  return 0;
}

}  // namespace

TableStyle TerminalOf(const std::ostream& out) {
  if (&out != &std::cout || ::isatty(STDOUT_FILENO) != 1) return TableStyle{};
  const char* noColor = std::getenv("NO_COLOR");
  return TableStyle{
      .colour = noColor == nullptr || *noColor == '\0', .width = terminalWidth(), .terminal = true};
}

std::size_t DisplayWidth(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !isContinuation(c); }));
}

std::string Shorten(std::string_view text, std::size_t width) {
  if (DisplayWidth(text) <= width) return std::string(text);
  if (width == 0) return {};
  std::size_t kept = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t next = end + 1;
    while (next < text.size() && isContinuation(text[next])) ++next;
    if (kept + 1 == width) break;
    ++kept;
    end = next;
  }
  return std::string(text.substr(0, end)) + "…";
}

std::string Coloured(std::string_view text, Tone tone) {
  const char* code = nullptr;
  switch (tone) {
    case Tone::Plain:
      return std::string(text);
    case Tone::Good:
      code = "\033[32m";
      break;
    case Tone::Warn:
      code = "\033[33m";
      break;
    case Tone::Bad:
      code = "\033[31m";
      break;
  }
  return std::string(code) + std::string(text) + "\033[0m";
}

Table::Table(std::vector<std::string> headings, std::vector<std::size_t> shrinkable)
    : headings_(std::move(headings)), shrinkable_(std::move(shrinkable)) {}

void Table::AddRow(std::vector<Cell> row) {
  row.resize(headings_.size());
  rows_.push_back(std::move(row));
}

void Table::Write(std::ostream& out, const TableStyle& style) const {
  const std::size_t columns = headings_.size();
  std::vector<std::size_t> widths(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    widths[c] = DisplayWidth(headings_[c]);
    for (const auto& row : rows_) widths[c] = std::max(widths[c], DisplayWidth(row[c].text));
  }

  // On a terminal, the widest shrinkable column gives up a character at a time until the table
  // fits or every such column is down to its narrowest.
  if (style.width > 0 && columns > 0) {
    auto total = [&] {
      std::size_t sum = kGap * (columns - 1);
      for (std::size_t w : widths) sum += w;
      return sum;
    };
    while (total() > style.width) {
      std::size_t widest = columns;
      for (std::size_t c : shrinkable_) {
        if (c >= columns) continue;
        const std::size_t floor = std::max(kNarrowest, DisplayWidth(headings_[c]));
        if (widths[c] > floor && (widest == columns || widths[c] > widths[widest])) widest = c;
      }
      if (widest == columns) break;
      --widths[widest];
    }
  }

  std::string text;
  auto line = [&](auto cellOf) {
    for (std::size_t c = 0; c < columns; ++c) {
      const Cell cell = cellOf(c);
      const std::string shown = Shorten(cell.text, widths[c]);
      text += style.colour ? Coloured(shown, cell.tone) : shown;
      if (c + 1 < columns) text.append(widths[c] - DisplayWidth(shown) + kGap, ' ');
    }
    // Cells left empty at the end leave spaces behind.
    while (!text.empty() && text.back() == ' ') text.pop_back();
    text += '\n';
  };
  line([&](std::size_t c) { return Cell{headings_[c], Tone::Plain}; });
  for (const auto& row : rows_) line([&](std::size_t c) { return row[c]; });
  out << text;
}

}  // namespace ulvane::cli
