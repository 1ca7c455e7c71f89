// The signal guard of the changing commands: what the first and the second signal do to the
// run's context, the notice, the exit, and that the old handlers come back.
#include "cli/dialogue/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>

#include "cli/dialogue/deployment_file.hpp"
#include "cli/render/progress.hpp"

namespace ulvane::cli {
namespace {

using namespace std::chrono_literals;

// A pipe the guard writes its notice to, read back by the test.
struct Capture {
  int fd[2] = {-1, -1};
  Capture() { EXPECT_EQ(pipe2(fd, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Capture() {
    close(fd[0]);
    close(fd[1]);
  }
  std::string Drain() const {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // What has come when `text`'s length has, or 10 s passed: the watcher stops the context
  // before it writes the notice.
  std::string Await(const std::string& text) const {
    std::string out = Drain();
    for (int i = 0; i < 1000 && out.size() < text.size(); ++i) {
      pollfd p{fd[0], POLLIN, 0};
      poll(&p, 1, 10);
      out += Drain();
    }
    return out;
  }
};

// Records the exits the guard asks for instead of ending the test process.
struct Exits {
  std::mutex mu;
  std::promise<int> first;
  int count = 0;
  std::function<void(int)> Fn() {
    return [this](int status) {
      std::lock_guard lock(mu);
      if (count++ == 0) first.set_value(status);
    };
  }
};

bool canceled(const std::optional<Error>& err) {
  return err && Is(*err, ErrCanceled);
}

TEST(InterruptGuard, FirstSignalStopsSecondAbortsAndExits) {
  for (int firstSignal : {SIGINT, SIGTERM}) {
    Capture notice, out;
    Exits exits;
    auto exited = exits.first.get_future();
    InterruptGuard guard({.noticeFd = notice.fd[1], .outFd = out.fd[1], .exit = exits.Fn()});
    EXPECT_FALSE(guard.Interrupted());
    EXPECT_FALSE(guard.Ctx().Err().has_value());

    ASSERT_EQ(kill(getpid(), firstSignal), 0);
    // The watcher stops the context: the wait ends then, not after the hour.
    EXPECT_TRUE(canceled(guard.Ctx().WaitFor(1h)));
    EXPECT_TRUE(guard.Interrupted());
    EXPECT_FALSE(guard.Ctx().AbortErr().has_value());
    EXPECT_EQ(exited.wait_for(50ms), std::future_status::timeout);
    // Under SIGTERM nobody is at a keyboard to press Ctrl-C.
    const std::string expected =
        firstSignal == SIGINT
            ? "Interrupt received: stopping after the current step; press Ctrl-C again to exit at once\n"
            : "SIGTERM received: stopping after the current step; a second signal exits at once\n";
    EXPECT_EQ(notice.Await(expected), expected);

    ASSERT_EQ(kill(getpid(), firstSignal == SIGINT ? SIGTERM : SIGINT), 0);
    ASSERT_EQ(exited.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(exited.get(), 130);
    EXPECT_TRUE(canceled(guard.Ctx().AbortErr()));
    EXPECT_EQ(notice.Drain(), "");  // one notice only
    EXPECT_EQ(out.Drain(), "");
  }
}

TEST(InterruptGuard, AtThePromptTheFirstSignalExits) {
  Capture notice, out;
  Exits exits;
  auto exited = exits.first.get_future();
  InterruptGuard guard({.noticeFd = notice.fd[1], .outFd = out.fd[1], .exit = exits.Fn()});
  {
    auto section = guard.ExitOnInterrupt();
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    ASSERT_EQ(exited.wait_for(10s), std::future_status::ready);
  }
  EXPECT_EQ(exited.get(), 130);
  EXPECT_EQ(notice.Drain(), "");
  EXPECT_EQ(out.Drain(), "\n");  // the prompt line is ended
}

extern "C" void countingHandler(int) {}

TEST(InterruptGuard, PutsBackTheHandlersItFound) {
  struct sigaction mine {};
  mine.sa_handler = countingHandler;
  sigemptyset(&mine.sa_mask);
  struct sigaction oldInt {
  }, oldTerm{};
  ASSERT_EQ(sigaction(SIGINT, &mine, &oldInt), 0);
  ASSERT_EQ(sigaction(SIGTERM, &mine, &oldTerm), 0);
  auto blocked = [](int sig) {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, sig) == 1;
  };
  {
    InterruptGuard guard;
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_NE(now.sa_handler, countingHandler);
    // Only the watcher takes them.
    EXPECT_TRUE(blocked(SIGINT));
    EXPECT_TRUE(blocked(SIGTERM));
    // A second guard while one is active changes nothing and never ends.
    InterruptGuard inner;
    EXPECT_FALSE(inner.Ctx().Err().has_value());
  }
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction now {};
    sigaction(sig, nullptr, &now);
    EXPECT_EQ(now.sa_handler, countingHandler) << sig;
    EXPECT_FALSE(blocked(sig)) << sig;
  }
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
}

TEST(InterruptGuard, ALaterGuardStartsFresh) {
  // A guard that saw a signal leaves nothing behind for the next one.
  {
    Capture notice;
    Exits exits;
    InterruptGuard guard({.noticeFd = notice.fd[1], .exit = exits.Fn()});
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    EXPECT_TRUE(canceled(guard.Ctx().WaitFor(1h)));
  }
  Capture notice;
  Exits exits;
  InterruptGuard guard({.noticeFd = notice.fd[1], .exit = exits.Fn()});
  EXPECT_FALSE(guard.Ctx().WaitFor(50ms).has_value());
  EXPECT_FALSE(guard.Interrupted());
  EXPECT_EQ(notice.Drain(), "");
}

// The other stops: standard output's reader going away and the deadline, each as a first signal
// while the run changes things (a notice, the context stopped, the stop's own exit status) and at
// once at the prompt; a signal after either exits at once.
TEST(InterruptGuard, ClosedStdoutAndDeadlineStopLikeAFirstSignal) {
  struct Case {
    const char* name;
    StopCause cause;
    std::string notice;
    int stoppedStatus;
    std::string atOnceOut;
    std::string atOnceNotice;
    int atOnceStatus;
  };
  const Case cases[] = {
      {"closed standard output", StopCause::ClosedStdout,
       "Standard output was closed: stopping after the current step\n", 141, "", "", 141},
      {"deadline", StopCause::Deadline, "Deadline of 200ms passed: stopping after the current step\n", 1,
       "\n", "Error: deadline of 200ms passed\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool atPrompt : {false, true}) {
      SCOPED_TRACE(atPrompt ? "at the prompt" : "while running");
      Capture notice, out;
      int watched[2] = {-1, -1};
      ASSERT_EQ(pipe2(watched, O_CLOEXEC), 0);
      Exits exits;
      auto exited = exits.first.get_future();
      InterruptOptions options{.noticeFd = notice.fd[1], .outFd = out.fd[1], .watchedOutFd = watched[1]};
      // Long enough for the prompt section to be open before it passes.
      if (c.cause == StopCause::Deadline) options.timeout = 200ms;
      options.exit = exits.Fn();
      {
        InterruptGuard guard(options);
        std::optional<InterruptGuard::AtOnceSection> section;
        if (atPrompt) section.emplace(guard);
        if (c.cause == StopCause::ClosedStdout) close(watched[0]);  // the reader goes away

        if (atPrompt) {
          ASSERT_EQ(exited.wait_for(10s), std::future_status::ready);
          EXPECT_EQ(exited.get(), c.atOnceStatus);
          EXPECT_EQ(out.Drain(), c.atOnceOut);
          EXPECT_EQ(notice.Drain(), c.atOnceNotice);
        } else {
          EXPECT_TRUE(canceled(guard.Ctx().WaitFor(1h)));
          EXPECT_EQ(guard.Cause(), c.cause);
          EXPECT_FALSE(guard.Ctx().AbortErr().has_value()) << "transfers in flight go on";
          EXPECT_EQ(guard.StoppedStatus(1), c.stoppedStatus);
          EXPECT_EQ(guard.StoppedStatus(0), 0) << "a run that completed stands";
          EXPECT_EQ(notice.Await(c.notice), c.notice);
          // Whatever stopped the run, a signal now ends it at once.
          ASSERT_EQ(kill(getpid(), SIGINT), 0);
          ASSERT_EQ(exited.wait_for(10s), std::future_status::ready);
          EXPECT_EQ(exited.get(), 130);
          EXPECT_TRUE(canceled(guard.Ctx().AbortErr()));
        }
      }
      if (c.cause != StopCause::ClosedStdout) close(watched[0]);
      close(watched[1]);
    }
  }
}

TEST(InterruptGuard, AStdoutThatIsNoPipeIsNotWatched) {
  Capture notice;
  const int file = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  Exits exits;
  {
    InterruptGuard guard({.noticeFd = notice.fd[1], .watchedOutFd = file, .exit = exits.Fn()});
    EXPECT_FALSE(guard.Ctx().WaitFor(50ms).has_value());
    EXPECT_FALSE(ReaderGone(file));
  }
  close(file);
}

// While a display is registered the notices go through it, its live line cleared first, and an
// exit at once names the platform operations in flight; once unregistered they go to the fd.
TEST(InterruptGuard, NoticesGoThroughTheDisplayAndAnExitNamesWhatIsInFlight) {
  Capture notice;
  Exits exits;
  auto exited = exits.first.get_future();
  std::mutex mu;
  std::string shown;
  auto shownNow = [&] {
    std::lock_guard lock(mu);
    return shown;
  };
  ProgressSettings settings;
  settings.style = ProgressStyle::Live;
  settings.out = [&](std::string_view bytes) {
    std::lock_guard lock(mu);
    shown += bytes;
  };
  settings.columns = [] { return 200; };
  settings.showAfter = Duration::zero();
  settings.ticker = false;
  ProgressDisplay display(settings);
  const auto creating = display.Started("creating instance shop-1.0-instance on edgeops:munich");
  display.Started("querying app shop");
  display.Tick();
  {
    std::lock_guard lock(mu);
    ASSERT_NE(shown.find("creating instance shop-1.0-instance"), std::string::npos) << shown;
    shown.clear();
  }

  InterruptGuard guard({.noticeFd = notice.fd[1], .exit = exits.Fn()});
  {
    auto registration =
        guard.ShowThrough(display.Sink(), [&] { return PlatformChanges(display.InFlight()); });
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_TRUE(canceled(guard.Ctx().WaitFor(1h)));
    const std::string expected = "\r\033[K" + std::string(kTerminateNotice);
    for (int i = 0; i < 1000 && shownNow().size() < expected.size(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(shownNow(), expected);
    {
      std::lock_guard lock(mu);
      shown.clear();
    }
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_EQ(exited.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(exited.get(), 130);
  }
  EXPECT_EQ(shownNow(),
            "Exiting at once; what was in flight may still complete on the platform: creating instance "
            "shop-1.0-instance on edgeops:munich\n");
  EXPECT_EQ(notice.Drain(), "");
  display.Finished(creating);
}

TEST(PlatformChanges, KeepsWhatChangesThePlatform) {
  EXPECT_EQ(PlatformChanges({"querying app web", "creating app acme/web version 1.0",
                             "waiting 10s for namespace "
                             "termination",
                             "backing up instance i on e:m", "deleting instance i on e:m",
                             "rolling back the creation of web"}),
            (std::vector<std::string>{"creating app acme/web version 1.0", "deleting instance i on e:m",
                                      "rolling back the creation of web"}));
}

}  // namespace
}  // namespace ulvane::cli
