/*
 * Copies JSON text from left to right in one pass, changing only what the two relax modes cover. A
 * flag tracks whether the scan is inside a string: there it looks at escapes, outside it looks at
 * runs of digits. The helpers read four hex digits and test the 64-bit range; the scan itself
 * reports no errors and leaves judging the syntax to the parser that reads the copy.
 */
#include "sdk/codec/json_relax.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>

namespace ulvane::sdk::detail {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Clears ok when fewer than four characters remain or one is not a hex digit. Digits shift in from
// the left, so d83d gives 0xD83D.
unsigned hexValue(std::string_view s, std::size_t at, bool& ok) {
  unsigned v = 0;
  if (at + 4 > s.size()) {
    ok = false;
    return 0;
  }
  for (std::size_t k = at; k < at + 4; k++) {
    char c = s[k];
    v <<= 4;
    if (isDigit(c)) {
      v |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      ok = false;
      return 0;
    }
  }
  ok = true;
  return v;
}

// Whether simdjson takes the integer as one: unsigned up to 2^64 - 1, negative down to -2^63.
bool fits64(std::string_view digits, bool negative) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  return !negative || v <= (std::uint64_t{1} << 63);
}

}  // namespace

std::string RelaxedJSONCopy(std::string_view s, RelaxMode mode) {
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  bool inString = false;
  while (i < s.size()) {
    char c = s[i];
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\' && i + 1 < s.size()) {
        // Both bytes go out together, so an escaped quote does not end the string and the second
        // backslash of a pair starts no new escape.
        if (s[i + 1] != 'u') {
          out.append(s, i, 2);
          i += 2;
          continue;
        }
        bool ok = false;
        unsigned u = hexValue(s, i + 2, ok);
        if (ok && u >= 0xD800 && u <= 0xDFFF) {
          bool paired = false;
          if (u < 0xDC00 && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
            bool ok2 = false;
            unsigned lo = hexValue(s, i + 8, ok2);
            paired = ok2 && lo >= 0xDC00 && lo <= 0xDFFF;
          }
          if (paired) {
            out.append(s, i, 12);
            i += 12;
          } else {
            out += "\\ufffd";
            i += 6;
          }
          continue;
        }
        out.append(s, i, 2);
        i += 2;
        continue;
      }
      out += c;
      i++;
      continue;
    }
    if (c == '"') {
      inString = true;
      out += c;
      i++;
      continue;
    }
    if (c == '-' || isDigit(c)) {
      const bool negative = c == '-';
      std::size_t j = i + (negative ? 1 : 0);
      const std::size_t digitsStart = j;
      while (j < s.size() && isDigit(s[j])) j++;
      const std::string_view digits = s.substr(digitsStart, j - digitsStart);
      const bool integer = j == s.size() || (s[j] != '.' && s[j] != 'e' && s[j] != 'E');
      // A leading zero is a syntax error, which must stay one.
      const bool tooLarge = integer && digits.size() > 1 && digits[0] != '0' && !fits64(digits, negative);
      if (!tooLarge) {
        out.append(s, i, j - i);
      } else if (mode == RelaxMode::Values) {
        out.append(s, i, j - i);
        out += ".0";
      } else {
        if (negative) out += '-';
        out += "0.";
        // The subtraction cannot wrap: a number that fails fits64 here has at least 19 digits.
        // 18446744073709551616 has 20, so 18 zeros follow the "0.".
        out.append(digits.size() - 2, '0');
      }
      i = j;
      continue;
    }
    out += c;
    i++;
  }
  return out;
}

}  // namespace ulvane::sdk::detail
