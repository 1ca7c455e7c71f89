#pragma once
// Test helpers of the HTTP layer: loggers and sinks that keep what they are given.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.hpp"

namespace ulvane::sdk::http::testing {

// Keeps every message; safe from several threads.
class CapturingLogger : public Logger {
 public:
  void Log(std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A LineSink that keeps every line.
struct CapturingSink {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();

  LineSink Sink() const {
    return [mu = mu, lines = lines](std::string_view line) {
      std::lock_guard lock(*mu);
      lines->emplace_back(line);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(*mu);
    return *lines;
  }
};

}  // namespace ulvane::sdk::http::testing
