// The reader of bodies made of concatenated JSON values.
#include <string>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "sdk/codec/raw_json.hpp"
#include "sdk/http/transport.hpp"

ULVANE_FUZZ_TARGET(json_lines) {
  std::string_view body = ulvane::fuzz::AsText(data, size);
  std::vector<std::string_view> values;
  auto result = ulvane::sdk::http::ParseJSONLines(body, [&](std::string_view value) -> ulvane::Result<void> {
    values.push_back(value);
    return ulvane::Ok();
  });
  (void)result;

  // Every value is a non-empty slice of the body, the slices in order and apart, and each one
  // read on its own is that one value again.
  const char* next = body.data();
  for (std::string_view value : values) {
    ULVANE_FUZZ_CHECK(!value.empty(), "an empty value");
    ULVANE_FUZZ_CHECK(value.data() >= next && value.data() + value.size() <= body.data() + body.size(),
                      "a value outside the body or out of order");
    next = value.data() + value.size();
    int count = 0;
    auto again =
        ulvane::sdk::http::ParseJSONLines(value, [&](std::string_view inner) -> ulvane::Result<void> {
          ULVANE_FUZZ_CHECK(inner == value, "a value reads back as another");
          ++count;
          return ulvane::Ok();
        });
    ULVANE_FUZZ_CHECK(again.has_value() && count == 1, "a value does not read back alone");
    // The record decoder takes every value the reader hands over as one JSON value.
    auto raw = ulvane::sdk::RawJSON::Parse(value);
    ULVANE_FUZZ_CHECK(raw.has_value(),
                      "the decoder refuses a value: " + (raw ? std::string() : raw.error().Message()));
  }
  return 0;
}
