#include <gtest/gtest.h>

#include <fstream>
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
  EXPECT_GT(rows, 20);
}

TEST(FormatDuration, FmtPlaceholderUsesCompactForm) {
  EXPECT_EQ(fmt::format("retrying in {}", Duration(std::chrono::milliseconds(1500))), "retrying in 1.5s");
}

TEST(FormatList, Forms) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(FormatErrors({Error("x: file does not exist"), Error("y")}), "[x: file does not exist y]");
}

}  // namespace
}  // namespace ulvane
