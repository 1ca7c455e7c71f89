#include "base/context.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace ulvane {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // already the min with the parent's
  bool seesParentStop = true;                 // false for clean-up children
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;  // also set by an abort
  bool aborted = false;
  // Why it ended, fixed at the first of stop and abort: ending after the deadline has passed
  // keeps "deadline exceeded", as the deadline ended the context first.
  const Error* reason = nullptr;
  // Kept after a stop: the abort that may follow must still reach them. A child leaves the list
  // when it ends, so a long-lived context that derives one per round does not grow.
  std::vector<std::weak_ptr<State>> children;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Takes its own entry (expired by now) out of the parent's list, with any other expired one.
  ~State() {
    if (!parent) return;
    std::lock_guard lock(parent->mu);
    std::erase_if(parent->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
  }

  // Marks the stop under `mu`; false when it was already stopped.
  bool markStopped() {
    if (stopped) return false;
    stopped = true;
    reason = deadline && Clock::now() >= *deadline ? &ErrDeadlineExceeded : &ErrCanceled;
    return true;
  }

  static void Stop(const std::shared_ptr<State>& s) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(s->mu);
      if (!s->markStopped()) return;
      kids = s->children;
    }
    s->cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock(); k && k->seesParentStop) Stop(k);
    }
  }

  static void Cancel(const std::shared_ptr<State>& s) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(s->mu);
      if (s->aborted) return;
      s->aborted = true;
      s->markStopped();
      kids.swap(s->children);
    }
    s->cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) Cancel(k);
    }
  }
};

// The child is complete (deadline included) before its parent lists it, so a stop or abort
// reaching it from another thread never sees it half made.
Context Context::derive(bool seesStop, std::optional<Clock::time_point> deadline,
                        std::optional<Duration> limitIfStopped) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->seesParentStop = seesStop;
  auto tighten = [&](Clock::time_point t) {
    if (!s->deadline || t < *s->deadline) s->deadline = t;
  };
  if (deadline) tighten(*deadline);
  if (state_) {
    std::lock_guard lock(state_->mu);
    if (state_->deadline) tighten(*state_->deadline);
    if (limitIfStopped && state_->stopped) tighten(Clock::now() + *limitIfStopped);
    if (state_->aborted) {
      s->stopped = s->aborted = true;
      s->reason = state_->reason;
    } else {
      if (seesStop && state_->stopped) {
        s->stopped = true;
        s->reason = state_->reason;
      }
      state_->children.push_back(s);
    }
  }
  return Context(std::move(s));
}

Context Context::WithCancel() const {
  return derive(true, std::nullopt, std::nullopt);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  return derive(true, deadline, std::nullopt);
}

Context Context::ForCleanup(Duration limit) const {
  return derive(false, std::nullopt, limit);
}

void Context::Cancel() const {
  if (state_) State::Cancel(state_);
}

void Context::Stop() const {
  if (state_) State::Stop(state_);
}

std::size_t Context::LiveChildren() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mu);
  return state_->children.size();
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return *state_->reason;
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) return ErrDeadlineExceeded;
  return std::nullopt;
}

std::optional<Error> Context::AbortErr() const {
  if (!state_) return std::nullopt;
  {
    std::lock_guard lock(state_->mu);
    if (state_->aborted) return *state_->reason;
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) return ErrDeadlineExceeded;
  return std::nullopt;
}

std::optional<Error> Context::WaitFor(Duration d) const {
  auto until = Clock::now() + d;
  if (!state_) {
    std::this_thread::sleep_until(until);
    return std::nullopt;
  }
  bool byDeadline = state_->deadline && *state_->deadline <= until;
  if (byDeadline) until = *state_->deadline;
  std::unique_lock lock(state_->mu);
  if (state_->cv.wait_until(lock, until, [&] { return state_->stopped; })) return *state_->reason;
  if (byDeadline) return ErrDeadlineExceeded;
  return std::nullopt;
}

}  // namespace ulvane
