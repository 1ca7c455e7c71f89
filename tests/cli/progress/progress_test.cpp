// The progress display: the live status line on a pseudo-terminal and the heartbeat lines, both
// driven by a fake clock; the ticker thread once with the real one.
#include "cli/render/progress.hpp"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/capture.hpp"

namespace ulvane::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The first row is the one that gives Live. The four Auto rows after it show that no terminal, the
// term "dumb", an empty term or noColor is each enough for Plain. An explicit Plain or None holds
// even on a capable terminal.
TEST(ProgressStyle, LiveOnlyOnATerminalThatTakesEscapeCodes) {
  struct Case {
    ProgressMode mode;
    bool terminal;
    const char* term;
    bool noColor;
    ProgressStyle style;
  };
  for (const Case& c : {Case{ProgressMode::Auto, true, "xterm-256color", false, ProgressStyle::Live},
                        Case{ProgressMode::Auto, false, "xterm", false, ProgressStyle::Plain},
                        Case{ProgressMode::Auto, true, "dumb", false, ProgressStyle::Plain},
                        Case{ProgressMode::Auto, true, "", false, ProgressStyle::Plain},
                        Case{ProgressMode::Auto, true, "xterm", true, ProgressStyle::Plain},
                        Case{ProgressMode::Plain, true, "xterm", false, ProgressStyle::Plain},
                        Case{ProgressMode::None, true, "xterm", false, ProgressStyle::None},
                        Case{ProgressMode::None, false, "dumb", false, ProgressStyle::None}}) {
    EXPECT_EQ(ResolveProgressStyle(c.mode, c.terminal, c.term, c.noColor), c.style)
        << static_cast<int>(c.mode) << " " << c.terminal << " " << c.term << " " << c.noColor;
  }
}

// A pseudo-terminal whose slave side the display writes to, in raw mode so bytes pass unchanged.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 24;
    EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &size), 0);
    // Outside raw mode the terminal would turn the "\n" of a log line into "\r\n", and the exact
    // comparisons in the tests would fail.
    termios raw{};
    tcgetattr(slave_, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave_, TCSANOW, &raw);
    // Read relies on this: with nothing waiting, a blocking read on the master side would hang the
    // checks that expect no output.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~PseudoTerminal() {
    close(master_);
    close(slave_);
  }
  int Slave() const { return slave_; }
  LineSink Sink() const {
    // The descriptor is captured by value, so the sink may be moved into the settings, but the
    // terminal must outlive the display that writes through it. A short write fails the test.
    return [fd = slave_](std::string_view bytes) {
      EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    };
  }
  int Columns() const {
    winsize size{};
    ioctl(slave_, TIOCGWINSZ, &size);
    return size.ws_col;
  }
  // What arrived on the terminal since the last call.
  std::string Read() {
    std::string out;
    char buf[4096];
    // Stops after three reads in a row without data, 2 ms apart; data sets the count back to zero,
    // so output arriving in pieces is collected whole. Checking for silence therefore costs about
    // 6 ms.
    for (int idle = 0; idle < 3;) {
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        idle = 0;
      } else {
        ++idle;
        usleep(2000);
      }
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

struct FakeClock {
  Clock::time_point now = Clock::time_point{} + 1000h;
  std::function<Clock::time_point()> Fn() {
    // Captures this, so a change to now is seen at the next call, and the clock must outlive the
    // display that holds the function.
    return [this] { return now; };
  }
};

TEST(LiveStatusLine, DrawnOnATerminalClearedForLogLinesAndWhenNothingIsInFlight) {
  PseudoTerminal tty;
  ASSERT_EQ(ResolveProgressStyle(ProgressMode::Auto, isatty(tty.Slave()) == 1, "xterm", false),
            ProgressStyle::Live);
  FakeClock clock;
  ProgressSettings s;
  s.style = ProgressStyle::Live;
  s.out = tty.Sink();
  s.clock = clock.Fn();
  s.columns = [&] { return tty.Columns(); };
  // Without the ticker thread, timed redraws happen just where the test calls Tick, which makes
  // the exact output predictable.
  s.ticker = false;
  ProgressDisplay display(std::move(s));

  const auto query = display.Started("querying cloudlet 4 of 8 (edge:munich)");
  clock.now += 200ms;
  display.Tick();
  EXPECT_EQ(tty.Read(), "") << "a quick activity never shows";

  clock.now += 1800ms;
  display.Tick();
  // "\r" goes back to the first column and "\033[K" erases to the end of the line, so a shorter
  // text leaves no remains of a longer one. The age is 200 ms + 1800 ms = 2s.
  EXPECT_EQ(tty.Read(), "\r\033[Kquerying cloudlet 4 of 8 (edge:munich) (2s)");
  display.Tick();
  EXPECT_EQ(tty.Read(), "") << "unchanged: not drawn again";

  // A log line: the status line goes first and comes back at the next tick.
  display.Line("2026/12/21 10:00:00 a log line\n");
  EXPECT_EQ(tty.Read(), "\r\033[K2026/12/21 10:00:00 a log line\n");

  const auto create = display.Started("creating instance web-1.0-instance on edge:paris");
  clock.now += 1s;
  display.Retrying(create, 2, 6, 10s);
  display.Tick();
  const std::string two = tty.Read();
  const std::string both =
      "2 in flight: querying cloudlet 4 of 8 (edge:munich) (3s); creating instance web-1.0-instance on "
      "edge:paris (0s, attempt 2 of 6 in 10s)";
  // The width is 100 and one column stays free, so at most 99 characters fit: 96 of the text and
  // three dots. The text must be longer than that for the cut to be tested; here it falls just
  // before "edge:paris", and what follows is not compared.
  ASSERT_GT(both.size(), 99u);
  EXPECT_EQ(two, "\r\033[K" + both.substr(0, 96) + "...") << "cut to the terminal's width";
  // The 4 bytes taken off are "\r\033[K", which fill no column.
  EXPECT_LE(two.size() - 4, static_cast<size_t>(tty.Columns() - 1)) << "fits the terminal's width";

  display.Finished(query);
  clock.now += 4s;
  display.Tick();
  // With one activity left the "2 in flight" prefix goes. The age runs on from Started, 1s + 4s =
  // 5s, while the wait counts down from Retrying, 10s - 4s = 6s.
  EXPECT_EQ(tty.Read(),
            "\r\033[Kcreating instance web-1.0-instance on edge:paris (5s, attempt 2 of 6 in 6s)");
  clock.now += 7s;
  display.Tick();
  // 11s after Retrying the 10s wait is over, so the countdown disappears and the attempt number
  // stays.
  EXPECT_EQ(tty.Read(), "\r\033[Kcreating instance web-1.0-instance on edge:paris (12s, attempt 2 of 6)");

  // The last activity ends: cleared at once, before anything is written to standard output.
  display.Finished(create);
  EXPECT_EQ(tty.Read(), "\r\033[K");
  // The line is already cleared, so closing must not write a second clear sequence.
  display.Close();
  EXPECT_EQ(tty.Read(), "");
}

// In a wave of a rollout the line starts with the wave, once however much is in flight; the
// listener (the event stream) is told of the wave too.
TEST(LiveStatusLine, NamesTheWaveItIsIn) {
  // Records the wave events alone; the activity events are ignored, so the final comparison of
  // told sees just the start and the end.
  struct Waves : ProgressListener {
    std::vector<std::string> told;
    void Started(ActivityObserver::Id, std::string_view) override {}
    void Retrying(ActivityObserver::Id, int, int, Duration) override {}
    void Finished(ActivityObserver::Id) override {}
    void Announced(std::string_view) override {}
    void WaveStarted(const WaveNote& w) override {
      told.push_back(fmt::format("start {}/{}", w.Wave, w.Waves));
    }
    void WaveEnded(const WaveNote& w, std::string_view outcome) override {
      told.push_back(fmt::format("end {} {}", w.Wave, outcome));
    }
  };
  PseudoTerminal tty;
  FakeClock clock;
  ProgressSettings s;
  s.style = ProgressStyle::Live;
  s.out = tty.Sink();
  s.clock = clock.Fn();
  // Wide enough that the line with two activities is not cut.
  s.columns = [] { return 400; };
  s.ticker = false;
  ProgressDisplay display(std::move(s));
  auto listener = std::make_shared<Waves>();
  display.Listen(listener);

  const WaveNote wave{.Wave = 2, .Waves = 3, .Regions = {"EU"}, .Cloudlets = {{"edge", "paris"}}};
  display.WaveStarted(wave);
  const auto one = display.Started("creating instance web-2.0-instance on edge:paris");
  clock.now += 2s;
  display.Tick();
  EXPECT_EQ(tty.Read(), "\r\033[Kwave 2 of 3: creating instance web-2.0-instance on edge:paris (2s)");
  const auto two = display.Started("creating instance web-2.0-instance on edge:oslo");
  clock.now += 1s;
  display.Tick();
  EXPECT_EQ(
      tty.Read(),
      "\r\033[Kwave 2 of 3: 2 in flight: creating instance web-2.0-instance on edge:paris (3s); creating "
      "instance web-2.0-instance on edge:oslo (1s)");
  display.Finished(two);
  // The wave ends while the first activity is still in flight: the line stays, but loses its
  // prefix at the next drawing. The age is 2s + 1s + 1s = 4s, untouched by the wave.
  display.WaveEnded(wave, "passed");
  clock.now += 1s;
  display.Tick();
  EXPECT_EQ(tty.Read(), "\r\033[Kcreating instance web-2.0-instance on edge:paris (4s)") << "out of the wave";
  display.Finished(one);
  EXPECT_THAT(listener->told, ElementsAre("start 2/3", "end 2 passed"));
}

TEST(LiveStatusLine, RedrawnAtMostTenTimesASecond) {
  FakeClock clock;
  std::vector<std::string> writes;
  ProgressSettings s;
  s.style = ProgressStyle::Live;
  s.out = [&](std::string_view bytes) { writes.emplace_back(bytes); };
  s.clock = clock.Fn();
  s.columns = [] { return 400; };
  s.showAfter = 0ms;
  s.ticker = false;
  ProgressDisplay display(std::move(s));
  display.Started("planning");
  // The text changes every 20 ms (a new activity each time) and the display is asked every 5 ms.
  for (int ms = 0; ms < 1000; ms += 5) {
    if (ms % 20 == 0) display.Started("step " + std::to_string(ms));
    display.Tick();
    clock.now += 5ms;
  }
  EXPECT_GE(writes.size(), 9u);
  EXPECT_LE(writes.size(), 10u);
  display.Close();
  EXPECT_EQ(writes.back(), "\r\033[K") << "cleared at the end";
}

TEST(Heartbeat, EveryThirtySecondsPerActivityThroughTheExecutorLogger) {
  FakeClock clock;
  auto log = std::make_shared<ulvane::testing::CapturingLogger>();
  std::vector<std::string> screen;
  ProgressSettings s;
  s.style = ProgressStyle::Plain;
  s.out = [&](std::string_view bytes) { screen.emplace_back(bytes); };
  s.heartbeatLog = log;
  s.clock = clock.Fn();
  s.ticker = false;
  ProgressDisplay display(std::move(s));

  const auto create = display.Started("creating instance shop-2.1-instance on edgeops:munich");
  clock.now += 10s;
  const auto query = display.Started("querying cloudlet 2 of 3 (edgeops:paris)");
  clock.now += 19s;
  display.Tick();
  // At 29s the first activity is one second short of its heartbeat, and the second, started at
  // 10s, is 19s old.
  EXPECT_THAT(log->Lines(), IsEmpty());
  clock.now += 1s;  // 30 s
  display.Tick();
  // A second Tick at the same instant must not repeat the heartbeat.
  display.Tick();
  clock.now += 10s;  // 40 s
  display.Tick();
  // Its heartbeat came at 40s, 30s after its own start. Once finished it gets no further one,
  // though the clock passes 70s.
  display.Finished(query);
  clock.now += 20s;  // 60 s
  display.Tick();
  // A retry neither restarts the 30s rhythm nor changes the text: the next heartbeat still comes
  // at 90s, as "1m30s elapsed".
  display.Retrying(create, 2, 6, 10s);
  clock.now += 30s;  // 90 s
  display.Tick();
  display.Finished(create);
  clock.now += 60s;
  display.Tick();
  EXPECT_THAT(log->Lines(),
              ElementsAre("Still creating instance shop-2.1-instance on edgeops:munich (30s elapsed)",
                          "Still querying cloudlet 2 of 3 (edgeops:paris) (30s elapsed)",
                          "Still creating instance shop-2.1-instance on edgeops:munich (1m0s elapsed)",
                          "Still creating instance shop-2.1-instance on edgeops:munich (1m30s elapsed)"));
  display.Line("a log line\n");
  display.Close();
  EXPECT_THAT(screen, ElementsAre("a log line\n")) << "no status line, no escape codes";
}

TEST(ProgressDisplay, TheTickerDrawsWhileEventsComeFromOtherThreads) {
  std::mutex mu;
  std::condition_variable drawn;
  std::vector<std::string> writes;
  ProgressSettings s;
  s.style = ProgressStyle::Live;
  // Called from the ticker thread as well as from the test's own, so the vector is guarded by the
  // mutex, and each write wakes the waiting workers.
  s.out = [&](std::string_view bytes) {
    std::lock_guard lock(mu);
    writes.emplace_back(bytes);
    drawn.notify_all();
  };
  s.columns = [] { return 200; };
  s.redraw = 1ms;
  s.showAfter = 0ms;
  ProgressDisplay display(std::move(s));
  std::vector<std::jthread> workers;
  std::atomic<int> started{0};
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      // The display lives on the stack, so the shared pointer gets a deleter that does nothing.
      // The workers must be joined before the display is destroyed.
      const Activity activity(std::shared_ptr<ActivityObserver>(&display, [](ActivityObserver*) {}),
                              "worker " + std::to_string(w));
      ++started;
      // Declared after the activity, so the lock is released before the activity ends. The end may
      // write through the sink, which takes the same mutex, and would deadlock the other way
      // round. The wait keeps the activity in flight until something was drawn, for 10s at most.
      std::unique_lock lock(mu);
      drawn.wait_for(lock, 10s, [&] { return !writes.empty(); });
    });
  }
  workers.clear();  // joined: every activity has ended
  display.Close();
  // Taken after Close, whose clearing write needs the mutex too.
  std::lock_guard lock(mu);
  EXPECT_EQ(started.load(), 4);
  // At least one drawing and the final clear.
  ASSERT_GE(writes.size(), 2u);
  EXPECT_TRUE(writes.front().starts_with("\r\033[K")) << writes.front();
  EXPECT_EQ(writes.back(), "\r\033[K");
}

}  // namespace
}  // namespace ulvane::cli
