#pragma once
// The real ulvane-emulator as a child process: started with its arguments, ready once it printed
// its "listening on URL" line, stopped with SIGTERM.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "tools/emulator/emulator.hpp"

namespace ulvane::e2e {

class EmulatorProcess {
 public:
  // Starts ULVANE_EMULATOR_BINARY with `args`; its request log goes to `logFile`. Throws
  // std::runtime_error when it cannot be started or does not get ready within 20 s.
  EmulatorProcess(std::vector<std::string> args, std::string logFile);
  ~EmulatorProcess();
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  const std::string& ReadyLine() const { return readyLine_; }
  // "http://127.0.0.1:PORT" (or https), from the ready line.
  const std::string& URL() const { return url_; }
  bool Running();
  // Sends `signal` and waits for the exit; returns the exit status (128+N when killed by N).
  int Stop(int signal = 15);
  // Sends `signal` without waiting (SIGSTOP: the kernel still accepts connections, nothing answers).
  void Signal(int signal) const;

  // GET of a path (e.g. "/state") over plain HTTP or HTTPS without certificate checks.
  std::string Get(const std::string& path) const;
  emulator::StoreDocument State() const;
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int exitCode_ = -1;
  std::string logFile_;
  std::string readyLine_;
  std::string url_;
};

}  // namespace ulvane::e2e
