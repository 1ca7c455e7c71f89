#pragma once
// Runs the built ulvane binary as a child process in a clean environment: HOME is a fresh
// temporary directory, PATH the system one, and nothing else (no ULVANE_* variables, no
// proxies) unless a test adds it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/process_runner.hpp"

namespace ulvane::cli {

class CliProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ulvane-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    env_ = {{"HOME", home_.string()}, {"PATH", "/usr/bin:/bin"}};
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // Runs ulvane with `args`; `extraEnv` is added to the clean environment.
  ulvane::testing::ProcessResult Ulvane(const std::vector<std::string>& args,
                                        const std::map<std::string, std::string>& extraEnv = {}) {
    ulvane::testing::ProcessOptions options;
    options.args = args;
    options.env = env_;
    for (const auto& [k, v] : extraEnv) options.env[k] = v;
    auto result = ulvane::testing::RunProcess(ULVANE_BINARY, options);
    EXPECT_FALSE(result.timedOut) << "ulvane did not finish";
    return result;
  }

  // Writes `content` to HOME/name (or an absolute path) and returns its path.
  std::string WriteFile(const std::string& name, const std::string& content) {
    std::filesystem::path path =
        std::filesystem::path(name).is_absolute() ? std::filesystem::path(name) : home_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  std::filesystem::path home_;
  std::map<std::string, std::string> env_;
};

}  // namespace ulvane::cli
