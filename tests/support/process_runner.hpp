#pragma once
// Runs a program as a child process (no shell) with exactly the given environment and standard
// input, and captures its standard output, standard error and exit status.
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace ulvane::testing {

struct ProcessOptions {
  std::vector<std::string> args;              // argv[1..]; argv[0] is the program path
  std::map<std::string, std::string> env;     // the child's whole environment
  std::string stdinText;                      // written to the child, then closed
  std::string workingDir;                     // the child's working directory; empty: ours
  std::chrono::milliseconds timeout{60'000};  // the child is killed after this long
};

struct ProcessResult {
  int exitCode = -1;  // exit status; 128+N when killed by signal N
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Starts `program` and waits for it. Throws std::runtime_error when it cannot be started.
ProcessResult RunProcess(const std::string& program, const ProcessOptions& options);

}  // namespace ulvane::testing
