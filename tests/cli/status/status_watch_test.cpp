// status --watch in process: one report per round against a real server on 127.0.0.1, rounds
// ended by the injected pause, reads going on after a failed one.
#include <sstream>

#include <gtest/gtest.h>

#include "cli/commands/status.hpp"
#include "cli/fake_platform.hpp"
#include "config/temp_dir.hpp"
#include "support/test_server.hpp"

namespace ulvane::cli {
namespace {

// A platform on 127.0.0.1 with one app on one cloudlet, a deployment file of it, and settings
// that point at the platform.
struct WatchSetup {
  WatchSetup() {
    dir.Write("manifest.yaml", "kind: Pod\n");
    settings.BindEnv("base_url", "ULVANE_BASE_URL");
  }
  ulvane::testing::TestServer server;
  testing::FakePlatform platform{server};
  config::testutil::TempDir dir;
  const std::string file =
      dir.Write("deploy.yaml",
                "kind: ulvane-deployment\n"
                "metadata: {name: web, appVersion: \"1.0\", organization: acme}\n"
                "spec:\n  k8sApp: {manifestFile: manifest.yaml}\n"
                "  infraTemplate:\n"
                "    - {region: EU, cloudletOrg: edge, cloudletName: munich, flavorName: m4.small}\n");
  Settings settings{[this](const std::string& name) -> std::optional<std::string> {
    if (name == "ULVANE_BASE_URL") return server.BaseURL();
    return std::nullopt;
  }};
};

TEST(StatusWatchTest, ReportsOncePerRoundUntilThePauseSaysStop) {
  WatchSetup setup;
  auto& [server, platform, dir, file, settings] = setup;
  const GlobalOptions globals;
  std::ostringstream out, err;
  std::istringstream in;
  const CommandContext ctx{settings, globals, out, err, in};

  for (OutputFormat format : {OutputFormat::Text, OutputFormat::JSON}) {
    out.str("");
    err.str("");
    server.ClearRequests();
    StatusOptions values{.file = file, .output = format, .watch = true, .watchInterval = "5m"};
    std::vector<Duration> pauses;
    StatusHooks hooks;
    hooks.wait = [&](Duration d) {
      pauses.push_back(d);
      // The platform changes between rounds: the second round finds the instance's reads refused.
      if (pauses.size() == 1) platform.Refuse("ShowAppInst", 400, "bad request");
      return pauses.size() < 3;
    };
    const int status = RunStatus(nullptr, values, ctx, hooks);

    EXPECT_EQ(status, 1) << "the last round's reads failed";
    EXPECT_EQ(pauses, std::vector<Duration>(3, std::chrono::minutes(5)));
    // Each round: the app's read and the search for its other versions.
    EXPECT_EQ(platform.Calls("ShowApp"), 6u);
    EXPECT_EQ(platform.Calls("ShowAppInst"), 3u);
    const std::string text = out.str();
    if (format == OutputFormat::JSON) {
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
      std::istringstream lines(text);
      std::vector<std::string> docs;
      for (std::string line; std::getline(lines, line);) docs.push_back(line);
      ASSERT_EQ(docs.size(), 3u);
      EXPECT_TRUE(docs[0].ends_with(R"("error":null})")) << docs[0];
      for (std::size_t i : {1, 2})
        EXPECT_TRUE(docs[i].ends_with(R"("error":"1 of 2 reads failed"})")) << docs[i];
    } else {
      std::size_t reports = 0;
      for (std::size_t at = text.find("App acme/web 1.0 in EU: "); at != std::string::npos;
           at = text.find("App acme/web 1.0 in EU: ", at + 1))
        ++reports;
      EXPECT_EQ(reports, 3u) << text;
      EXPECT_NE(
          text.find("instances ready; not in sync with " + file + ": app missing, 1 instance missing\n\n"),
          std::string::npos)
          << text;
      EXPECT_NE(text.find("; 1 of 2 reads failed\n\n"), std::string::npos) << text;
      EXPECT_EQ(text.find('\033'), std::string::npos) << "no screen clearing off a terminal";
    }
    // The file is loaded once.
    EXPECT_EQ(err.str().find("Loading configuration"), err.str().rfind("Loading configuration"));
    platform.Clear();
  }
}

// --timeout ends a watch, measured on the injected clock: the last pause is cut to what is left,
// and the failure names the deadline (in the JSON document as well).
TEST(StatusWatchTest, TheTimeoutEndsTheWatch) {
  WatchSetup setup;
  auto& [server, platform, dir, file, settings] = setup;
  const GlobalOptions globals;
  for (OutputFormat format : {OutputFormat::Text, OutputFormat::JSON}) {
    std::ostringstream out, err;
    std::istringstream in;
    const CommandContext ctx{settings, globals, out, err, in};
    StatusOptions values{.file = file,
                         .output = format,
                         .watch = true,
                         .watchInterval = "2m",
                         .timeout = std::chrono::minutes(5)};
    Clock::time_point now{};
    std::vector<Duration> pauses;
    StatusHooks hooks;
    hooks.clock = [&] { return now; };
    hooks.wait = [&](Duration d) {
      pauses.push_back(d);
      now += d;
      return true;
    };
    const int status = RunStatus(nullptr, values, ctx, hooks);

    EXPECT_EQ(status, 1);
    EXPECT_EQ(pauses, (std::vector<Duration>{std::chrono::minutes(2), std::chrono::minutes(2),
                                             std::chrono::minutes(1)}));
    // Three rounds, each the app's read and the search for its other versions.
    EXPECT_EQ(platform.Calls("ShowApp"), 6u);
    EXPECT_TRUE(err.str().ends_with("Error: deadline of 5m0s passed\n")) << err.str();
    if (format == OutputFormat::JSON) {
      EXPECT_TRUE(out.str().ends_with(R"("error":"deadline of 5m0s passed"})"
                                      "\n"))
          << out.str();
    }
    platform.Clear();
  }
}

TEST(StatusWatchTest, Intervals) {
  using std::chrono::milliseconds;
  struct Case {
    const char* text;
    std::optional<Duration> want;
  };
  const Case cases[] = {
      {"", std::chrono::seconds(2)},
      {"5", std::chrono::seconds(5)},
      {"0.5", milliseconds(500)},
      {"500ms", milliseconds(500)},
      {"1.5s", milliseconds(1500)},
      {"2m", std::chrono::minutes(2)},
      {"99ms", std::nullopt},
      {"0", std::nullopt},
      {"5h", std::chrono::hours(5)},
      {"-1", std::nullopt},
      {"1h30m", std::chrono::minutes(90)},
      {"24h", std::chrono::hours(24)},
      {"s", std::nullopt},
      {"1e3", std::nullopt},
      {"25h", std::nullopt},
      {"1441m", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseWatchInterval(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_TRUE(got.error().Message().starts_with("invalid interval \"" + std::string(c.text) + "\": "))
          << got.error().Message();
    }
  }
}

}  // namespace
}  // namespace ulvane::cli
