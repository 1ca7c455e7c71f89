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
    EXPECT_EQ(notice.Drain(),
              "Interrupt received: stopping after the current step; press Ctrl-C again to exit at once\n");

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

}  // namespace
}  // namespace ulvane::cli
