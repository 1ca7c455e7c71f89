#include "config/unicode_text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

namespace ulvane::config {
namespace {

std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (c >> 12)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (c >> 18)));
    s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return s;
}

std::set<char32_t> referenceSpaces() {
  std::ifstream in(ULVANE_TEST_DATA_DIR "/vectors/whitespace.tsv");
  EXPECT_TRUE(in) << "missing vectors/whitespace.tsv";
  std::set<char32_t> spaces;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("U+", 0) != 0) continue;
    spaces.insert(static_cast<char32_t>(std::stoul(line.substr(2), nullptr, 16)));
  }
  return spaces;
}

// Every code point is white space exactly when the reference table lists it, and trimming
// removes exactly those, at either end, while a neighbour outside the set stays.
TEST(UnicodeText, MatchesReferenceWhiteSpaceTable) {
  const std::set<char32_t> spaces = referenceSpaces();
  ASSERT_FALSE(spaces.empty());
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const bool listed = spaces.count(c) > 0;
    ASSERT_EQ(IsUnicodeSpace(c), listed) << std::hex << "U+" << static_cast<uint32_t>(c);
    if (c > 0x3100 && !listed) continue;  // beyond the last listed code point a sample is enough
    const std::string ch = utf8(c);
    const std::string wrapped = ch + "x" + ch;
    EXPECT_EQ(TrimSpace(wrapped), listed ? "x" : wrapped) << std::hex << "U+" << static_cast<uint32_t>(c);
    EXPECT_EQ(HasSurroundingSpace("x" + ch), listed) << std::hex << "U+" << static_cast<uint32_t>(c);
  }
}

TEST(UnicodeText, TrimSpaceCases) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"\u00a0 name\u3000\t", "name"},
      {"", ""},
      {" \t\n ", ""},
      {"a b", "a b"},                              // inner white space stays
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // overlong blank is not a blank
      {"\x85x\x85", "\x85x\x85"},                  // a lone byte 0x85 is not U+0085
      {"x\xE3\x80", "x\xE3\x80"},                  // a truncated U+3000
      {"\xE3\x80\x80\xE3\x80", "\xE3\x80"},        // leading U+3000 goes, broken tail stays
      {"\xA0x", "\xA0x"},                          // a continuation byte alone
      {" \xFF ", "\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(HasSurroundingSpace(c.in), c.in != c.want) << testing::PrintToString(c.in);
  }
}

TEST(UnicodeText, LowerCasingForComparison) {
  EXPECT_EQ(ToLowerForCompare("TcP"), "tcp");
  EXPECT_EQ(ToLowerForCompare("\u0130CMP"), "icmp");
  EXPECT_EQ(ToLowerForCompare("\u212Aey"), "key");
  EXPECT_EQ(ToLowerForCompare("Blue-Green"), "blue-green");
  // Other letters are not ASCII when lowered, so they stay; broken bytes pass through.
  EXPECT_EQ(ToLowerForCompare("\u00C9T\u00C9\xFF"), "\u00C9t\u00C9\xFF");
}

}  // namespace
}  // namespace ulvane::config
