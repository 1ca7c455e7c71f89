// The emulator's command line: durations, users, fault rules and the listen address.
#include "tools/emulator/command_line.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ulvane::emulator {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(CommandLine, Durations) {
  // Zero is accepted without a unit, while any other number needs one: "20" is refused, "20ms" is
  // 20. Fractions are kept down to the millisecond, so "1.5s" is 1500. A missing number, a
  // negative value, an unlisted unit such as d, and a number too large for a double (1e999) must
  // all come back as errors, not as some converted value.
  struct Case {
    const char* text;
    long long ms;  // -1: refused
  } cases[] = {{"20ms", 20}, {"1.5s", 1500}, {"2m", 120000}, {"1h", 3600000}, {"0", 0}, {"0s", 0},
               {"20", -1},   {"ms", -1},     {"-5s", -1},    {"1d", -1},      {"", -1}, {"1e999s", -1}};
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    // Zero is a valid duration, so only a negative expectation selects the refused branch.
    if (c.ms < 0) {
      EXPECT_FALSE(d.has_value()) << c.text;
    } else {
      // Stops here on an error, because the next check dereferences the result.
      ASSERT_TRUE(d.has_value()) << c.text;
      EXPECT_EQ(d->count(), c.ms) << c.text;
    }
  }
}

// The text is split at the first colon: "ops:pa:ss" gives the name ops and the password pa:ss, so
// a password may contain colons and a name cannot.
TEST(CommandLine, UsersNeverEchoPasswords) {
  auto u = ParseUser("ops:pa:ss");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->first, "ops");
  EXPECT_EQ(u->second, "pa:ss");
  // Text without a colon may be a password typed on its own, so the error must not repeat it.
  auto bad = ParseUser("secretwithoutname");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), Not(HasSubstr("secretwithoutname")));

  // Comment and blank lines are skipped, and the carriage return of a Windows line ending is
  // dropped; if it stayed, the password for ops would be "one\r" and the comparison would fail.
  std::map<std::string, std::string> users;
  ASSERT_TRUE(ParseUsersText("# demo users\r\nops:one\r\n\nci:two", users).has_value());
  EXPECT_EQ(users, (std::map<std::string, std::string>{{"ci", "two"}, {"ops", "one"}}));
  auto broken = ParseUsersText("ops:one\n:hidden-secret\n", users);
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().Message(), HasSubstr("line 2"));
  EXPECT_THAT(broken.error().Message(), Not(HasSubstr("hidden-secret")));
}

TEST(CommandLine, OptionsReachTheSettings) {
  const std::string usersFile = ::testing::TempDir() + "/emulator-users.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // parser opens the file.
  std::ofstream(usersFile) << "demo:from-file\n";
  // Every option here takes a value except --quiet. It stands before --state, so a parser that
  // gave it a value would swallow the next option.
  auto s = ParseCommandLine({"--listen",
                             "0.0.0.0:8080",
                             "--user",
                             "ops:x",
                             "--users",
                             usersFile,
                             "--latency",
                             "20ms",
                             "--fail-first",
                             "3",
                             "--fail-rate",
                             "0.2",
                             "--terminating",
                             "6s",
                             "--create-error",
                             "web:2",
                             "--refuse-create",
                             "munich",
                             "--refuse-delete",
                             "rome:2",
                             "--lose-answer",
                             "paris:1",
                             "--drop-before-status",
                             "web:2",
                             "--forget-tokens-after",
                             "90s",
                             "--create-duration",
                             "90s",
                             "--delete-duration",
                             "1.5s",
                             "--progress-interval",
                             "500ms",
                             "--seed",
                             "9",
                             "--format",
                             "array",
                             "--quiet",
                             "--state",
                             "s.json"});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->server.host, "0.0.0.0");
  EXPECT_EQ(s->server.port, 8080);
  // Both sources add to one map: ops comes from --user, demo from the file.
  EXPECT_EQ(s->emulator.users.size(), 2u);
  EXPECT_EQ(s->emulator.users.at("demo"), "from-file");
  EXPECT_EQ(s->emulator.latency.count(), 20);
  EXPECT_EQ(s->emulator.failFirst, 3);
  EXPECT_DOUBLE_EQ(s->emulator.failRate, 0.2);
  EXPECT_EQ(s->emulator.terminatingWindow.count(), 6000);
  ASSERT_EQ(s->emulator.createErrors.size(), 1u);
  EXPECT_EQ(s->emulator.createErrors[0].target, "web");
  EXPECT_EQ(s->emulator.createErrors[0].count, 2);
  // A rule without a count gets -1, where "web:2" gets 2.
  EXPECT_EQ(s->emulator.refuseCreates[0].count, -1);
  ASSERT_EQ(s->emulator.refuseDeletes.size(), 1u);
  EXPECT_EQ(s->emulator.refuseDeletes[0].target, "rome");
  EXPECT_EQ(s->emulator.refuseDeletes[0].count, 2);
  ASSERT_EQ(s->emulator.loseAnswers.size(), 1u);
  EXPECT_EQ(s->emulator.loseAnswers[0].target, "paris");
  ASSERT_EQ(s->emulator.dropBeforeStatus.size(), 1u);
  EXPECT_EQ(s->emulator.dropBeforeStatus[0].target, "web");
  EXPECT_EQ(s->emulator.dropBeforeStatus[0].count, 2);
  // The setting is optional; comparing it directly with a value also fails when it is unset.
  EXPECT_EQ(s->emulator.forgetTokensAfter, Millis(90000));
  EXPECT_EQ(s->emulator.createDuration.count(), 90000);
  EXPECT_EQ(s->emulator.deleteDuration.count(), 1500);
  EXPECT_EQ(s->emulator.progressInterval.count(), 500);
  // ParseDuration accepts "0", so this option needs its own check to refuse a zero interval.
  EXPECT_FALSE(ParseCommandLine({"--progress-interval", "0"}).has_value());
  EXPECT_EQ(s->emulator.seed, 9u);
  EXPECT_TRUE(s->emulator.arrayFormat);
  EXPECT_TRUE(s->quiet);
  EXPECT_EQ(s->stateFile, "s.json");

  auto defaults = ParseCommandLine({});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->server.host, "127.0.0.1") << "only the local machine by default";
  EXPECT_EQ(defaults->server.port, 0);
  EXPECT_TRUE(defaults->emulator.users.empty());
  // Unset is kept apart from zero, so a seed of 0 can still be told from no seed at all.
  EXPECT_FALSE(defaults->emulator.seed.has_value());
  EXPECT_FALSE(defaults->emulator.forgetTokensAfter.has_value());

  // Each entry is a whole command line with one thing wrong, such as a port above 65535, a rate
  // above 1 or a certificate given alone. The first entry spells out its type because the loop
  // cannot deduce one from nested braces; the others convert to it.
  for (std::vector<std::string> bad : {std::vector<std::string>{"--listen", "localhost"},
                                       {"--listen", "127.0.0.1:99999"},
                                       {"--tls-cert", "c.pem"},
                                       {"--fail-rate", "2"},
                                       {"--format", "xml"},
                                       {"--latency", "fast"},
                                       {"--forget-tokens-after", "soon"},
                                       {"--drop-before-status", "web:x"},
                                       {"--user", "nocolon"},
                                       {"--users", "/nonexistent/users"},
                                       {"--bogus"}}) {
    EXPECT_FALSE(ParseCommandLine(bad).has_value()) << bad[0];
  }
}

}  // namespace
}  // namespace ulvane::emulator
