// Error chains (wrapping, identity, payloads) and contexts (cancellation, deadlines, waits).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ulvane {
namespace {

using namespace std::chrono_literals;

// A payload type known to this test alone; lookups below go by its type, not by the message.
struct Status {
  int code;
};

TEST(Error, WrapReadsOutermostFirstAndKeepsTheCause) {
  Error root("connection refused");
  // Three placeholders but two arguments: the last one takes the cause's message, which is how
  // "connection refused" ends up at the end of the text.
  Error mid = Wrapf(root, "POST {} giving up after {} attempt(s): {}", "/api", 3);
  Error top = Wrap(mid, "CreateApp failed");
  EXPECT_EQ(top.Message(), "CreateApp failed: POST /api giving up after 3 attempt(s): connection refused");
  ASSERT_TRUE(top.Cause().has_value());
  // Cause goes down a single step, so top leads to mid and mid to root; root, made from plain
  // text, has none.
  EXPECT_TRUE(top.Cause()->SameAs(mid));
  ASSERT_TRUE(mid.Cause().has_value());
  EXPECT_TRUE(mid.Cause()->SameAs(root));
  EXPECT_FALSE(root.Cause().has_value());
  EXPECT_EQ(fmt::format("Error: {}", top), "Error: " + top.Message());
}

TEST(Error, IsComparesIdentityAlongTheChain) {
  const Error sentinel("resource not found");
  Error chain = Wrap(Wrapf(sentinel, "app {}: {}", "web"), "outer");
  EXPECT_TRUE(Is(chain, sentinel));
  EXPECT_TRUE(Is(sentinel, sentinel));
  Error copy = sentinel;  // copies share identity
  EXPECT_TRUE(Is(chain, copy));
  // Equal text is not enough: this is a separately made error, so it has its own identity.
  EXPECT_FALSE(Is(chain, Error("resource not found")));
  // The search runs from the first argument down through its causes. The sentinel has no cause, so
  // the chain built on top of it is out of reach.
  EXPECT_FALSE(Is(sentinel, chain));
  // Errorf puts the words into the message but links no cause, unlike Wrapf above.
  EXPECT_FALSE(Is(Errorf("app {}: resource not found", "web"), sentinel));
}

TEST(Error, PayloadsAreFoundByTypeAnywhereButOnlyTestedOnTheErrorItself) {
  Error typed = Error::WithPayload("status 404", Status{404});
  Error wrapped = Wrap(Wrap(typed, "inner"), "outer");
  ASSERT_NE(As<Status>(wrapped), nullptr);
  EXPECT_EQ(As<Status>(wrapped)->code, 404);
  // As walks down two wraps to reach the 404, while Payload looks at the outermost error, which
  // carries none.
  EXPECT_EQ(wrapped.Payload<Status>(), nullptr);
  ASSERT_NE(typed.Payload<Status>(), nullptr);
  EXPECT_EQ(As<std::string>(wrapped), nullptr);
  EXPECT_EQ(As<Status>(Error("plain")), nullptr);
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int n) -> Result<int> {
    // Fail takes a ready Error here and plain text further down; either converts to the Result
    // being returned.
    if (n % 2 != 0) return Fail(Errorf("{} is odd", n));
    return n / 2;
  };
  ASSERT_TRUE(half(4));
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().Message(), "3 is odd");
  Result<void> fine = Ok();
  EXPECT_TRUE(fine);
  Result<void> bad = Fail("broken");
  EXPECT_EQ(bad.error().Message(), "broken");
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  // Cancelling the background must have no effect; otherwise the Err check and the short sleep
  // after it would fail.
  bg.Cancel();
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_TRUE(SleepFor(bg, 1ms));
}

TEST(Context, CancelReachesDescendantsButNotAncestors) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  Context sibling = parent.WithCancel();

  // Cancelling in the middle of the tree separates the directions: the grandchild ends with the
  // child's reason although its own hour has not passed, while the parent and the sibling go on.
  child.Cancel();
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled));
  EXPECT_EQ(child.Err()->Message(), "context canceled");
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_TRUE(Is(*grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Err().has_value());
  EXPECT_FALSE(sibling.Err().has_value());

  parent.Cancel();
  EXPECT_TRUE(sibling.Err().has_value());
  // A child made from an ended context starts ended.
  ASSERT_TRUE(parent.WithCancel().Err().has_value());
  EXPECT_TRUE(Is(*parent.WithTimeout(1h).Err(), ErrCanceled));
}

TEST(Context, DeadlinesTakeTheEarlierOfChildAndParent) {
  Context parent = Context::Background().WithTimeout(1h);
  Context later = parent.WithTimeout(2h);
  Context sooner = parent.WithTimeout(1min);
  ASSERT_TRUE(parent.Deadline() && later.Deadline() && sooner.Deadline());
  // Asking for 2h under a 1h parent yields exactly the parent's deadline, so equality holds
  // without any tolerance.
  EXPECT_EQ(*later.Deadline(), *parent.Deadline());
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());
  EXPECT_EQ(*parent.WithCancel().Deadline(), *parent.Deadline());
  EXPECT_FALSE(later.Err().has_value());

  // A deadline already in the past ends the context at once, so the reason can be checked without
  // waiting.
  Context past = Context::Background().WithDeadline(Clock::now() - 1ms);
  ASSERT_TRUE(past.Err().has_value());
  EXPECT_TRUE(Is(*past.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(past.Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(Is(*past.WithTimeout(1h).Err(), ErrDeadlineExceeded));
  // The deadline ended it first; a later Cancel does not rename the reason.
  past.Cancel();
  EXPECT_TRUE(Is(*past.Err(), ErrDeadlineExceeded));
  // The hour is not waited out: on an ended context WaitFor returns the reason straight away.
  EXPECT_TRUE(Is(*past.WaitFor(1h), ErrDeadlineExceeded));
}

TEST(Context, WaitsEndAtTheDeadline) {
  Context ctx = Context::Background().WithTimeout(2ms);
  auto start = Clock::now();
  auto slept = SleepFor(ctx, 1h);
  ASSERT_FALSE(slept);
  EXPECT_TRUE(Is(slept.error(), ErrDeadlineExceeded));
  // The limit is loose on purpose: it tells a wait cut short at 2ms from a full hour, yet leaves
  // room for a slow machine.
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_TRUE(ctx.Err().has_value());

  // A wait shorter than the deadline completes.
  Context roomy = Context::Background().WithTimeout(1h);
  // An empty result from WaitFor means the full time passed, whereas SleepFor reports that as
  // success.
  EXPECT_FALSE(roomy.WaitFor(1ms).has_value());
}

TEST(Context, CancelFromAnotherThreadEndsAWait) {
  Context ctx = Context::Background().WithCancel();
  Context child = ctx.WithCancel();
  std::latch waiting(1);
  std::optional<Error> got;
  std::jthread waiter([&] {
    // The latch opens just before the wait begins, so the cancel may come before or during
    // WaitFor; both orders must give ErrCanceled.
    waiting.count_down();
    got = child.WaitFor(1h);
  });
  waiting.wait();
  ctx.Cancel();
  // Joining first makes the waiter's write to got complete and visible before it is read.
  waiter.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(Is(*got, ErrCanceled));
}

TEST(Context, ConcurrentChildrenAndCancel) {
  Context parent = Context::Background().WithCancel();
  constexpr int kThreads = 4;
  // Sized up front and not resized later, with thread t appending to made[t] alone, so the lists
  // need no lock.
  std::vector<std::vector<Context>> made(kThreads);
  // One more than the threads, as the main thread arrives too; its Cancel then races with the 400
  // children being made.
  std::latch start(kThreads + 1);
  {
    // The closing brace of this block joins the threads, so the lists are complete before they are
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < 100; i++) made[t].push_back(parent.WithCancel());
      });
    }
    start.arrive_and_wait();
    parent.Cancel();
  }
  // Made before or after the cancellation, every child has ended.
  for (const auto& list : made) {
    for (const auto& c : list) EXPECT_TRUE(c.Err().has_value());
  }
}

}  // namespace
}  // namespace ulvane
