#pragma once
// Runs a program as a child process (no shell) with exactly the given environment and standard
// input, and captures its standard output, standard error and exit status.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ulvane::testing {

// The child while it runs, as a control function sees it (ProcessOptions::control).
class RunningProcess {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::string out, err;
    bool ended = false;
  };
  RunningProcess(int pid, std::shared_ptr<Shared> shared) : pid_(pid), shared_(std::move(shared)) {}

  int Pid() const { return pid_; }
  // Sends `signal` to the child.
  void Signal(int signal) const;
  // Waits until the child's standard output (error) so far contains `text`; false when the child
  // ended or `limit` passed first.
  bool WaitForOut(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool WaitForErr(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  bool waitFor(bool err, std::string_view text, std::chrono::milliseconds limit) const;
  int pid_;
  std::shared_ptr<Shared> shared_;
};

struct ProcessOptions {
  std::vector<std::string> args;              // argv[1..]; argv[0] is the program path
  std::map<std::string, std::string> env;     // the child's whole environment
  std::string stdinText;                      // written to the child, then closed
  std::string workingDir;                     // the child's working directory; empty: ours
  std::chrono::milliseconds timeout{60'000};  // the child is killed after this long
  // Keeps the child's standard input open after stdinText until the child ends (a prompt then
  // waits instead of reading the end of input).
  bool holdStdin = false;
  // Runs on its own thread once the child has started, to signal it at chosen moments; the run
  // returns only after it has returned.
  std::function<void(const RunningProcess&)> control;
};

struct ProcessResult {
  int exitCode = -1;  // exit status; 128+N when killed by signal N
  bool timedOut = false;
  std::string out;
  std::string err;
  std::chrono::steady_clock::time_point ended;  // when the child's exit was seen
};

// The arguments for /bin/bash that run `program args... | reader` and exit with the program's
// status: its standard output is a real pipe, which the reader may close early.
std::vector<std::string> PipedThrough(const std::string& program, const std::vector<std::string>& args,
                                      const std::string& reader);

// Starts `program` and waits for it. Throws std::runtime_error when it cannot be started.
ProcessResult RunProcess(const std::string& program, const ProcessOptions& options);

}  // namespace ulvane::testing
