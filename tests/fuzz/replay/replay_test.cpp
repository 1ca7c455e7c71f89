// Every saved input of every fuzz target (the seed corpus and the findings) run through the
// target built with the ordinary compiler, so regressions show up in the normal test run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.hpp"

namespace ulvane::fuzz {

// Fuzz targets are kept in one map from name to function and run here as ordinary gtest cases.
// RegisterTarget fills the map; two tests compare its names with the directories under corpus and
// findings, and the last one feeds each saved file to the target its directory is named after. A
// property that does not hold comes back through PropertyFailed as a test failure. The map is a
// function-local static, so it exists before the first insertion, whatever order static
// initializers run in.
std::map<std::string, TargetFunction>& Targets() {
  static std::map<std::string, TargetFunction> targets;
  return targets;
}

// A second registration under the same name replaces the first. The constant result lets a call
// serve as the initializer of a variable.
bool RegisterTarget(const char* name, TargetFunction function) {
  Targets()[name] = function;
  return true;
}

// Reports at the caller's position and is non-fatal, so the target goes on and later inputs still
// run.
void PropertyFailed(const char* file, int line, std::string_view what) {
  ADD_FAILURE_AT(file, line) << "property failed: " << what;
}

namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = fs::path(ULVANE_SOURCE_DIR) / "tests" / "fuzz";

std::vector<fs::path> filesIn(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  // A missing directory counts as empty: a target without findings is normal, and
  // directory_iterator would throw on it.
  if (!fs::is_directory(dir, ec)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting keeps runs and their failure output comparable.
  std::sort(files.begin(), files.end());
  return files;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> subdirectories(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_directory()) names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(FuzzReplay, EveryTargetHasASeedCorpus) {
  ASSERT_FALSE(Targets().empty());
  for (const auto& [name, function] : Targets()) {
    EXPECT_FALSE(filesIn(kFuzzDir / "corpus" / name).empty()) << "no seed corpus for " << name;
  }
}

TEST(FuzzReplay, EverySavedInputBelongsToATarget) {
  for (const char* kind : {"corpus", "findings"}) {
    for (const std::string& name : subdirectories(kFuzzDir / kind)) {
      EXPECT_TRUE(Targets().contains(name)) << kind << "/" << name << " has no target of that name";
    }
  }
}

TEST(FuzzReplay, EverySavedInputPasses) {
  for (const auto& [name, function] : Targets()) {
    for (const char* kind : {"corpus", "findings"}) {
      for (const fs::path& file : filesIn(kFuzzDir / kind / name)) {
        // Names the input in each failure reported while it runs, since PropertyFailed knows only
        // the source position.
        SCOPED_TRACE(file.string());
        const std::string bytes = readAll(file);
        function(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      }
    }
  }
}

}  // namespace
}  // namespace ulvane::fuzz
