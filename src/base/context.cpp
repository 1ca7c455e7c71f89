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
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  // Why it ended: a cancel after the deadline has passed keeps "deadline exceeded", as the
  // deadline ended the context first.
  const Error* reason = nullptr;
  std::vector<std::weak_ptr<State>> children;

  static void Cancel(const std::shared_ptr<State>& s) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(s->mu);
      if (s->cancelled) return;
      s->cancelled = true;
      s->reason = s->deadline && Clock::now() >= *s->deadline ? &ErrDeadlineExceeded : &ErrCanceled;
      kids.swap(s->children);
    }
    s->cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) Cancel(k);
    }
  }
};

Context Context::WithCancel() const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  if (state_) {
    s->deadline = state_->deadline;
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) {
      s->cancelled = true;
      s->reason = state_->reason;
    } else {
      state_->children.push_back(s);
    }
  }
  return Context(std::move(s));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  if (!c.state_->deadline || deadline < *c.state_->deadline) c.state_->deadline = deadline;
  return c;
}

void Context::Cancel() const {
  if (state_) State::Cancel(state_);
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return *state_->reason;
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
  if (state_->cv.wait_until(lock, until, [&] { return state_->cancelled; })) return *state_->reason;
  if (byDeadline) return ErrDeadlineExceeded;
  return std::nullopt;
}

}  // namespace ulvane
