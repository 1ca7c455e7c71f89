// status --wait in process against a real server on 127.0.0.1: the wait's rounds are timed and
// paused on an injected clock, the platform's states change between them.
#include <numeric>
#include <sstream>

#include <gtest/gtest.h>

#include "apply/health.hpp"
#include "cli/commands/apply.hpp"
#include "cli/commands/status.hpp"
#include "cli/fake_platform.hpp"
#include "config/temp_dir.hpp"
#include "support/test_server.hpp"

namespace ulvane::cli {
namespace {

using std::chrono::seconds;

// A platform on 127.0.0.1 with the file's app deployed on two cloudlets, and the clock of the
// wait: each pause moves it on and calls `between` with the number of pauses so far.
struct WaitSetup {
  WaitSetup() {
    dir.Write("manifest.yaml", "kind: Pod\n");
    settings.BindEnv("base_url", "ULVANE_BASE_URL");
    std::ostringstream out, err;
    std::istringstream in;
    const CommandContext ctx{settings, globals, out, err, in};
    ApplyOptions apply;
    apply.file = file;
    apply.autoApprove = true;
    apply.progress = ProgressMode::None;
    EXPECT_EQ(RunApply(nullptr, apply, ctx), 0) << err.str();
    server.ClearRequests();
    hooks.clock = [this] { return now; };
    hooks.retryDelay = std::chrono::milliseconds(1);
    hooks.healthPause = [this](const Context&, Duration d) -> Result<void> {
      pauses.push_back(d);
      now += d;
      if (between) between(pauses.size());
      return Ok();
    };
  }

  int Run(OutputFormat output = OutputFormat::Text, std::optional<Duration> timeout = std::nullopt) {
    StatusOptions values;
    values.output = output;
    values.timeout = timeout;
    out.str("");
    err.str("");
    values.file = file;
    values.wait = true;
    const CommandContext ctx{settings, globals, out, err, in};
    return RunStatus(nullptr, values, ctx, hooks);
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
                "    - {region: EU, cloudletOrg: edge, cloudletName: munich, flavorName: m4.small}\n"
                "    - {region: EU, cloudletOrg: edge, cloudletName: berlin, flavorName: m4.small}\n");
  Settings settings{[this](const std::string& name) -> std::optional<std::string> {
    if (name == "ULVANE_BASE_URL") return server.BaseURL();
    return std::nullopt;
  }};
  const GlobalOptions globals;
  std::ostringstream out, err;
  std::istringstream in;
  Clock::time_point now{};
  std::vector<Duration> pauses;
  std::function<void(std::size_t)> between;
  StatusHooks hooks;
};

// The wait ends as soon as the last instance is Ready, with the report of that moment; it fails
// at once on an unhealthy state or a missing instance, and when the time is up it names every
// instance still starting.
TEST(StatusWaitTest, EndsOnReadinessFailureOrTimeout) {
  struct Case {
    const char* name;
    std::function<void(testing::FakePlatform&)> before;
    std::function<void(testing::FakePlatform&, std::size_t)> between;  // after pause N
    std::optional<Duration> timeout;
    OutputFormat output;
    int status;
    std::size_t pauses;
    std::string error;  // the last line of standard error; empty: none
    std::vector<std::string> outHas;
  };
  const Case cases[] = {
      {"ready already",
       [](testing::FakePlatform&) {},
       nullptr,
       std::nullopt,
       OutputFormat::Text,
       0,
       0,
       "",
       {"2 of 2 instances ready; in sync with "}},
      {"ready after two rounds",
       [](testing::FakePlatform& p) {
         p.SetState("munich", "Creating");
         p.SetState("berlin", "Creating");
       },
       [](testing::FakePlatform& p, std::size_t n) { p.SetState(n == 1 ? "berlin" : "munich", "Ready"); },
       std::nullopt,
       OutputFormat::Text,
       0,
       2,
       "",
       {"2 of 2 instances ready; in sync with "}},
      {"unhealthy in the second round",
       [](testing::FakePlatform& p) { p.SetState("munich", "Creating"); },
       [](testing::FakePlatform& p, std::size_t) { p.SetState("munich", "CreateError"); },
       std::nullopt,
       OutputFormat::Text,
       1,
       1,
       "Error: instance web-1.0-instance on edge:munich is unhealthy (state CreateError)",
       {"CreateError (unhealthy)", "1 of 2 instances ready; in sync with "}},
      {"one never Ready",
       [](testing::FakePlatform& p) { p.SetState("berlin", "Creating"); },
       nullptr,
       seconds(5),
       OutputFormat::Text,
       1,
       3,
       "Error: instance web-1.0-instance on edge:berlin is not Ready after 5s (state Creating)",
       {"Creating (not Ready)"}},
      {"two never Ready",
       [](testing::FakePlatform& p) {
         p.SetState("munich", "Creating");
         p.SetState("berlin", "Pending");
       },
       nullptr,
       seconds(5),
       OutputFormat::JSON,
       1,
       3,
       "",
       {R"("all_ready":false,"ready_instances":0,)",
        R"x("error":"2 of 2 instances are not Ready after 5s: web-1.0-instance on edge:munich (state Creating), )x"
        R"x(web-1.0-instance on edge:berlin (state Pending)"})x"}},
      {"missing",
       [](testing::FakePlatform& p) {
         p.Clear();
         p.AddApp("EU", sdk::AppKey{"acme", "web", "1.0"});
         p.AddInstance("EU",
                       sdk::AppInstanceKey{"acme", "web-1.0-instance", sdk::CloudletKey{"edge", "berlin"}},
                       sdk::AppKey{"acme", "web", "1.0"}, "m4.small");
         p.SetState("berlin", "Creating");
       },
       nullptr,
       std::nullopt,
       OutputFormat::Text,
       1,
       0,
       "Error: instance web-1.0-instance on edge:munich does not exist",
       {"edge/munich  missing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaitSetup setup;
    c.before(setup.platform);
    if (c.between) setup.between = [&](std::size_t n) { c.between(setup.platform, n); };
    const int status = setup.Run(c.output, c.timeout);
    EXPECT_EQ(status, c.status) << setup.err.str();
    // The health check pauses before each read; a wait that runs out lasts exactly its limit.
    if (c.timeout && c.status != 0) {
      EXPECT_EQ(std::accumulate(setup.pauses.begin(), setup.pauses.end(), Duration::zero()), *c.timeout);
    } else {
      EXPECT_EQ(setup.pauses.size(), c.pauses);
    }
    const std::string err = setup.err.str();
    if (!c.error.empty()) {
      EXPECT_TRUE(err.ends_with(c.error + "\n")) << err;
    } else if (c.status == 0) {
      EXPECT_EQ(err.find("Error: "), std::string::npos) << err;
    }
    for (const std::string& part : c.outHas)
      EXPECT_NE(setup.out.str().find(part), std::string::npos) << part << "\n" << setup.out.str();
    if (c.output == OutputFormat::JSON) {
      EXPECT_EQ(setup.out.str().find('\n'), setup.out.str().size() - 1) << "one document";
    }
  }
}

// The wait reads on the health check's schedule, on the injected clock, and logs as it does.
TEST(StatusWaitTest, TheProgressIsTheHealthChecks) {
  WaitSetup setup;
  setup.platform.SetState("munich", "Creating");
  setup.between = [&](std::size_t) {
    if (setup.now - Clock::time_point{} >= seconds(3)) setup.platform.SetState("munich", "Ready");
  };
  EXPECT_EQ(setup.Run(OutputFormat::Text, seconds(10)), 0) << setup.err.str();
  ASSERT_FALSE(setup.pauses.empty());
  Duration waited{};
  for (Duration d : setup.pauses) {
    EXPECT_EQ(d, apply::HealthReadPause(std::chrono::seconds(2), waited));
    waited += d;
  }
  EXPECT_GE(waited, seconds(3));
  EXPECT_LT(waited, seconds(4));
  EXPECT_NE(
      setup.err.str().find("[HealthCheck] Instance web-1.0-instance on edge:munich is Ready after 3s\n"),
      std::string::npos)
      << setup.err.str();
}

// A platform that fails reads now and then: the health check's retries carry the wait through.
TEST(StatusWaitTest, ReadsThatFailAreRetried) {
  WaitSetup setup;
  setup.platform.SetState("munich", "Creating");
  setup.between = [&](std::size_t n) {
    if (n == 1) {
      setup.platform.FailNext("ShowAppInst", 2, 501);
      setup.platform.SetState("munich", "Ready");
    }
  };
  EXPECT_EQ(setup.Run(), 0) << setup.err.str();
  EXPECT_EQ(setup.pauses.size(), 1u);
  // Two reads of the first report, three (two failed) after the pause, two of the last report.
  EXPECT_EQ(setup.platform.Calls("ShowAppInst"), 7u);

  // Reads of the report itself that fail end the command before any wait, as status does.
  WaitSetup refused;
  refused.platform.Refuse("ShowAppInst", 400, "bad request");
  EXPECT_EQ(refused.Run(), 1);
  EXPECT_TRUE(refused.pauses.empty());
  EXPECT_TRUE(refused.err.str().ends_with("Error: 2 of 3 reads failed\n")) << refused.err.str();
}

}  // namespace
}  // namespace ulvane::cli
