// A list run with a few at once: every index exactly once, never more than the limit at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <latch>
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

}  // namespace
}  // namespace ulvane
