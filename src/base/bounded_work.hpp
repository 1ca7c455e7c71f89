#pragma once
// Running a list of independent operations with at most a few at once: the apply engine's
// instance actions and status's reads (five at once, as the platform is asked to bear).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace ulvane {

// Most operations of one list a run has in flight against the platform at once: what the
// platform is asked to bear.
inline constexpr std::size_t kMaxInFlight = 5;

// Starts one worker thread running `body`. ForEachAtMost starts its pool through one; tests
// pass their own to count the threads or to refuse one.
using ThreadStart = std::function<std::jthread(std::function<void()> body)>;

inline std::jthread StartThread(std::function<void()> body) {
  return std::jthread(std::move(body));
}

// Runs work(0) ... work(count - 1) on at most `limit` threads (at least one), each taking the
// next index in order until none is left; returns once every call has returned. A single worker
// is the caller's own thread, more are threads from `start`; when it refuses another thread
// (std::system_error), the threads started share the list, down to the caller's own thread.
// `work` is called concurrently from several threads: each call must touch only what belongs to
// its index (a result slot sized before the call, say).
template <typename Work>
void ForEachAtMost(std::size_t count, std::size_t limit, Work&& work, const ThreadStart& start) {
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
  };
  const std::size_t workers = std::min(count, std::max<std::size_t>(limit, 1));
  if (workers <= 1) {
    worker();
    return;
  }
  std::vector<std::jthread> pool;
  pool.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    try {
      pool.push_back(start(worker));
    } catch (const std::system_error&) {
      break;
    }
  }
  if (pool.empty()) worker();
}  // joins every worker

template <typename Work>
void ForEachAtMost(std::size_t count, std::size_t limit, Work&& work) {
  ForEachAtMost(count, limit, std::forward<Work>(work), ThreadStart(StartThread));
}

// At most `limit` holders at once across everything that shares it (several lists running side
// by side), handed out in the order they were asked for, so that no list starves another.
class Slots {
 public:
  explicit Slots(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

  // Held from construction to destruction.
  class Held {
   public:
    explicit Held(Slots& slots) : slots_(slots) { slots_.acquire(); }
    ~Held() { slots_.release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    Slots& slots_;
  };

 private:
  void acquire() {
    std::unique_lock lock(mu_);
    const std::size_t ticket = nextTicket_++;
    changed_.wait(lock, [&] { return ticket == serving_ && held_ < limit_; });
    ++serving_;
    ++held_;
    // The next in line may fit too.
    changed_.notify_all();
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      --held_;
    }
    changed_.notify_all();
  }

  const std::size_t limit_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t nextTicket_ = 0;
  std::size_t serving_ = 0;
  std::size_t held_ = 0;
};

}  // namespace ulvane
