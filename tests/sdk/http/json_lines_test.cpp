#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace ulvane::sdk::http
