// --events and --summary-file end to end: the real ulvane against the real emulator with faults.
// The stream is read from a named pipe while the run goes on, every line is one JSON object with a
// time and a type, in the order things happened; the summary is appended Markdown; standard output
// and standard error are those of the same run without the options.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.hpp"
#include "sdk/codec/json.hpp"

namespace ulvane::e2e {
namespace {

struct EventLine {
  std::string Time;
  std::string Type;
  std::string Operation;
  std::string Outcome;
  std::int64_t ExitStatus = -1;
};

}  // namespace
}  // namespace ulvane::e2e

namespace ulvane::sdk {
template <>
inline constexpr auto kFields<e2e::EventLine> = RecordFields(
    "EventLine", Field("Time", "time", &e2e::EventLine::Time), Field("Type", "type", &e2e::EventLine::Type),
    Field("Operation", "operation", &e2e::EventLine::Operation),
    Field("Outcome", "outcome", &e2e::EventLine::Outcome),
    Field("ExitStatus", "exit_status", &e2e::EventLine::ExitStatus));
}  // namespace ulvane::sdk

namespace ulvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<EventLine> parse(const std::string& text) {
  std::vector<EventLine> events;
  std::istringstream lines(text);
  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (std::string line; std::getline(lines, line);) {
    auto e = sdk::DecodeJSON<EventLine>(line, sdk::ApiVersion::V2);
    EXPECT_TRUE(e.has_value()) << line;
    if (!e) continue;
    EXPECT_TRUE(std::regex_match(e->Time, time)) << line;
    EXPECT_FALSE(e->Type.empty()) << line;
    events.push_back(*e);
  }
  return events;
}

std::vector<std::string> typesOf(const std::vector<EventLine>& events) {
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e.Type);
  return types;
}

// The output with what differs from run to run (times, durations, waits) masked.
std::string masked(const std::string& text) {
  static const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)");
  static const std::regex duration(R"([0-9][0-9.]*(ns|µs|ms|s|m|h)\b)");
  return std::regex_replace(std::regex_replace(text, stamp, "T"), duration, "D");
}

std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

class RunEvents : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    const std::filesystem::path examples = std::filesystem::path(ULVANE_SOURCE_DIR) / "examples";
    WriteFile("deploy/guestbook.yaml", readFile(examples / "guestbook.yaml"));
    file_ = WriteFile("deploy/deployment.yaml", readFile(examples / "deployment.yaml"));
  }
  std::string file_;
};

// A first deployment whose first request fails once (a retry), streamed through a named pipe,
// then the same deletion and deployment again without the options: the outputs are the same.
TEST_F(RunEvents, StreamThroughAPipeAndLeaveTheOutputAlone) {
  StartEmulator({"--fail-first", "1"});
  const std::string pipe = (Dir() / "events.pipe").string();
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::string streamed;
  std::thread reader([&] { streamed = readFile(pipe); });
  const std::string summary = (Dir() / "summary.md").string();
  ProcessResult with =
      Ulvane({"apply", "-f", file_, "--auto-approve", "--events", pipe, "--summary-file", summary});
  reader.join();
  ASSERT_EQ(with.exitCode, 0) << Describe(with);

  const auto events = parse(streamed);
  const auto types = typesOf(events);
  ASSERT_GE(types.size(), 3u) << streamed;
  // The failed query is retried while planning; the creations then run side by side.
  EXPECT_EQ(types[0], "retry") << streamed;
  EXPECT_EQ(types[1], "plan") << streamed;
  EXPECT_EQ(std::count(types.begin(), types.end(), "step_started"), 4) << streamed;
  EXPECT_EQ(std::count(types.begin(), types.end(), "step_ended"), 4) << streamed;
  EXPECT_EQ(types.back(), "result") << streamed;
  EXPECT_EQ(events[2].Operation, "CreateApp") << "the app before its instances";
  for (const auto& e : events) {
    if (e.Type == "step_ended") {
      EXPECT_EQ(e.Outcome, "succeeded") << streamed;
    }
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Outcome, "succeeded");
  EXPECT_EQ(events.back().ExitStatus, 0);

  const std::string md = readFile(summary);
  EXPECT_THAT(md, HasSubstr("### ulvane apply: guestbook (succeeded)"));
  EXPECT_THAT(md, HasSubstr("| CREATE | instance | guestbook-1.0.0-instance | edge-ops/oslo-1 | done |"));

  ASSERT_EQ(Ulvane({"delete", "-f", file_, "--auto-approve"}).exitCode, 0);
  ProcessResult without = Ulvane({"apply", "-f", file_, "--auto-approve"});
  ASSERT_EQ(without.exitCode, 0) << Describe(without);
  // The retry of the first run is the one line the second has not.
  const std::string err = std::regex_replace(masked(with.err), std::regex(".*retrying in.*\n"), "");
  // Line by line: the three creations run side by side and end in any order.
  EXPECT_EQ(sortedLines(masked(with.out)), sortedLines(masked(without.out)));
  EXPECT_EQ(sortedLines(err), sortedLines(masked(without.err)));
}

// A failed creation rolls back: the undo's steps are rollback steps, the result says failed, and
// the summary names the failure; a deletion streams its own steps. A second run appends.
TEST_F(RunEvents, FailureRollbackAndDeletion) {
  StartEmulator({"--refuse-create", "oslo-1:1"});
  const std::string events = (Dir() / "events.jsonl").string();
  const std::string summary = (Dir() / "summary.md").string();
  ProcessResult failed =
      Ulvane({"apply", "-f", file_, "--auto-approve", "--events", events, "--summary-file", summary});
  EXPECT_EQ(failed.exitCode, 1) << Describe(failed);
  auto lines = parse(readFile(events));
  const auto types = typesOf(lines);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(types.front(), "plan");
  EXPECT_EQ(lines.back().Type, "result");
  EXPECT_EQ(lines.back().Outcome, "failed");
  EXPECT_EQ(lines.back().ExitStatus, 1);
  const auto rollback = std::find(types.begin(), types.end(), "rollback_started");
  ASSERT_NE(rollback, types.end()) << readFile(events);
  EXPECT_EQ(std::count(rollback, types.end(), "step_started"), 0)
      << "after the rollback began, steps are undo steps";
  EXPECT_GE(std::count(rollback, types.end(), "rollback_step_ended"), 3) << "two instances and the app";
  int failedSteps = 0;
  for (const auto& e : lines) failedSteps += e.Type == "step_ended" && e.Outcome == "failed";
  EXPECT_EQ(failedSteps, 1);
  std::string md = readFile(summary);
  EXPECT_THAT(md, HasSubstr("(failed)"));
  EXPECT_THAT(md, HasSubstr("edge-ops/oslo-1 | failed: "));
  EXPECT_THAT(md, HasSubstr("Rolled back"));

  ProcessResult applied = Ulvane({"apply", "-f", file_, "--auto-approve"});
  ASSERT_EQ(applied.exitCode, 0) << Describe(applied);
  ProcessResult deleted =
      Ulvane({"delete", "-f", file_, "--auto-approve", "--events", events, "--summary-file", summary});
  ASSERT_EQ(deleted.exitCode, 0) << Describe(deleted);
  lines = parse(readFile(events));
  int deletions = 0;
  for (const auto& e : lines) deletions += e.Type == "step_ended" && e.Operation.starts_with("Delete");
  EXPECT_EQ(deletions, 4) << "three instances, then the app";
  EXPECT_EQ(lines.back().Outcome, "succeeded");
  md = readFile(summary);
  EXPECT_THAT(md, HasSubstr("### ulvane apply: guestbook (failed)"));
  EXPECT_THAT(md, HasSubstr("### ulvane delete: guestbook (succeeded)"));
}

// A stream or summary that cannot be written fails the command before it changes anything.
TEST_F(RunEvents, UnwritablePathsFailFirst) {
  StartEmulator();
  for (const std::string option : {"--events", "--summary-file"}) {
    ProcessResult r =
        Ulvane({"apply", "-f", file_, "--auto-approve", option, (Dir() / "no/such/dir").string()});
    EXPECT_EQ(r.exitCode, 1) << Describe(r);
    EXPECT_THAT(r.err, HasSubstr("Error: " + option + " ")) << Describe(r);
    EXPECT_THAT(r.out, Not(HasSubstr("Deployment Plan")));
  }
  EXPECT_TRUE(Emu().State().Apps.empty());
}

}  // namespace
}  // namespace ulvane::e2e
