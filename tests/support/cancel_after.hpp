#pragma once
// Ends a context from another thread a little later, so a test can cancel an operation that is
// waiting or in flight.
#include <thread>

#include "base/context.hpp"

namespace ulvane::testing {

// Cancels `ctx` after `delay` (a few milliseconds); the returned thread joins when destroyed.
[[nodiscard]] inline std::jthread CancelAfter(Context ctx, Duration delay) {
  return std::jthread([ctx = std::move(ctx), delay] {
    std::this_thread::sleep_for(delay);
    ctx.Cancel();
  });
}

}  // namespace ulvane::testing
