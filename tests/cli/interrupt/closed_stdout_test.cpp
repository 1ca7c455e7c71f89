// Commands whose standard output is a pipe that its reader closes early (`| head -1`): a real
// pipeline run by bash against a platform on 127.0.0.1. Lists end quietly with 141 as the
// shells' tools do, a watch ends with 0, and none goes on writing into nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/cli_fixture.hpp"
#include "support/test_server.hpp"

namespace ulvane::cli {
namespace {

using namespace std::chrono_literals;
using ulvane::testing::ProcessResult;


class ClosedStdoutTest : public CliProcessTest {
 protected:
  void SetUp() override {
    CliProcessTest::SetUp();
    server_.Reply("/api/v1/login", 200, R"({"token":"T0kenXYZ"})");
  }

  // Runs `ulvane ARGS | READER` in bash; the status is ulvane's, the output the reader's.
  ProcessResult pipeline(const std::vector<std::string>& args, const std::string& reader = "head -1") {
    ulvane::testing::ProcessOptions options;
    options.args = ulvane::testing::PipedThrough(ULVANE_BINARY, args, reader);
    options.env = env_;
    options.env["ULVANE_BASE_URL"] = server_.BaseURL();
    options.timeout = 30s;
    auto result = ulvane::testing::RunProcess("/bin/bash", options);
    EXPECT_FALSE(result.timedOut) << "the pipeline did not end: " << result.err;
    return result;
  }

  ulvane::testing::TestServer server_;
};

TEST_F(ClosedStdoutTest, ALongListEndsQuietlyWhenItsReaderHasEnough) {
  // Far more than a pipe holds, so ulvane is still writing when head has gone.
  std::string apps = "[";
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) apps += ",";
    apps += fmt::format(R"({{"key":{{"organization":"acme","name":"app-{}","version":"1.0"}}}})", i);
  }
  server_.Reply("/api/v1/auth/ctrl/ShowApp", 200, apps + "]");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string firstLine;
  };
  const std::vector<Case> cases = {
      {"text", {"app", "list", "--org", "acme", "--region", "EU"}, "Applications:\n"},
      {"json", {"app", "list", "--org", "acme", "--region", "EU", "--output", "json"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pipeline(c.args, "head -c 100");
    EXPECT_EQ(r.exitCode, 141) << r.err;
    EXPECT_EQ(r.err, "") << "nothing to say: the reader has what it wanted";
    EXPECT_EQ(r.out.size(), 100u);
    EXPECT_TRUE(r.out.starts_with(c.firstLine)) << r.out;
  }
}

TEST_F(ClosedStdoutTest, AWatchEndsWithZeroWhenItsReaderHasGone) {
  // Nothing deployed: each report says what is missing.
  server_.Reply("/api/v1/auth/ctrl/ShowApp", 200, "[]");
  server_.Reply("/api/v1/auth/ctrl/ShowAppInst", 200, "[]");
  WriteFile("manifest.yaml", "kind: Pod\n");
  const std::string file = WriteFile("deploy.yaml",
                                     "kind: ulvane-deployment\n"
                                     "metadata: {name: web, appVersion: \"1.0\", organization: acme}\n"
                                     "spec:\n  k8sApp: {manifestFile: manifest.yaml}\n"
                                     "  infraTemplate:\n"
                                     "    - {region: EU, cloudletOrg: edge, cloudletName: munich, "
                                     "flavorName: m4.small}\n");
  for (const char* format : {"text", "json"}) {
    SCOPED_TRACE(format);
    const auto started = std::chrono::steady_clock::now();
    // An hour between reports: the watch must notice the reader's going without writing again.
    auto r = pipeline({"status", "-f", file, "--watch", "1h", "--output", format});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_LT(r.ended - started, 20s);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("Error")));
  }
}

}  // namespace
}  // namespace ulvane::cli
