/*
 * Runs the emulator as a child whose stdout is a pipe and whose stderr is the log file. The
 * constructor returns only once a whole line has come through the pipe, and takes from it the URL
 * that Get and State use. Running and Stop collect the child's exit and then set pid_ to -1, so a
 * process id the system may reuse is not signalled later.
 */
#include "e2e/emulator_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <httplib.h>

#include "sdk/codec/json.hpp"

extern char** environ;

namespace ulvane::e2e {

EmulatorProcess::EmulatorProcess(std::vector<std::string> args, std::string logFile)
    : logFile_(std::move(logFile)) {
  int fd[2];
  if (pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const int log = open(logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) throw std::runtime_error("cannot open " + logFile_);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves the target open across exec, so the child keeps 1 and 2 while the close-on-exec
  // originals vanish.
  posix_spawn_file_actions_adddup2(&actions, fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, log, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> store{ULVANE_EMULATOR_BINARY};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of store, which must stay unchanged until the spawn returns.
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, store[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, read returns 0 if the child exits early, instead of
  // waiting for the deadline.
  close(fd[1]);
  close(log);
  out_ = fd[0];
  if (rc != 0) throw std::runtime_error(std::string("cannot start the emulator: ") + std::strerror(rc));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (readyLine_.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      // No destructor runs for a constructor that throws, so the child is killed and collected
      // here.
      Stop(SIGKILL);
      throw std::runtime_error("the emulator did not get ready: " + Log());
    }
    char buf[256];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) {
      Stop(SIGKILL);
      throw std::runtime_error("the emulator ended before it was ready: " + Log());
    }
    readyLine_.append(buf, static_cast<std::size_t>(n));
  }
  readyLine_.pop_back();
  const std::string prefix = "listening on ";
  if (readyLine_.rfind(prefix, 0) == 0) url_ = readyLine_.substr(prefix.size());
}

EmulatorProcess::~EmulatorProcess() {
  // SIGKILL also ends a child held by SIGSTOP; after an earlier Stop this does nothing.
  Stop(SIGKILL);
}

bool EmulatorProcess::Running() {
  if (pid_ < 0) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  // With WNOHANG, 0 means the child has not exited yet.
  if (r == 0) return true;
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  pid_ = -1;
  return false;
}

int EmulatorProcess::Stop(int signal) {
  if (pid_ >= 0) {
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    // A child killed by SIGKILL (9) gives 137.
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
  }
  if (out_ >= 0) close(out_);
  out_ = -1;
  return exitCode_;
}

void EmulatorProcess::Signal(int signal) const {
  if (pid_ >= 0) kill(pid_, signal);
}

std::string EmulatorProcess::Get(const std::string& path) const {
  httplib::Client client(url_);
  client.enable_server_certificate_verification(false);
  auto r = client.Get(path);
  // Only a missing answer throws; an error status still returns its body.
  if (!r) throw std::runtime_error("GET " + path + " failed");
  return r->body;
}

emulator::StoreDocument EmulatorProcess::State() const {
  auto doc = sdk::DecodeJSON<emulator::StoreDocument>(Get("/state"), sdk::ApiVersion::V2);
  if (!doc) throw std::runtime_error("bad /state: " + doc.error().Message());
  return *doc;
}

std::string EmulatorProcess::Log() const {
  std::ifstream in(logFile_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace ulvane::e2e
