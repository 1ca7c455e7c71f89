#pragma once
// Context: a cancellation signal with an optional deadline, passed first to every client and
// engine operation. Copies share state; a derived context sees its parent's cancellation and
// never outlives its parent's deadline. Safe to use from several threads.
//
// A context ends in two levels, both reported as ErrCanceled:
//   - stopped (Stop): no new platform call may start and every wait ends at once, but a transfer
//     already in flight goes on to its own end. Err() and WaitFor() report it.
//   - aborted (Cancel): stopped, and transfers in flight end too. AbortErr() reports it.
// Code that starts calls or waits looks at Err(); only a running transfer looks at AbortErr().
// Without Stop() the two levels are one and Err() == AbortErr().
#include <chrono>
#include <cstddef>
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

  // A child for undoing work after a failed run, which must still reach the platform when the
  // run was stopped: it never sees this context's Stop (made before or after), but is aborted
  // with it and keeps its deadline. When this context is already stopped, the child also ends
  // `limit` from now. Without a Stop it behaves exactly like WithCancel().
  Context ForCleanup(Duration limit) const;

  // Aborts this context and every context derived from it (both levels). No effect on Background.
  void Cancel() const;
  // Stops this context and every context derived from it, except clean-up children
  // (ForCleanup). No effect on Background.
  void Stop() const;

  // None while the context is live; otherwise ErrCanceled (stopped or aborted) or
  // ErrDeadlineExceeded.
  std::optional<Error> Err() const;
  // Like Err(), but a Stop alone does not count: what a transfer in flight checks.
  std::optional<Error> AbortErr() const;
  std::optional<Clock::time_point> Deadline() const;
  // The contexts derived from this one that still exist (a child is forgotten once every copy of
  // it is gone): what a long-lived context holds on to.
  std::size_t LiveChildren() const;

  // Blocks until `d` has passed (returns nothing) or the context ends first, stopped included
  // (returns its error).
  std::optional<Error> WaitFor(Duration d) const;

 private:
  struct State;
  Context() = default;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  Context derive(bool seesStop, std::optional<Clock::time_point> deadline,
                 std::optional<Duration> limitIfStopped) const;
  std::shared_ptr<State> state_;
};

// Sleeps for `d`, returning early with the context's error when it ends (or is stopped) first.
inline Result<void> SleepFor(const Context& ctx, Duration d) {
  if (auto err = ctx.WaitFor(d)) return Fail(*err);
  return Ok();
}

}  // namespace ulvane
