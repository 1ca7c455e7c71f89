/*
 * Trims and lower-cases UTF-8 text by decoding only as many bytes as each decision needs.
 * TrimSpace decodes from both ends inward until a character is not white space or not valid, and
 * HasSurroundingSpace builds on it. ToLowerForCompare handles ASCII directly and decodes the rest.
 */
#include "config/unicode_text.hpp"

#include <cstdint>

namespace ulvane::config {
namespace {

struct Rune {
  char32_t value;  // kInvalid when the bytes are not valid UTF-8
  size_t size;     // bytes consumed, at least 1 for a non-empty input
};

// Lies above U+10FFFF, so no decoded character can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Strict decoding: overlong forms, surrogates and values above U+10FFFF are invalid, so a
// disguised blank such as C0 A0 is never taken for white space.
Rune decodeFirst(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t need;
  char32_t min;
  char32_t value;
  // C0 and C1 could only start overlong forms, and F5 upward only values beyond U+10FFFF, so they
  // fall to the last branch.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 2, min = 0x80, value = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 3, min = 0x800, value = c0 & 0x0F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 4, min = 0x10000, value = c0 & 0x07;
  } else {
    return {kInvalid, 1};
  }
  if (s.size() < need) return {kInvalid, 1};
  for (size_t i = 1; i < need; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {kInvalid, 1};
    // Each continuation byte adds six bits: E2 80 89 goes 0x2, 0x80, 0x2009.
    value = (value << 6) | (b(i) & 0x3F);
  }
  // The minimum catches overlong forms the lead byte lets through: E0 80 A0 decodes to 0x20, below
  // 0x800.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {kInvalid, 1};
  return {value, need};
}

// The input must not be empty, as s[n - 1] is read at once.
Rune decodeLast(std::string_view s) {
  const size_t n = s.size();
  if (static_cast<uint8_t>(s[n - 1]) < 0x80) return {static_cast<uint8_t>(s[n - 1]), 1};
  // Walk back over at most three continuation bytes to the lead byte.
  size_t start = n - 1;
  const size_t lowest = n >= 4 ? n - 4 : 0;
  while (start > lowest && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
  Rune r = decodeFirst(s.substr(start));
  // The sequence must end exactly at the end of the text. In E2 80 89 80 the lead byte covers only
  // three bytes, so the stray fourth makes the tail invalid.
  if (r.value == kInvalid || start + r.size != n) return {kInvalid, 1};
  return r;
}

}  // namespace

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The result is a view into the caller's bytes and must not outlive them.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = decodeFirst(s);
    if (r.value == kInvalid || !IsUnicodeSpace(r.value)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    Rune r = decodeLast(s);
    if (r.value == kInvalid || !IsUnicodeSpace(r.value)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

bool HasSurroundingSpace(std::string_view s) {
  // Trimming only removes bytes, so comparing sizes is enough.
  return TrimSpace(s).size() != s.size();
}

std::string ToLowerForCompare(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      ++i;
      continue;
    }
    if (static_cast<uint8_t>(c) < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    Rune r = decodeFirst(s.substr(i));
    // The replacement is one byte while the input advances by two or three, so the result can be
    // shorter than s.
    if (r.value == 0x130) {
      out.push_back('i');
    } else if (r.value == 0x212A) {
      out.push_back('k');
    } else {
      // An invalid byte has size 1 and is copied as it is, so the loop still advances.
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

}  // namespace ulvane::config
