#pragma once
// Unified diffs of two texts, for people: the form of `diff -u`, optionally coloured.
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace ulvane::cli {

struct DiffStyle {
  bool colour = false;      // headers bold, hunk lines cyan, removed lines red, added lines green
  std::size_t context = 3;  // unchanged lines around each change
};

// "--- OLDLABEL", "+++ NEWLABEL", then the hunks ("@@ -1,4 +1,4 @@", and " ", "-" or "+" before
// each line), as `diff -u` writes them; a last line without a line end is followed by
// "\ No newline at end of file". "" when the texts are equal. Lines are compared byte for byte (a
// carriage return is part of its line). The common start and end are found at once; between them
// the shortest edit is searched for up to 4 million line pairs, beyond that the part between
// shows as removed and added whole.
std::string UnifiedDiff(std::string_view oldText, std::string_view newText, std::string_view oldLabel,
                        std::string_view newLabel, const DiffStyle& style = {});

// Whether a diff written to `out` is coloured: `out` is standard output or standard error, that
// descriptor is a terminal, and NO_COLOR is unset or empty.
bool DiffColour(const std::ostream& out);

}  // namespace ulvane::cli
