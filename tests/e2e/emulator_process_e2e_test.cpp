// The emulator executable itself: its ready line, request log, clean stop on signals, its state
// file, and a burst of malformed requests.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "e2e/e2e_fixture.hpp"

namespace ulvane::e2e {
namespace {

using ::testing::HasSubstr;

// Four runs, each signal with and without --quiet. Every pass starts its own emulator, so the
// reference emu is good only until the next StartEmulator.
TEST_F(E2ETest, ReadyLineRequestLogAndCleanStopOnEitherSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    for (bool quiet : {false, true}) {
      std::vector<std::string> args;
      if (quiet) args.push_back("--quiet");
      auto& emu = StartEmulator(args);
      EXPECT_TRUE(
          std::regex_match(emu.ReadyLine(), std::regex("listening on http://127\\.0\\.0\\.1:[1-9][0-9]*")))
          << emu.ReadyLine();
      // The store is empty, so ShowApp answers 404, which ulvane takes as an empty list and not as
      // a failure.
      auto r = Ulvane({"app", "list", "--org", "acme", "--region", "EU"});
      EXPECT_EQ(r.exitCode, 0) << Describe(r);
      // Stopped before the log is read, so the log is complete by then.
      EXPECT_EQ(emu.Stop(sig), 0) << "stopped by signal " << sig;
      const std::string log = emu.Log();
      if (quiet) {
        EXPECT_EQ(log, "");
      } else {
        EXPECT_THAT(log, HasSubstr("POST /api/v1/auth/ctrl/ShowApp -> 404 (ShowApp, "));
      }
    }
  }
}

// A port another process listens on is refused, not shared with it; --version answers at once.
TEST_F(E2ETest, RefusesATakenPortAndTellsItsVersion) {
  auto& emu = StartEmulator();
  const std::string address = emu.URL().substr(std::string("http://").size());
  ulvane::testing::ProcessOptions options;
  options.args = {"--listen", address, "--quiet"};
  // A second emulator that did get the port would run on; the limit turns that into timedOut
  // instead of a hanging test.
  options.timeout = std::chrono::seconds(20);
  auto second = ulvane::testing::RunProcess(ULVANE_EMULATOR_BINARY, options);
  EXPECT_FALSE(second.timedOut) << "a second emulator started on " << address;
  EXPECT_EQ(second.exitCode, 1) << Describe(second);
  EXPECT_EQ(second.err, "ulvane-emulator: cannot listen on " + address + "\n");
  EXPECT_EQ(second.out, "");
  // The refused start must not have disturbed the first emulator.
  EXPECT_TRUE(emu.Running());

  options.args = {"--version"};
  auto version = ulvane::testing::RunProcess(ULVANE_EMULATOR_BINARY, options);
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "ulvane-emulator " ULVANE_PROJECT_VERSION "\n");
}

TEST_F(E2ETest, TheStateFileIsWrittenOnExitAndLoadedAtStart) {
  const std::string file = (Dir() / "state.json").string();
  StartEmulator({"--state", file});
  auto r = Ulvane({"app", "create", "--org", "acme", "--name", "web", "--version", "1.0", "--region", "EU"});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  // The file is written on exit, so the stop has to come before the read below.
  ASSERT_EQ(Emu().Stop(), 0);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("\"name\":\"web\""));

  // This emulator starts as a new process, so the app can only be found if it was loaded from the
  // file.
  StartEmulator({"--state", file});
  r = Ulvane({"app", "show", "--org", "acme", "--name", "web", "--version", "1.0", "--region", "EU"});
  EXPECT_EQ(r.exitCode, 0) << Describe(r);

  // The text ends after the colon, so it is not valid JSON. The child exits before its ready line,
  // and the constructor turns that into the exception.
  WriteFile("broken.json", "{\"apps\":");
  EXPECT_THROW(StartEmulator({"--state", (Dir() / "broken.json").string()}), std::runtime_error)
      << "a state file that cannot be read stops the start";
}

// A client that keeps its connection open does not hold a stop up: the emulator exits at once
// (httplib alone would wait out its one-minute keep-alive limit) and writes its state.
TEST_F(E2ETest, StopsPromptlyWhileAClientKeepsItsConnectionOpen) {
  const std::string file = (Dir() / "state.json").string();
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // Without this the second pass would load the first pass's app, and its leftover file could
    // satisfy the check at the end.
    std::filesystem::remove(file);
    auto& emu = StartEmulator({"--state", file, "--quiet"});
    // Declared outside the timed part and destroyed at the end of the pass, so its connection is
    // still open while Stop waits.
    httplib::Client held(emu.URL());
    held.set_keep_alive(true);
    auto created =
        held.Post("/api/v1/auth/ctrl/CreateApp",
                  R"({"region":"EU","app":{"key":{"organization":"acme","name":"web","version":"1.0"}}})",
                  "application/json");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 200) << created->body;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(emu.Stop(sig), 0);
    // Ten seconds leaves room for a slow machine and is still far below the one-minute keep-alive
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_THAT(text.str(), HasSubstr("\"name\":\"web\""));
  }
}

TEST_F(E2ETest, ThousandsOfMalformedRequestsLeaveItRunningAndTheStoreIntact) {
  StartEmulator({"--quiet"});
  auto r = Ulvane({"app", "create", "--org", "acme", "--name", "web", "--version", "1.0", "--region", "EU"});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  // Taken as raw text, so the comparison at the end covers the whole store and not just chosen
  // fields.
  const std::string before = Emu().Get("/state");

  const std::vector<std::string> paths = {"/api/v1/auth/ctrl/CreateApp",
                                          "/api/v1/auth/ctrl/DeleteApp",
                                          "/api/v1/auth/ctrl/CreateAppInst",
                                          "/api/v1/auth/ctrl/DeleteAppInst",
                                          "/api/v1/login",
                                          "/api/v1/auth/ctrl/%00",
                                          "/x"};
  std::vector<std::jthread> workers;
  std::atomic<int> answered{0};
  for (int w = 0; w < 4; w++) {
    // w is captured by value because the loop changes it while the workers run; each worker has
    // its own client and generator.
    workers.emplace_back([&, w] {
      httplib::Client c(Emu().URL());
      c.set_keep_alive(true);
      c.set_tcp_nodelay(true);
      // Fixed seeds 0 to 3 make each worker send the same sequence of bodies and paths in every
      // run.
      std::mt19937 rng(static_cast<unsigned>(w));
      for (int i = 0; i < 1000; i++) {
        // Between 0 and 299 bytes of any value, so empty bodies occur too.
        std::string body(rng() % 300, '\0');
        for (auto& ch : body) ch = static_cast<char>(rng());
        // Names the stored app but leaves all three braces open; a parser that accepted the cut
        // text could change that app.
        if (i % 3 == 0) body = R"({"region":"EU","app":{"key":{"organization":"acme","name":"web")";
        // Every 200th body is 5 MiB of open brackets, five per worker, to try size and nesting
        // limits. It comes last, so it wins where both conditions hold, as at i = 0 and i = 600.
        if (i % 200 == 0) body = std::string(5 * 1024 * 1024, '[');
        auto res = c.Post(paths[rng() % paths.size()], body, "application/json");
        // Only a 4xx counts. A dropped connection, a 5xx or an accepted request leaves the sum
        // below 4 x 1000.
        if (res && res->status >= 400 && res->status < 500) answered++;
      }
    });
  }
  // Destroying the jthreads joins them, so the count is final before it is read.
  workers.clear();
  EXPECT_EQ(answered.load(), 4000);
  EXPECT_TRUE(Emu().Running());
  EXPECT_EQ(Emu().Get("/state"), before);
  r = Ulvane({"app", "show", "--org", "acme", "--name", "web", "--version", "1.0", "--region", "EU"});
  EXPECT_EQ(r.exitCode, 0) << Describe(r);
}

}  // namespace
}  // namespace ulvane::e2e
