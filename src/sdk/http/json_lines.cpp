#include <simdjson.h>

#include <algorithm>
#include <string>

#include "sdk/codec/json_relax.hpp"
#include "sdk/http/transport.hpp"

namespace ulvane::sdk::http {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its first byte does not
// begin one (overlong forms, surrogates and values past U+10FFFF are invalid).
size_t validSequence(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// A copy in which every byte that is not part of valid UTF-8 becomes '?'. Byte offsets stay the
// same, so values found in the copy are sliced from the original: bad bytes pass through to the
// callback the way a lenient decoder would keep them, instead of failing the whole body.
simdjson::padded_string sanitized(std::string_view body) {
  simdjson::padded_string copy(body);
  char* out = copy.data();
  for (size_t i = 0; i < body.size();) {
    size_t n = validSequence(body.substr(i));
    if (n == 0) {
      out[i] = '?';
      n = 1;
    }
    i += n;
  }
  return copy;
}

bool isWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// End (one past) of the scalar value starting at `start` of an already validated document.
// The decoder's own slice of a scalar is not exact, so scalars are measured here.
size_t scalarEnd(std::string_view text, size_t start) {
  size_t i = start;
  if (text[i] == '"') {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return text.size();
  }
  static constexpr std::string_view kScalarChars = "0123456789+-.eEtruefalsn";
  while (i < text.size() && kScalarChars.find(text[i]) != std::string_view::npos) ++i;
  return i;
}

using Callback = std::function<Result<void>(std::string_view)>;

Result<void> decodeFailure(std::string_view why) {
  return Fail(Wrap(Error(std::string(why)), "failed to decode JSON line"));
}

// The end of one pass over the values.
struct Pass {
  Result<void> result = Ok();
  // The decoder stopped at something a relaxed copy may cure (see json_relax.hpp).
  bool relaxable = false;
};

// Hands the values of `text` after the first `skip` to `callback`, sliced from `body` (which
// `text` is aligned with byte for byte); `delivered` counts the values handed over.
Pass readValues(const simdjson::padded_string& text, std::string_view body, size_t skip, size_t& delivered,
                const Callback& callback) {
  simdjson::dom::parser parser;
  simdjson::dom::document_stream stream;
  // One batch for the whole body: a smaller batch rejects any single value larger than it.
  size_t batch = std::max<size_t>(text.size(), simdjson::dom::MINIMAL_BATCH_SIZE);
  if (auto err = parser.parse_many(text.data(), text.size(), batch).get(stream)) {
    return {decodeFailure(simdjson::error_message(err))};
  }
  std::string_view view(text.data(), text.size());
  size_t index = 0;
  for (auto it = stream.begin(); it != stream.end(); ++it, ++index) {
    auto doc = *it;
    if (auto err = doc.error()) {
      return {decodeFailure(simdjson::error_message(err)),
              err == simdjson::NUMBER_ERROR || err == simdjson::STRING_ERROR};
    }
    if (index < skip) continue;
    size_t start = it.current_index();
    size_t end = 0;
    if (view[start] == '{' || view[start] == '[') {
      end = start + it.source().size();
    } else {
      end = scalarEnd(view, start);
    }
    if (auto r = callback(body.substr(start, end - start)); !r) return {r};
    ++delivered;
  }
  if (stream.truncated_bytes() != 0) return {decodeFailure("unexpected EOF")};
  return {};
}

}  // namespace

Result<void> ParseJSONLines(std::string_view body, const Callback& callback) {
  if (std::all_of(body.begin(), body.end(), isWhiteSpace)) return Ok();

  simdjson::padded_string text =
      simdjson::validate_utf8(body.data(), body.size()) ? simdjson::padded_string(body) : sanitized(body);
  size_t delivered = 0;
  Pass pass = readValues(text, body, 0, delivered, callback);
  if (!pass.relaxable) return pass.result;

  // Valid JSON the decoder refuses (a number beyond 64 bits, a lone surrogate escape): go on
  // after the values already handed over, in a copy that keeps every offset.
  std::string_view view(text.data(), text.size());
  std::string relaxed = detail::RelaxedJSONCopy(view, detail::RelaxMode::SameLength);
  if (relaxed == view) return pass.result;
  return readValues(simdjson::padded_string(relaxed), body, delivered, delivered, callback).result;
}

}  // namespace ulvane::sdk::http
