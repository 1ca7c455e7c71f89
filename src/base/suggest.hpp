#pragma once
// "Did you mean ...?": the known word closest to a mistyped one.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ulvane {

// Edits (insertions, deletions, substitutions, swaps of two neighbours) that turn `a` into `b`.
std::size_t EditDistance(std::string_view a, std::string_view b);

// The candidate closest to `word`, the first one of equal distance winning, when it is close
// enough to be what was meant: at most two edits, or a third of the word's length if that is
// more, and never the whole word. None for an exact match or when nothing is close.
std::optional<std::string> ClosestWord(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace ulvane
