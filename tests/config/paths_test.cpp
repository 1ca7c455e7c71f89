/*
 * Checks path cleaning, directory, joining and manifest lookup. A table file supplies the rows for
 * manifest lookup, which both app records must answer alike, and an inline table pairs each input
 * with its cleaned form and its directory.
 */
#include "config/paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/types.hpp"

namespace ulvane::config {
namespace {

// Both manifest records resolve every reference row alike.
TEST(ManifestPath, MatchesReferenceVectors) {
  std::ifstream in(ULVANE_TEST_DATA_DIR "/vectors/paths.tsv");
  ASSERT_TRUE(in) << "missing vectors/paths.tsv";
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::stringstream ss(line);
    for (std::string col; std::getline(ss, col, '\t');) cols.push_back(col);
    cols.resize(3);  // a trailing empty column is dropped by getline
    // The references point into cols, so anything that resizes it has to come before them.
    const std::string &base = cols[0], &manifest = cols[1], &want = cols[2];
    EXPECT_EQ(K8sApp{manifest}.GetManifestPath(base), want) << line;
    EXPECT_EQ((DockerApp{manifest, "img"}.GetManifestPath(base)), want) << line;
    ++rows;
  }
  // Without this floor a file holding only comments or blank lines would pass with nothing
  // compared.
  EXPECT_GE(rows, 10);
}

TEST(ManifestPath, AbsolutePathIsNotCleaned) {
  EXPECT_EQ(K8sApp{"/etc//x/../app.yaml"}.GetManifestPath("/srv"), "/etc//x/../app.yaml");
}

TEST(Paths, CleanAndDir) {
  struct Case {
    std::string in, clean, dir;
  };
  // DirPath cleans what stands before the last slash and does not take the parent of the clean
  // path: "a/../.." leaves "a/..", hence ".".
  const Case cases[] = {
      {"", ".", "."},
      {"a.yaml", "a.yaml", "."},
      {"./a.yaml", "a.yaml", "."},
      {"/a.yaml", "/a.yaml", "/"},
      {"/srv/deploy/app.yaml", "/srv/deploy/app.yaml", "/srv/deploy"},
      {"a/b/", "a/b", "a/b"},
      {"//a//b//", "/a/b", "/a/b"},
      {"a/../..", "..", "."},
      {"../../a", "../../a", "../.."},
      {"../a/../../b", "../../b", "../.."},
      {"/../..", "/", "/"},
      {"a/./b/.", "a/b", "a/b"},
      {"..a/b..", "..a/b..", "..a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(DirPath(c.in), c.dir) << c.in;
  }
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("", "a//b"), "a/b");
  EXPECT_EQ(JoinPath("a/", ""), "a");
}

}  // namespace
}  // namespace ulvane::config
