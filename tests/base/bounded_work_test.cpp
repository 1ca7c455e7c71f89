// A list run with a few at once: every index exactly once, never more than the limit at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <latch>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "base/bounded_work.hpp"

namespace ulvane {
namespace {

struct Case {
  std::size_t count;
  std::size_t limit;
  std::size_t expectedAtOnce;  // the first calls wait until this many run side by side
};

TEST(ForEachAtMostTest, EveryIndexOnceAndNoMoreThanTheLimitAtOnce) {
  for (const Case& c :
       {Case{0, 5, 0}, Case{1, 5, 1}, Case{4, 1, 1}, Case{3, 0, 1}, Case{12, 5, 5}, Case{3, 5, 3}}) {
    SCOPED_TRACE(testing::Message() << "count " << c.count << ", limit " << c.limit);
    std::vector<std::atomic<int>> calls(c.count);
    std::atomic<std::size_t> running{0};
    std::atomic<std::size_t> most{0};
    // The first `expectedAtOnce` calls meet before any ends, so the limit is reached for certain;
    // a pool smaller than that would hang here rather than pass.
    std::latch together(static_cast<std::ptrdiff_t>(c.expectedAtOnce));
    ForEachAtMost(c.count, c.limit, [&](std::size_t i) {
      const std::size_t now = ++running;
      for (std::size_t m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      if (i < c.expectedAtOnce) together.arrive_and_wait();
      ++calls[i];
      --running;
    });
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(calls[i].load(), 1) << "index " << i;
    EXPECT_EQ(most.load(), c.expectedAtOnce);
  }
}

// The pool itself: as many threads as the limit allows and no more, every call on one of them
// (or on the caller's thread when there is no pool), also when the system refuses threads. The
// threads are counted where they start, so an over-limit pool fails however they are scheduled.
TEST(ForEachAtMostTest, StartsAtMostTheLimitOfThreads) {
  struct Case {
    std::size_t count;
    std::size_t limit;
    std::size_t refuseAfter;  // the starter refuses every thread after this many
    std::size_t wantThreads;  // 0: everything runs on the caller's thread
  };
  const std::size_t any = std::numeric_limits<std::size_t>::max();
  for (const Case& c :
       {Case{0, 5, any, 0}, Case{1, 5, any, 0}, Case{4, 1, any, 0}, Case{3, 0, any, 0}, Case{12, 5, any, 5},
        Case{3, 5, any, 3}, Case{40, 7, any, 7}, Case{12, 5, 2, 2}, Case{12, 5, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << "count " << c.count << ", limit " << c.limit << ", refused after "
                                    << c.refuseAfter);
    std::mutex mu;
    std::set<std::thread::id> started;  // the pool's threads, as they start
    std::size_t asked = 0;
    const ThreadStart start = [&](std::function<void()> body) {
      std::lock_guard lock(mu);
      if (asked++ >= c.refuseAfter)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      std::jthread t(std::move(body));
      started.insert(t.get_id());
      return t;
    };
    std::vector<std::atomic<int>> calls(c.count);
    std::vector<std::thread::id> ranOn(c.count);
    ForEachAtMost(
        c.count, c.limit,
        [&](std::size_t i) {
          ++calls[i];
          ranOn[i] = std::this_thread::get_id();
        },
        start);
    EXPECT_EQ(started.size(), c.wantThreads);
    for (std::size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(calls[i].load(), 1) << "index " << i;
      if (c.wantThreads == 0) {
        EXPECT_EQ(ranOn[i], std::this_thread::get_id()) << "index " << i;
      } else {
        EXPECT_TRUE(started.contains(ranOn[i])) << "index " << i << " ran outside the pool";
      }
    }
  }
}

}  // namespace
}  // namespace ulvane
