// Answers read while they arrive: however the body is cut into pieces, the readers give what
// reading the whole body gives. The first two bytes choose the piece size and the batch.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "sdk/codec/json.hpp"
#include "sdk/http/transport.hpp"
#include "sdk/records.hpp"

namespace {

using namespace ulvane;
using namespace ulvane::sdk;

struct Lines {
  std::vector<std::string> values;
  bool ok = false;
};

Lines whole(const std::string& body) {
  Lines out;
  std::string padded = body;
  padded.reserve(body.size() + kJSONPadding);
  auto r = http::ReadJSONValues(padded, [&](const http::JSONLineValue& v) -> Result<void> {
    out.values.push_back(v.Decode<std::optional<RawJSON>>(ApiVersion::V2) ? "value" : "bad");
    return Ok();
  });
  out.ok = r.has_value();
  return out;
}

Lines streamed(std::string_view body, size_t piece, size_t batch) {
  Lines out;
  http::JSONValueReader reader(
      [&](const http::JSONLineValue& v) -> Result<void> {
        out.values.push_back(v.Decode<std::optional<RawJSON>>(ApiVersion::V2) ? "value" : "bad");
        return Ok();
      },
      batch);
  for (size_t i = 0; i < body.size(); i += piece) reader.Write(body.substr(i, piece));
  out.ok = reader.Finish().has_value();
  return out;
}

// The same reading with its batches read by two worker threads, each into a part of its own.
Lines sideBySide(std::string_view body, size_t piece, size_t batch) {
  struct Parts final : http::JSONValueParts {
    struct Kept final : Part {
      Result<void> Take(const http::JSONLineValue& v) override {
        values.push_back(v.Decode<std::optional<RawJSON>>(ApiVersion::V2) ? "value" : "bad");
        return Ok();
      }
      std::vector<std::string> values;
    };
    std::unique_ptr<Part> NewPart() override { return std::make_unique<Kept>(); }
    void Join(std::unique_ptr<Part> part) override {
      for (auto& v : static_cast<Kept&>(*part).values) values.push_back(std::move(v));
    }
    std::vector<std::string> values;
  } parts;
  Lines out;
  {
    http::JSONValueReader reader(parts, 2, batch);
    for (size_t i = 0; i < body.size(); i += piece) reader.Write(body.substr(i, piece));
    out.ok = reader.Finish().has_value();
  }
  out.values = std::move(parts.values);
  return out;
}

// Copies every record it takes, so that the reader reuses its record: what one element leaves must
// not reach the next.
struct Apps final : RecordSink<App> {
  void Restart() override { apps.clear(); }
  void Add(App& app) override { apps.push_back(app); }
  std::unique_ptr<RecordSink<App>> Fork() override { return std::make_unique<Apps>(); }
  void Join(std::unique_ptr<RecordSink<App>> part) override {
    for (App& app : static_cast<Apps&>(*part).apps) apps.push_back(std::move(app));
  }
  std::vector<App> apps;
};

std::string encoded(const std::vector<App>& apps) {
  auto e = EncodeJSON(apps, ApiVersion::V2);
  return e ? *e : "unencodable";
}

}  // namespace

ULVANE_FUZZ_TARGET(streamed_reading) {
  if (size < 2) return 0;
  const size_t piece = 1 + data[0] % 64;
  const size_t batch = 1 + data[1] % 64;
  const std::string body(fuzz::AsText(data + 2, size - 2));

  // A body the whole reading takes reads the same, value for value, in pieces; one it refuses is
  // refused too (with several faults, the first in stream order may be another one).
  const Lines all = whole(body);
  const Lines parts = streamed(body, piece, batch);
  ULVANE_FUZZ_CHECK(all.ok == parts.ok, "the reading in pieces and the whole reading disagree");
  if (all.ok) ULVANE_FUZZ_CHECK(all.values == parts.values, "the reading in pieces hands over other values");
  // Side by side likewise (before a fault, which values were handed over depends on where the
  // batches were cut, in either reading).
  const Lines side = sideBySide(body, piece, batch);
  ULVANE_FUZZ_CHECK(side.ok == all.ok, "the reading side by side and the whole reading disagree");
  if (all.ok)
    ULVANE_FUZZ_CHECK(side.values == all.values, "the reading side by side hands over other values");

  // An array of records: the same records, or exactly the same error.
  if (body.empty() || body.front() != '[') return 0;
  auto expected = DecodeJSON<std::vector<App>>(body, ApiVersion::V2);
  for (unsigned threads : {1u, 2u}) {
    Apps apps;
    JSONArrayReader<App> reader(ApiVersion::V2, apps, threads, batch);
    for (size_t i = 0; i < body.size(); i += piece) reader.Write(std::string_view(body).substr(i, piece));
    auto read = std::move(reader).Finish();
    ULVANE_FUZZ_CHECK(read.has_value() == expected.has_value(), "an array reads otherwise in pieces");
    if (read && expected) {
      ULVANE_FUZZ_CHECK(encoded(apps.apps) == encoded(*expected), "an array in pieces gives other records");
    } else if (!read && !expected) {
      ULVANE_FUZZ_CHECK(read.error().Message() == expected.error().Message(),
                        "an array in pieces fails otherwise: " + read.error().Message() + " against " +
                            expected.error().Message());
    }
  }
  return 0;
}
