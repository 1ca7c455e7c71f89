/*
 * Resolves paths purely as text, in one left-to-right pass that builds the cleaned result.
 * JoinPath and DirPath only cut or glue strings and leave the normalizing to CleanPath.
 */
#include "config/paths.hpp"

namespace ulvane::config {

// For "../x/../../y", the first ".." raises floor to 2, x is added and removed again, the next
// ".." cannot go below floor and is appended, giving "../../y".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // `out` is never shortened below `floor`: the root, or the end of leading ".." elements.
  size_t floor = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    floor = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // Reading path[r + 1] in this test stays in range, because the branch above has taken a dot
      // that ends the path.
      r += 2;
      if (out.size() > floor) {
        size_t w = out.size() - 1;
        while (w > floor && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        floor = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view base, std::string_view path) {
  if (base.empty() && path.empty()) return "";
  // Joining with an empty base would put a slash in front and make a relative path absolute.
  if (base.empty()) return CleanPath(path);
  if (path.empty()) return CleanPath(base);
  std::string joined;
  joined.reserve(base.size() + 1 + path.size());
  joined.append(base).push_back('/');
  joined.append(path);
  return CleanPath(joined);
}

std::string DirPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/b" yields "/" and not an empty string, which cleans to ".".
  return CleanPath(path.substr(0, slash + 1));
}

bool IsAbsPath(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

}  // namespace ulvane::config
