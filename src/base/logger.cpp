/*
 * Builds each log line complete, prefix and local time first, then hands it to a sink under a
 * lock; the default sink writes straight to the standard error descriptor.
 */
#include "base/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace ulvane {

LineSink StderrSink() {
  return [](std::string_view line) {
    // One write per line so concurrent writers from other loggers don't split it.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  };
}

std::string LocalTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form matters: Log calls this before taking its lock, so several threads can be
  // here at once.
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void TimestampLogger::Log(std::string_view message) {
  std::string line = prefix_;
  line += LocalTimestamp();
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(mu_);
  sink_(line);
}

LoggerPtr NewDebugLogger(LineSink sink) {
  return std::make_shared<TimestampLogger>("[DEBUG] ", std::move(sink));
}

LoggerPtr NewExecutorLogger(LineSink sink) {
  return std::make_shared<TimestampLogger>("", std::move(sink));
}

}  // namespace ulvane
