#pragma once
// Logger: one operation that formats one message and writes it as one line. Engines, clients
// and the transport take an optional Logger (a null pointer means: write nothing).
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ulvane {

class Logger {
 public:
  virtual ~Logger() = default;

  // Writes one message as one line. Must be safe to call from several threads.
  virtual void Log(std::string_view message) = 0;

  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Log(fmt::format(format, std::forward<Args>(args)...));
  }
};

using LoggerPtr = std::shared_ptr<Logger>;

// Where a line goes: one call per whole line. The default writes to standard error.
using LineSink = std::function<void(std::string_view)>;
LineSink StderrSink();

// Local "YYYY/MM/DD HH:MM:SS " for the current time.
std::string LocalTimestamp();

// A logger that prefixes every line with a fixed text and the local timestamp and adds a newline
// when the message lacks one. Lines never interleave.
class TimestampLogger : public Logger {
 public:
  TimestampLogger(std::string prefix, LineSink sink) : prefix_(std::move(prefix)), sink_(std::move(sink)) {}
  void Log(std::string_view message) override;

 private:
  std::string prefix_;
  LineSink sink_;
  std::mutex mu_;
};

// "[DEBUG] YYYY/MM/DD HH:MM:SS message": the client's debug trace.
LoggerPtr NewDebugLogger(LineSink sink = StderrSink());
// "YYYY/MM/DD HH:MM:SS message": the executors' progress log.
LoggerPtr NewExecutorLogger(LineSink sink = StderrSink());

}  // namespace ulvane
