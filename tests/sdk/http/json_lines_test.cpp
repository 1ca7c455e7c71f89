#include <gtest/gtest.h>

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sdk/codec/raw_json.hpp"
#include "sdk/http/transport.hpp"

namespace ulvane::sdk::http {
namespace {

struct LinesCase {
  std::string name;
  std::string body;
  std::vector<std::string> values;  // what the callback receives, in order
  bool fails;
};
// Test names stay readable in listings: print the case by its name.
void PrintTo(const LinesCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseJSONLinesTest : public ::testing::TestWithParam<LinesCase> {};

TEST_P(ParseJSONLinesTest, YieldsExactValueBytes) {
  const auto& c = GetParam();
  std::vector<std::string> seen;
  auto r = ParseJSONLines(c.body, [&](std::string_view v) {
    seen.emplace_back(v);
    return Ok();
  });
  EXPECT_EQ(seen, c.values);
  if (c.fails) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("failed to decode JSON line: ")) << r.error().Message();
    ASSERT_TRUE(r.error().Cause());
  } else {
    EXPECT_TRUE(r) << r.error().Message();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ParseJSONLinesTest,
    ::testing::Values(
        LinesCase{"Empty", "", {}, false}, LinesCase{"OnlyWhiteSpace", " \n\t\r\n", {}, false},
        LinesCase{"OneObjectPerLine", "{\"a\":1}\n{\"b\":[1,2]}\n", {"{\"a\":1}", "{\"b\":[1,2]}"}, false},
        LinesCase{"NoSeparator", "{\"a\":1}{\"b\":2}", {"{\"a\":1}", "{\"b\":2}"}, false},
        LinesCase{"CrLfAndIndentedValue",
                  "{\r\n  \"a\": {\"x\": \"}\"}\r\n}\r\n[ ]",
                  {"{\r\n  \"a\": {\"x\": \"}\"}\r\n}", "[ ]"},
                  false},
        LinesCase{"ArraysAndEmptyContainers", "[1,{\"a\":[]}] {} []", {"[1,{\"a\":[]}]", "{}", "[]"}, false},
        LinesCase{"AdjacentStrings", "\"abc\"\"d\\\"e\"", {"\"abc\"", "\"d\\\"e\""}, false},
        LinesCase{"StringEndingInEscapedBackslash", "\"a\\\\\" 1", {"\"a\\\\\"", "1"}, false},
        LinesCase{"NumbersAndLiterals",
                  "12  -3.5e+2\n0 true false null",
                  {"12", "-3.5e+2", "0", "true", "false", "null"},
                  false},
        LinesCase{"StringThenNumberWithoutSpace", "\"a\"1", {"\"a\"", "1"}, false},
        LinesCase{"NumberLastInBody", "{\"a\":1} 42", {"{\"a\":1}", "42"}, false},
        LinesCase{"InvalidUtf8PassesThrough",
                  "{\"m\":\"bad \xff byte\"}\n1",
                  {"{\"m\":\"bad \xff byte\"}", "1"},
                  false},
        // Valid JSON that needs a second look: each value is still handed over once, in order.
        LinesCase{"IntegersBeyond64Bits",
                  "{\"n\":123456789012345678901234}\n-9223372036854775809 18446744073709551616",
                  {"{\"n\":123456789012345678901234}", "-9223372036854775809", "18446744073709551616"},
                  false},
        LinesCase{"LoneSurrogateEscapesAfterPlainValues",
                  "{\"a\":1}\n{\"m\":\"x\\ud800y\"}{\"m\":\"\\udc00\"} [2]",
                  {"{\"a\":1}", "{\"m\":\"x\\ud800y\"}", "{\"m\":\"\\udc00\"}", "[2]"},
                  false},
        LinesCase{"LeadingZeroStaysAnError", "{\"a\":1} 0123456789012345678901234", {"{\"a\":1}"}, true},
        LinesCase{"BadEscapeStaysAnError", "{\"a\":1} \"\\x\" {\"b\":2}", {"{\"a\":1}"}, true},
        LinesCase{"EndsInsideObject", "{\"a\":1}\n{\"b\":", {"{\"a\":1}"}, true},
        LinesCase{"EndsInsideArray", "[1]\n[2", {"[1]"}, true},
        LinesCase{"EndsInsideString", "{\"a\":1} \"abc", {"{\"a\":1}"}, true},
        LinesCase{"BadSyntaxAfterValue", "{\"a\":1} xyz", {"{\"a\":1}"}, true},
        LinesCase{"CommaBetweenValues", "{\"a\":1},{\"b\":2}", {"{\"a\":1}"}, true},
        LinesCase{"MissingColon", "{\"a\" 1}", {}, true}, LinesCase{"BadNumber", "123abc", {}, true},
        LinesCase{"StrayCloser", "}{", {}, true}),
    [](const auto& info) { return info.param.name; });

TEST(ParseJSONLines, CallbackErrorStopsAndIsReturnedUnchanged) {
  const Error stop("stop here");
  int calls = 0;
  auto r = ParseJSONLines("{\"a\":1}{\"b\":2}{\"c\":3}", [&](std::string_view) -> Result<void> {
    if (++calls == 2) return Fail(stop);
    return Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(stop));
  EXPECT_EQ(calls, 2);
}

TEST(ParseJSONLines, SingleValueLargerThanOneMegabyte) {
  // The decoder's default batch of 1 MB would reject a single larger value.
  std::string big = "{\"data\":\"" + std::string(3 << 20, 'x') + "\"}";
  std::string body = big + "\n{\"n\":1}";
  std::vector<size_t> sizes;
  auto r = ParseJSONLines(body, [&](std::string_view v) {
    sizes.push_back(v.size());
    return Ok();
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(sizes, (std::vector<size_t>{big.size(), 7}));
}

// What a reader makes of a body: each value decoded as a free JSON value (its compact form), and
// the final error text, if any.
struct Reading {
  std::vector<std::string> values;
  std::string error;
  bool operator==(const Reading&) const = default;
};
void PrintTo(const Reading& r, std::ostream* os) {
  *os << r.values.size() << " values, error \"" << r.error << "\"";
}

std::string compact(const Result<std::optional<RawJSON>>& decoded) {
  if (!decoded) return "error: " + decoded.error().Message();
  return *decoded ? (*decoded)->Text() : "null";
}

// The reference: the text of each value, decoded on its own.
Reading readByText(const std::string& body) {
  Reading out;
  auto r = ParseJSONLines(body, [&](std::string_view v) {
    out.values.push_back(compact(DecodeJSON<std::optional<RawJSON>>(v, ApiVersion::V2)));
    return Ok();
  });
  if (!r) out.error = r.error().Message();
  return out;
}

Reading readParsed(const std::string& body) {
  Reading out;
  auto r = ReadJSONValues(body, [&](const JSONLineValue& v) {
    out.values.push_back(compact(v.Decode<std::optional<RawJSON>>(ApiVersion::V2)));
    return Ok();
  });
  if (!r) out.error = r.error().Message();
  return out;
}

// The reader of a body arriving `piece` bytes at a time, reading whole lines every `batch` bytes.
Reading readStreamed(const std::string& body, size_t piece, size_t batch) {
  Reading out;
  JSONValueReader reader(
      [&](const JSONLineValue& v) -> Result<void> {
        out.values.push_back(compact(v.Decode<std::optional<RawJSON>>(ApiVersion::V2)));
        return Ok();
      },
      batch);
  for (size_t i = 0; i < body.size(); i += piece) reader.Write(std::string_view(body).substr(i, piece));
  if (auto r = reader.Finish(); !r) out.error = r.error().Message();
  return out;
}

// Parts that keep what they were given; only the joined ones count, in the order joined.
struct KeptParts final : JSONValueParts {
  struct Kept final : Part {
    Result<void> Take(const JSONLineValue& v) override {
      values.push_back(compact(v.Decode<std::optional<RawJSON>>(ApiVersion::V2)));
      if (!refuse.empty() && values.back() == refuse) return Fail(Error("stop here"));
      taker = std::this_thread::get_id();
      return Ok();
    }
    std::vector<std::string> values;
    std::string refuse;  // the value to refuse, if any
    std::thread::id taker;
  };
  std::unique_ptr<Part> NewPart() override {
    auto part = std::make_unique<Kept>();
    part->refuse = refuse;
    return part;
  }
  void Join(std::unique_ptr<Part> part) override {
    auto& kept = static_cast<Kept&>(*part);
    EXPECT_EQ(std::this_thread::get_id(), caller) << "parts are joined on the caller's thread";
    for (auto& v : kept.values) joined.push_back(std::move(v));
    if (kept.taker != std::thread::id() && kept.taker != caller) ++takenElsewhere;
  }
  std::thread::id caller = std::this_thread::get_id();
  std::vector<std::string> joined;
  std::string refuse;
  int takenElsewhere = 0;  // parts whose values were taken on another thread
};

// The reader of a body arriving `piece` bytes at a time, its batches read side by side by
// `threads` threads.
Reading readSideBySide(const std::string& body, size_t piece, size_t batch, unsigned threads,
                       int* takenElsewhere = nullptr) {
  KeptParts parts;
  Reading out;
  {
    JSONValueReader reader(parts, threads, batch);
    for (size_t i = 0; i < body.size(); i += piece) reader.Write(std::string_view(body).substr(i, piece));
    if (auto r = reader.Finish(); !r) out.error = r.error().Message();
  }
  out.values = std::move(parts.joined);
  if (takenElsewhere) *takenElsewhere = parts.takenElsewhere;
  return out;
}

// However the body is cut into pieces and batches, and on however many threads its batches are
// read, it reads as the whole body does.
TEST_P(ParseJSONLinesTest, ReadWhileArrivingAsWhole) {
  const auto& c = GetParam();
  const Reading expected = readByText(c.body);
  for (size_t piece : {size_t{1}, size_t{3}, size_t{1} << 20}) {
    for (size_t batch : {size_t{1}, size_t{8}, kJSONStreamBatch}) {
      SCOPED_TRACE(fmt::format("pieces of {}, batches of {}", piece, batch));
      EXPECT_EQ(readStreamed(c.body, piece, batch), expected);
      EXPECT_EQ(readSideBySide(c.body, piece, batch, 3), expected);
    }
  }
}

// The same bodies, with and without room for the parser after them.
TEST_P(ParseJSONLinesTest, ReadJSONValuesDecodesWhatTheTextsDecodeTo) {
  const auto& c = GetParam();
  std::string padded = c.body;
  padded.reserve(c.body.size() + kJSONPadding);
  std::string tight = c.body;
  tight.shrink_to_fit();
  Reading expected = readByText(c.body);
  EXPECT_EQ(readParsed(padded), expected);
  EXPECT_EQ(readParsed(tight), expected);
}

// Bodies larger than one batch: values that straddle batch ends, a value larger than a batch, and
// faults in a later batch all read as a single pass over the text would read them.
TEST(ReadJSONValues, BodiesOfSeveralBatches) {
  auto lines = [](size_t count, size_t width) {
    std::string out;
    for (size_t i = 0; i < count; i++) {
      out += "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(width + i % 7, 'p') + "\"}\n";
    }
    return out;
  };
  const std::string many = lines(3 * kJSONLinesBatch / 400, 180);  // one and a half batches
  const std::string huge = "{\"big\":\"" + std::string(kJSONLinesBatch + 1000, 'x') + "\"}";
  struct Case {
    std::string name;
    std::string body;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"ManySmallValues", many, false},
      {"ValueLargerThanABatch", many + huge + "\n" + lines(10, 5), false},
      {"IntegerBeyond64BitsInALaterBatch", many + "{\"n\":123456789012345678901234}\n{\"m\":1}", false},
      {"BytesThatAreNotUtf8", many + "{\"m\":\"\xff\"}", false},
      {"EndsInsideAValue", many + "{\"n\":", true},
      {"BadSyntaxInALaterBatch", many + "{\"n\":1} xyz", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reading expected = readByText(c.body);
    ASSERT_EQ(expected.error.empty(), !c.fails) << expected.error;
    std::string padded = c.body;
    padded.reserve(c.body.size() + kJSONPadding);
    EXPECT_EQ(readParsed(padded), expected);
    EXPECT_EQ(readStreamed(c.body, 16 << 10, kJSONStreamBatch), expected);
    int elsewhere = 0;
    EXPECT_EQ(readSideBySide(c.body, 16 << 10, kJSONStreamBatch, 3, &elsewhere), expected);
    EXPECT_GT(elsewhere, 0) << "no batch was read on a worker";
  }
}

// A refusal in any batch ends the reading there, whichever batches the workers had read beyond
// it: what was joined is exactly the values up to the refused one.
TEST(JSONValueReader, RefusalInABatchReadSideBySide) {
  std::string body;
  for (int i = 0; i < 4000; ++i)
    body += fmt::format("{{\"n\":{},\"pad\":\"{}\"}}\n", i, std::string(200, 'p'));
  for (size_t refuseAt : {size_t{1}, size_t{1500}, size_t{3999}, size_t{4000}}) {
    SCOPED_TRACE(refuseAt);
    const auto line = [](size_t n) {
      return fmt::format("{{\"n\":{},\"pad\":\"{}\"}}", n, std::string(200, 'p'));
    };
    KeptParts parts;
    parts.refuse = line(refuseAt - 1);
    Result<void> r = Ok();
    {
      JSONValueReader reader(parts, 3, 64 << 10);
      for (size_t i = 0; i < body.size(); i += 16 << 10)
        reader.Write(std::string_view(body).substr(i, 16 << 10));
      r = reader.Finish();
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "stop here");
    ASSERT_EQ(parts.joined.size(), refuseAt);
    EXPECT_EQ(parts.joined.back(),
              fmt::format("{{\"n\":{},\"pad\":\"{}\"}}", refuseAt - 1, std::string(200, 'p')));
  }
}

TEST(ReadJSONValues, CallbackErrorStopsAndIsReturnedUnchanged) {
  const Error stop("stop here");
  int calls = 0;
  auto r = ReadJSONValues("{\"a\":1}{\"b\":2}{\"c\":3}", [&](const JSONLineValue&) -> Result<void> {
    if (++calls == 2) return Fail(stop);
    return Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(stop));
  EXPECT_EQ(calls, 2);
}

// A refusal ends the reading at once: no later value is handed over, whatever still arrives.
TEST(JSONValueReader, CallbackErrorStopsAndIsReturnedUnchanged) {
  const Error stop("stop here");
  int calls = 0;
  JSONValueReader reader(
      [&](const JSONLineValue&) -> Result<void> {
        if (++calls == 2) return Fail(stop);
        return Ok();
      },
      1);
  reader.Write("{\"a\":1}\n{\"b\":2}\n");
  reader.Write("{\"c\":3}\n");
  auto r = reader.Finish();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(stop));
  EXPECT_EQ(calls, 2);
}

// Lines are handed over while the body still arrives, and only the unread rest is held: a value
// is seen before the bytes after it have been written.
TEST(JSONValueReader, HandsOverWholeLinesBeforeTheEnd) {
  std::vector<std::string> seen;
  JSONValueReader reader(
      [&](const JSONLineValue& v) -> Result<void> {
        seen.push_back(compact(v.Decode<std::optional<RawJSON>>(ApiVersion::V2)));
        return Ok();
      },
      16);
  reader.Write("{\"n\":1}\n{\"n\":2}\n{\"n\":");
  EXPECT_EQ(seen, (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}"}));
  reader.Write("3}\n");
  ASSERT_TRUE(reader.Finish());
  EXPECT_EQ(seen, (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}", "{\"n\":3}"}));
}

// What a part throws on a worker (memory running out, say) reaches the caller as it would when
// reading alone, instead of ending the process.
TEST(JSONValueReader, ThrowInABatchReadSideBySideReachesTheCaller) {
  struct Throwing final : JSONValueParts {
    struct Thrower final : Part {
      Result<void> Take(const JSONLineValue&) override {
        if (++taken == 100) throw std::runtime_error("no memory left");
        return Ok();
      }
      int taken = 0;
    };
    std::unique_ptr<Part> NewPart() override { return std::make_unique<Thrower>(); }
    void Join(std::unique_ptr<Part>) override {}
  } parts;
  std::string body;
  for (int i = 0; i < 20000; ++i) body += fmt::format("{{\"n\":{}}}\n", i);
  EXPECT_THROW(
      {
        JSONValueReader reader(parts, 2, 4 << 10);
        for (size_t i = 0; i < body.size(); i += 1024) reader.Write(std::string_view(body).substr(i, 1024));
        (void)reader.Finish();
      },
      std::runtime_error);
}

}  // namespace
}  // namespace ulvane::sdk::http
