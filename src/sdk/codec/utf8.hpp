#pragma once
// UTF-8 validity as the platform's codec sees it: each byte that does not start a well-formed
// sequence (overlong forms, surrogates and values above U+10FFFF are not well-formed) counts as
// one invalid byte on its own.
#include <cstddef>
#include <string>
#include <string_view>

namespace ulvane::sdk::detail {

// The length (1 to 4) of the well-formed sequence starting at s[0], or 0 when s[0] is an invalid
// byte. n > 0.
inline std::size_t ValidRuneLength(const unsigned char* s, std::size_t n) {
  unsigned char c = s[0];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && s[i] >= lo && s[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
  if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// `text` with every invalid byte replaced by U+FFFD (EF BF BD).
inline std::string ReplaceInvalidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = ValidRuneLength(s + i, text.size() - i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace ulvane::sdk::detail
