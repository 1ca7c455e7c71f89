// The two levels of ending a context: a stop (no new calls, waits end) and an abort (transfers
// in flight end too), how they travel to derived contexts, and clean-up children.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.hpp"

namespace ulvane {
namespace {

using namespace std::chrono_literals;

bool canceled(const std::optional<Error>& err) {
  return err && Is(*err, ErrCanceled);
}

TEST(ContextLevels, StopEndsCallsAndWaitsButNotTransfers) {
  Context ctx = Context::Background().WithCancel();
  ctx.Stop();
  EXPECT_TRUE(canceled(ctx.Err()));
  EXPECT_EQ(ctx.Err()->Message(), "context canceled");
  EXPECT_FALSE(ctx.AbortErr().has_value());
  auto start = Clock::now();
  EXPECT_TRUE(canceled(ctx.WaitFor(1h)));
  EXPECT_LT(Clock::now() - start, 10s);

  ctx.Cancel();
  EXPECT_TRUE(canceled(ctx.Err()));
  EXPECT_TRUE(canceled(ctx.AbortErr()));

  // Without a stop, both levels are one.
  Context plain = Context::Background().WithCancel();
  EXPECT_FALSE(plain.AbortErr().has_value());
  plain.Cancel();
  EXPECT_TRUE(canceled(plain.Err()));
  EXPECT_TRUE(canceled(plain.AbortErr()));
  Context expired = Context::Background().WithDeadline(Clock::now() - 1ms);
  ASSERT_TRUE(expired.AbortErr().has_value());
  EXPECT_TRUE(Is(*expired.AbortErr(), ErrDeadlineExceeded));
  // Background has neither level.
  Context::Background().Stop();
  EXPECT_FALSE(Context::Background().Err().has_value());
}

TEST(ContextLevels, StopAndAbortReachDescendantsButNotAncestors) {
  Context root = Context::Background().WithCancel();
  Context parent = root.WithCancel();
  Context before = parent.WithTimeout(1h);
  Context sibling = root.WithCancel();

  parent.Stop();
  Context after = parent.WithCancel();
  for (const Context* c : {&parent, &before, &after}) {
    EXPECT_TRUE(canceled(c->Err()));
    EXPECT_FALSE(c->AbortErr().has_value());
  }
  EXPECT_FALSE(root.Err().has_value());
  EXPECT_FALSE(sibling.Err().has_value());

  // The abort that follows a stop still reaches children made before and after it.
  root.Cancel();
  for (const Context* c : {&parent, &before, &after, &sibling}) EXPECT_TRUE(canceled(c->AbortErr()));
}

TEST(ContextLevels, StopAfterTheDeadlineKeepsTheDeadlineReason) {
  Context past = Context::Background().WithDeadline(Clock::now() - 1ms);
  past.Stop();
  ASSERT_TRUE(past.Err().has_value());
  EXPECT_TRUE(Is(*past.Err(), ErrDeadlineExceeded));
}

TEST(ContextLevels, CleanupChildIgnoresStopButNotAbort) {
  Context run = Context::Background().WithCancel();
  Context early = run.ForCleanup(1min);
  // Without a stop it is a plain child: no limit of its own, the parent's deadline kept.
  EXPECT_FALSE(early.Deadline().has_value());
  Context bounded = Context::Background().WithTimeout(1h);
  EXPECT_EQ(bounded.ForCleanup(1min).Deadline(), bounded.Deadline());

  run.Stop();
  Context late = run.ForCleanup(1min);
  Context lateChild = late.WithCancel();
  for (const Context* c : {&early, &late, &lateChild}) EXPECT_FALSE(c->Err().has_value());
  EXPECT_TRUE(early.WaitFor(1ms) == std::nullopt);
  // Made after the stop: bounded by the limit.
  ASSERT_TRUE(late.Deadline().has_value());
  EXPECT_LE(*late.Deadline(), Clock::now() + 1min);
  EXPECT_GT(*late.Deadline(), Clock::now() + 30s);
  EXPECT_FALSE(early.Deadline().has_value());
  // Under a stopped parent whose deadline is nearer, the nearer one wins.
  Context near = Context::Background().WithTimeout(10s);
  near.Stop();
  EXPECT_EQ(near.ForCleanup(1h).Deadline(), near.Deadline());
  // A clean-up child can still be stopped on its own.
  Context own = run.ForCleanup(1min);
  own.Stop();
  EXPECT_TRUE(canceled(own.Err()));

  run.Cancel();
  for (const Context* c : {&early, &late, &lateChild}) {
    EXPECT_TRUE(canceled(c->Err()));
    EXPECT_TRUE(canceled(c->AbortErr()));
  }
  EXPECT_TRUE(canceled(run.ForCleanup(1min).AbortErr()));
}

TEST(ContextLevels, StopFromAnotherThreadEndsAWait) {
  Context ctx = Context::Background().WithCancel();
  Context child = ctx.WithTimeout(1h);
  std::latch waiting(1);
  std::optional<Error> got;
  std::jthread waiter([&] {
    waiting.count_down();
    got = child.WaitFor(1h);
  });
  waiting.wait();
  ctx.Stop();
  waiter.join();
  EXPECT_TRUE(canceled(got));
}

TEST(ContextLevels, ConcurrentChildrenStopAndAbort) {
  Context parent = Context::Background().WithCancel();
  constexpr int kThreads = 4;
  std::vector<std::vector<Context>> made(kThreads);
  std::vector<std::vector<Context>> cleanups(kThreads);
  std::latch start(kThreads + 1);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < 100; i++) {
          made[t].push_back(parent.WithTimeout(1h));
          cleanups[t].push_back(parent.ForCleanup(1h));
          (void)made[t].back().Err();
        }
      });
    }
    start.arrive_and_wait();
    parent.Stop();
    parent.Cancel();
  }
  for (int t = 0; t < kThreads; t++) {
    for (const auto& c : made[t]) EXPECT_TRUE(canceled(c.AbortErr()));
    for (const auto& c : cleanups[t]) EXPECT_TRUE(canceled(c.AbortErr()));
  }
}

// A long-lived context (a watch's, say) derives one child a round: each is forgotten once it is
// gone, while one still held keeps being reached by a stop and an abort.
TEST(ContextLevels, AChildIsForgottenOnceItIsGone) {
  const Context parent = Context::Background().WithCancel();
  const Context kept = parent.WithCancel();
  for (int round = 0; round < 1000; ++round) {
    const Context child = round % 2 == 0 ? parent.WithTimeout(1h) : parent.ForCleanup(1h);
    const Context grandchild = child.WithCancel();
    (void)grandchild.Err();
  }
  EXPECT_EQ(parent.LiveChildren(), 1u);
  {
    const Context copy = kept;  // a copy is the same child
    EXPECT_EQ(parent.LiveChildren(), 1u);
  }
  parent.Stop();
  EXPECT_TRUE(canceled(kept.Err()));
  parent.Cancel();
  EXPECT_TRUE(canceled(kept.AbortErr()));
}

}  // namespace
}  // namespace ulvane
