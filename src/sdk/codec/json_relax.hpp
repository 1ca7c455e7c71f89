#pragma once
// Valid JSON that simdjson refuses but the platform's decoder reads: integers beyond the 64-bit
// range (read as floats there) and escaped UTF-16 surrogates that do not form a pair (read as
// U+FFFD). Both parsers of the client (the record decoder and the reader of concatenated values)
// rewrite these before a second parse, and only after a first parse failed, so well-formed
// answers pay nothing. Real syntax errors are left as they are and stay errors.
#include <string>
#include <string_view>

namespace ulvane::sdk::detail {

enum class RelaxMode {
  // For decoding values: an integer beyond 64 bits gets ".0" appended, so a float member
  // receives its value; a lone surrogate escape becomes "\ufffd".
  Values,
  // For finding where values begin and end: the copy has the length of the input, byte for byte
  // aligned with it. An integer beyond 64 bits is overwritten by a float of the same length
  // ("0.000", sign kept); a lone surrogate escape becomes "\ufffd" (also six bytes).
  SameLength,
};

// `text` with the rewrites above; unchanged when there is nothing to rewrite.
std::string RelaxedJSONCopy(std::string_view text, RelaxMode mode);

}  // namespace ulvane::sdk::detail
