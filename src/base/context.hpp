#pragma once
// Context: a cancellation signal with an optional deadline, passed first to every client and
// engine operation. Copies share state; a derived context sees its parent's cancellation and
// never outlives its parent's deadline. Safe to use from several threads.
#include <chrono>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace ulvane {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

// The errors a context ends with; compare with Is().
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  // No deadline, never cancelled.
  static Context Background() { return Context(); }

  // A child that ends at the earlier of `deadline` and the parent's deadline, or when cancelled.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Duration timeout) const { return WithDeadline(Clock::now() + timeout); }
  // A child that can be cancelled with Cancel().
  Context WithCancel() const;

  // Cancels this context and every context derived from it. No effect on Background.
  void Cancel() const;

  // None while the context is live; otherwise ErrCanceled or ErrDeadlineExceeded.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until `d` has passed (returns nothing) or the context ends first (returns its error).
  std::optional<Error> WaitFor(Duration d) const;

 private:
  struct State;
  Context() = default;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Sleeps for `d`, returning early with the context's error when it ends first.
inline Result<void> SleepFor(const Context& ctx, Duration d) {
  if (auto err = ctx.WaitFor(d)) return Fail(*err);
  return Ok();
}

}  // namespace ulvane
