#pragma once
// Loggers and line sinks that keep what they are given, for tests that check log lines.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.hpp"

namespace ulvane::testing {

// Keeps every line; copies share the same lines, so a Sink() may outlive the copy it came from.
// Safe for concurrent writers.
class LineCapture {
 public:
  void Add(std::string_view line) const {
    std::lock_guard lock(state_->mu);
    state_->lines.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(state_->mu);
    return state_->lines;
  }
  LineSink Sink() const {
    return [state = state_](std::string_view line) {
      std::lock_guard lock(state->mu);
      state->lines.emplace_back(line);
    };
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A Logger that keeps every message.
class CapturingLogger : public Logger {
 public:
  void Log(std::string_view message) override { capture_.Add(message); }
  std::vector<std::string> Lines() const { return capture_.Lines(); }

 private:
  LineCapture capture_;
};

}  // namespace ulvane::testing
