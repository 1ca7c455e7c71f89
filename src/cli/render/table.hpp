#pragma once
// Aligned text tables for people: a heading row and rows of cells, columns separated by two
// spaces. Widths are measured in characters (UTF-8 code points), so escape codes and multi-byte
// text never throw the columns out. Colour and shortening are for terminals only: the caller
// decides with TerminalOf.
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace ulvane::cli {

// How a cell is coloured when colour is on.
enum class Tone { Plain, Good, Warn, Bad };

struct Cell {
  std::string text;
  Tone tone = Tone::Plain;
};

// Where a table goes. width 0: never shorten.
struct TableStyle {
  bool colour = false;
  std::size_t width = 0;
  bool terminal = false;
};

// What standard output is, when `out` is the process's standard output: a terminal (then its
// width, from the terminal or COLUMNS, 0 when neither tells), and whether colour is wanted there
// (not when NO_COLOR is set to anything but the empty text). Any other stream is not a terminal.
TableStyle TerminalOf(const std::ostream& out);

// Characters in `text`: its UTF-8 code points.
std::size_t DisplayWidth(std::string_view text);

// `text` cut to at most `width` characters, the last one then "…".
std::string Shorten(std::string_view text, std::size_t width);

// `text` wrapped in the escape codes of `tone` (unchanged for Plain).
std::string Coloured(std::string_view text, Tone tone);

class Table {
 public:
  // `shrinkable` names the columns that may be shortened to fit the width (long free text such
  // as URLs and differences); the others always show whole.
  explicit Table(std::vector<std::string> headings, std::vector<std::size_t> shrinkable = {});

  // A row with fewer cells than headings is padded with empty cells.
  void AddRow(std::vector<Cell> row);
  bool Empty() const { return rows_.empty(); }

  // Writes the heading and the rows. The last column is not padded, so no line ends in spaces.
  void Write(std::ostream& out, const TableStyle& style) const;

 private:
  std::vector<std::string> headings_;
  std::vector<std::size_t> shrinkable_;
  std::vector<std::vector<Cell>> rows_;
};

}  // namespace ulvane::cli
