#pragma once
// An ActivityObserver that keeps what it is told, as lines: "start WHAT", "retry WHAT n/max
// WAIT", "end WHAT". Safe for concurrent use.
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/activity.hpp"
#include "base/format.hpp"

namespace ulvane::testing {

class ActivityRecorder : public ActivityObserver {
 public:
  Id Started(std::string what) override {
    std::lock_guard lock(mu_);
    names_.push_back(what);
    events_.push_back("start " + what);
    return names_.size() - 1;
  }
  void Retrying(Id id, int attempt, int maxAttempts, Duration wait) override {
    std::lock_guard lock(mu_);
    events_.push_back(
        fmt::format("retry {} {}/{} {}", names_.at(id), attempt, maxAttempts, FormatDuration(wait)));
  }
  void Finished(Id id) override {
    std::lock_guard lock(mu_);
    events_.push_back("end " + names_.at(id));
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  std::vector<std::string> events_;
};

}  // namespace ulvane::testing
