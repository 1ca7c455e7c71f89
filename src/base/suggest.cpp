/*
 * Measures a typed word against every candidate by edit distance and keeps the nearest one within
 * a limit that grows with the word's length.
 */
#include "base/suggest.hpp"

#include <algorithm>

namespace ulvane {

std::size_t EditDistance(std::string_view a, std::string_view b) {
  // Optimal string alignment: Levenshtein plus the swap of two neighbours ("lsit" → "list"), the
  // most common typing slip.
  const std::size_t n = a.size(), m = b.size();
  // d[i][j] is the distance between the first i bytes of `a` and the first j of `b`; row and
  // column 0 are pure deletions and insertions.
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[n][m];
}

std::optional<std::string> ClosestWord(std::string_view word, const std::vector<std::string>& candidates) {
  // 5 letters allow 2 edits, 12 letters allow 4.
  const std::size_t limit = std::max<std::size_t>(2, word.size() / 3);
  std::optional<std::string> best;
  std::size_t bestDistance = 0;
  for (const std::string& c : candidates) {
    const std::size_t d = EditDistance(word, c);
    if (d == 0) return std::nullopt;
    // With "ab" the limit is 2, but 2 edits could replace it all, so only distance 1 passes; an
    // empty word never matches.
    if (d > limit || d >= word.size() || (best && d >= bestDistance)) continue;
    best = c;
    bestDistance = d;
  }
  return best;
}

}  // namespace ulvane
