#include "config/yaml_error.hpp"

#include <yaml-cpp/depthguard.h>

#include <cstdint>

namespace ulvane::config {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t utf8Length(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t c = b(0);
  size_t n;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
  }
  if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
  if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
  if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
  if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
  return n;
}

// Control bytes and invalid UTF-8 escaped, so that a message never carries raw input bytes to
// a terminal.
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (size_t n = c >= 0x80 ? utf8Length(s.substr(i)) : 0; n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    }
  }
  return out;
}

}  // namespace

Error YamlErrorAt(const YAML::Mark& mark, std::string_view message) {
  if (mark.is_null()) return Errorf("yaml: {}", message);
  return Errorf("yaml: line {}, column {}: {}", mark.line + 1, mark.column + 1, message);
}

Error YamlReaderError(const YAML::Exception& e) {
  // yaml-cpp reports this as a bare "bad file" with a position that points nowhere useful.
  if (const auto* deep = dynamic_cast<const YAML::DeepRecursion*>(&e)) {
    return Errorf("yaml: document nested too deeply (more than {} levels)", deep->depth() - 1);
  }
  return YamlErrorAt(e.mark, printable(e.msg));
}

std::string QuoteExcerpt(std::string_view text, size_t limit) {
  const bool cut = text.size() > limit;
  if (cut) {
    // Do not split a UTF-8 sequence: back up to its lead byte.
    size_t end = limit;
    while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
  }
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted = printable(quoted);
  quoted.push_back('"');
  if (cut) quoted += "...";
  return quoted;
}

}  // namespace ulvane::config
