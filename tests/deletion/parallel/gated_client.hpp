#pragma once
// A double of the deletion engine's view of the platform for work on several threads: it counts
// the calls in flight, holds the first wave of calls until all of it has arrived (so a test sees
// that many at once without sleeping), and answers each instance as the test says, after waiting
// for whatever the test names.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/logger.hpp"
#include "deletion/types.hpp"

namespace ulvane::deletion::testing {

using namespace std::chrono_literals;

// A guard against a fault that would hang a test: no wait here lasts longer than this.
inline constexpr auto kGuard = 20s;

// Keeps every message; a test can wait for one.
class WaitingLogger : public Logger {
 public:
  void Log(std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
    cv_.notify_all();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Whether `line` was logged within the guard.
  bool WaitFor(const std::string& line) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] { return std::ranges::find(lines_, line) != lines_.end(); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class GatedClient : public UlvaneClientInterface {
 public:
  // How one instance's deletion is answered: after `after` returns (a wait of the test's), with
  // `error` or success.
  struct Answer {
    std::function<void()> after;
    std::optional<Error> error;
  };

  // The first `wave` calls of any kind wait until all of them have arrived.
  explicit GatedClient(std::size_t wave) : wave_(wave) {}

  void Answer(const std::string& instance, struct Answer answer) { answers_[instance] = std::move(answer); }
  void AnswerInstances(const std::string& cloudlet, Result<std::vector<sdk::AppInstance>> answer) {
    instances_.insert_or_assign(cloudlet, std::move(answer));
  }
  void AnswerApp(Result<sdk::App> answer) { app_ = std::move(answer); }

  // Blocks until `n` calls have arrived (within the guard).
  bool WaitArrived(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] { return arrived_ >= n; });
  }

  std::size_t MaxInFlight() const {
    std::lock_guard lock(mu_);
    return maxInFlight_;
  }
  // Instance deletions in the order they were called.
  std::vector<std::string> Deleted() const {
    std::lock_guard lock(mu_);
    return deleted_;
  }
  // What the app's deletion saw: instance deletions still in flight, and those finished.
  std::optional<std::pair<std::size_t, std::size_t>> AppDeletedAfter() const {
    std::lock_guard lock(mu_);
    return appDeletedAfter_;
  }
  // Whether a wave or a wait of the test's timed out.
  bool TimedOut() const {
    std::lock_guard lock(mu_);
    return timedOut_;
  }

  Result<void> DeleteApp(const Context&, const sdk::AppKey&, const std::string&) override {
    std::lock_guard lock(mu_);
    appDeletedAfter_ = std::pair{inFlight_, finished_};
    return Ok();
  }

  Result<void> DeleteAppInstance(const Context&, const sdk::AppInstanceKey& key,
                                 const std::string&) override {
    struct Answer answer;
    {
      std::lock_guard lock(mu_);
      deleted_.push_back(key.Name);
      if (auto it = answers_.find(key.Name); it != answers_.end()) answer = it->second;
    }
    arrive();
    if (answer.after) answer.after();
    leave(true);
    if (answer.error) return Fail(*answer.error);
    return Ok();
  }

  Result<sdk::App> ShowApp(const Context&, const sdk::AppKey&, const std::string&) override {
    arrive();
    leave(false);
    std::lock_guard lock(mu_);
    return app_;
  }

  Result<std::vector<sdk::AppInstance>> ShowAppInstances(const Context&, const sdk::AppInstanceKey& key,
                                                         const sdk::AppKey&, const std::string&) override {
    arrive();
    leave(false);
    std::lock_guard lock(mu_);
    if (auto it = instances_.find(key.CloudletKey.Name); it != instances_.end()) return it->second;
    return std::vector<sdk::AppInstance>{};
  }

 private:
  void arrive() {
    std::unique_lock lock(mu_);
    ++arrived_;
    ++inFlight_;
    maxInFlight_ = std::max(maxInFlight_, inFlight_);
    cv_.notify_all();
    if (arrived_ <= wave_ && !cv_.wait_for(lock, kGuard, [&] { return arrived_ >= wave_; })) timedOut_ = true;
  }
  void leave(bool instanceDeletion) {
    std::lock_guard lock(mu_);
    --inFlight_;
    if (instanceDeletion) ++finished_;
  }

  const std::size_t wave_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t arrived_ = 0, inFlight_ = 0, maxInFlight_ = 0, finished_ = 0;
  bool timedOut_ = false;
  std::vector<std::string> deleted_;
  std::optional<std::pair<std::size_t, std::size_t>> appDeletedAfter_;
  std::map<std::string, struct Answer> answers_;
  std::map<std::string, Result<std::vector<sdk::AppInstance>>> instances_;
  Result<sdk::App> app_ = sdk::App{};
};

}  // namespace ulvane::deletion::testing
