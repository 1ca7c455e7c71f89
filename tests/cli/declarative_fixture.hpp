#pragma once
// `apply` and `delete` as processes against the fake platform: a deployment file with two
// targets and its manifest in the test's HOME, and helpers to read the console output.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_fixture.hpp"
#include "cli/fake_platform.hpp"
#include "support/test_server.hpp"

namespace ulvane::cli {

class DeclarativeCommandTest : public CliProcessTest {
 protected:
  static constexpr const char* kManifest =
      "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\nspec:\n  template:\n    spec:\n"
      "      containers:\n        - name: web\n          image: registry.example.com/web:1.0\n";
  static constexpr const char* kInstanceName = "web-1.0-instance";

  void SetUp() override {
    CliProcessTest::SetUp();
    WriteFile("manifest.yaml", kManifest);
    deployment_ = WriteFile("deploy.yaml", Document());
  }

  // The deployment document: app web 1.0 of acme on edge/munich and edge2/berlin, both in EU.
  static std::string Document(const std::string& extraTarget = "") {
    return "kind: ulvane-deployment\n"
           "metadata:\n  name: web\n  appVersion: \"1.0\"\n  organization: acme\n"
           "spec:\n  k8sApp:\n    manifestFile: manifest.yaml\n"
           "  infraTemplate:\n"
           "    - {region: EU, cloudletOrg: edge, cloudletName: munich, flavorName: m4.small}\n"
           "    - {region: EU, cloudletOrg: edge2, cloudletName: berlin, flavorName: m4.small}\n" +
           extraTarget +
           "  network:\n    outboundConnections:\n"
           "      - {protocol: tcp, portRangeMin: 443, portRangeMax: 443, remoteCIDR: 0.0.0.0/0}\n";
  }

  // What a finished deployment leaves on the platform.
  void Deployed() {
    platform_.AddApp("EU", sdk::AppKey{"acme", "web", "1.0"});
    for (const char* cloudlet : {"munich", "berlin"}) {
      const std::string org = std::string(cloudlet) == "munich" ? "edge" : "edge2";
      platform_.AddInstance("EU", sdk::AppInstanceKey{"acme", kInstanceName, sdk::CloudletKey{org, cloudlet}},
                            sdk::AppKey{"acme", "web", "1.0"}, "m4.small");
    }
  }

  // ulvane against the fake platform, `input` on its standard input.
  ulvane::testing::ProcessResult Run(const std::vector<std::string>& args, const std::string& input = "",
                                     const std::map<std::string, std::string>& extraEnv = {}) {
    ulvane::testing::ProcessOptions options;
    options.args = args;
    options.args.insert(options.args.end(), {"--base-url", server_.BaseURL()});
    options.env = env_;
    for (const auto& [k, v] : extraEnv) options.env[k] = v;
    options.stdinText = input;
    options.workingDir = workingDir_;
    auto result = ulvane::testing::RunProcess(ULVANE_BINARY, options);
    EXPECT_FALSE(result.timedOut) << "ulvane did not finish";
    return result;
  }

  // Durations vary from run to run: "in 1.2ms" and "after 3ms" read "in D" and "after D".
  static std::string StableDurations(const std::string& text) {
    static const std::regex duration(R"((successfully in|failed after) [^\n ]+\n)");
    return std::regex_replace(text, duration, "$1 D\n");
  }

  // Standard-error lines without their "YYYY/MM/DD HH:MM:SS " stamp; lines without one are kept
  // as they are, marked with "!".
  static std::vector<std::string> LogLines(const std::string& err) {
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> out;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      out.push_back(std::regex_search(line, m, stamp) ? m.suffix().str() : "!" + line);
    }
    return out;
  }

  ulvane::testing::TestServer server_;
  testing::FakePlatform platform_{server_};
  std::string deployment_;
  std::string workingDir_;  // the child's working directory; empty: the test's
};

}  // namespace ulvane::cli
