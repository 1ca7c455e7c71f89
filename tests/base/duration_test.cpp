/*
 * Checks duration texts in both directions, and the bracketed form of lists. Formatting is held
 * against a table of nanosecond counts and strings read at run time, parsing against cases written
 * in the code. A last loop feeds formatted text back to the parser, so the two must agree.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "base/format.hpp"

namespace ulvane {
namespace {

// Every row of the reference table of Go's time.Duration strings.
TEST(FormatDuration, MatchesReferenceVectors) {
  std::ifstream in(ULVANE_TEST_DATA_DIR "/vectors/durations.tsv");
  ASSERT_TRUE(in) << "missing vectors/durations.tsv";
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    long long ns = std::stoll(line.substr(0, tab));
    EXPECT_EQ(FormatDuration(Duration(ns)), line.substr(tab + 1)) << "ns=" << ns;
    rows++;
  }
  // Without this floor, a table that is empty or holds nothing but comments would pass with no row
  // compared.
  EXPECT_GT(rows, 20);
}

TEST(FormatDuration, FmtPlaceholderUsesCompactForm) {
  EXPECT_EQ(fmt::format("retrying in {}", Duration(std::chrono::milliseconds(1500))), "retrying in 1.5s");
}

// What FormatDuration writes reads back; a unit is always needed, except for "0".
TEST(ParseDuration, OneOrSeveralParts) {
  using namespace std::chrono_literals;
  struct Case {
    const char* text;
    std::optional<Duration> want;
  };
  const Case cases[] = {
      {"0", 0s},
      {"20ms", 20ms},
      {"1.5s", 1500ms},
      {"2m", 2min},
      {"1h", 1h},
      {"1h30m", 90min},
      {"20m0s", 20min},
      {"2h0m0s", 2h},
      {"1m30.5s", 90500ms},
      {"90", std::nullopt},
      {"1h30", std::nullopt},
      {"", std::nullopt},
      {"5d", std::nullopt},
      {"-5s", std::nullopt},
      {"1hm", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    // Asserting that both sides agree on having a value makes the later *c.want valid whenever got
    // is set.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
  // None of these durations is zero, so a failed parse, turned into zero by value_or, shows up as
  // a mismatch.
  for (Duration d : {Duration(20min), Duration(90500ms), Duration(2h + 3s)})
    EXPECT_EQ(ParseDuration(FormatDuration(d)).value_or(Duration{}), d) << FormatDuration(d);
}

TEST(FormatList, Forms) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(FormatErrors({Error("x: file does not exist"), Error("y")}), "[x: file does not exist y]");
}

}  // namespace
}  // namespace ulvane
