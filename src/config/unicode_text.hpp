#pragma once
// Text helpers for values read from deployment files: white space in the Unicode sense (the
// Unicode White_Space property) and the lower-casing used to compare names.
// Inputs are UTF-8; bytes that do not form a valid sequence are never treated as white space.
// All functions are pure and thread-safe.
#include <string>
#include <string_view>

namespace ulvane::config {

// True for U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
bool IsUnicodeSpace(char32_t c);

// `s` without leading and trailing white space; the middle is untouched, invalid UTF-8 included.
std::string_view TrimSpace(std::string_view s);

// True when `s` starts or ends with white space, i.e. TrimSpace(s) != s.
bool HasSurroundingSpace(std::string_view s);

// `s` with every letter whose lower case is ASCII lowered: A-Z, U+0130 (capital I with dot) and
// U+212A (Kelvin sign). Everything else stays as written. That is exactly what matters when the
// result is compared with ASCII names such as "tcp" or "rolling".
std::string ToLowerForCompare(std::string_view s);

}  // namespace ulvane::config
