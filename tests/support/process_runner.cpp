/*
 * Spawns a child with its three standard streams on pipes, then feeds and drains them from the
 * calling thread until both outputs close or the time is up. Output goes both into the result,
 * which only that thread touches, and into a shared state guarded by a mutex, where an optional
 * control function on a second thread waits for text or sends signals. Once the pumping stops, the
 * child is reaped under that mutex and marked as ended, the waiters are woken, and the control
 * thread is joined before the result is returned.
 */
#include "support/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace ulvane::testing {
namespace {

// Close-on-exec keeps these descriptors out of the child; only the dup2 copies on 0, 1 and 2
// survive the exec. Otherwise the child would hold the write end of its own input and never read
// its end. An end set to -1 is closed already, so closeEnd may be called again.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  ~Pipe() {
    closeEnd(0);
    closeEnd(1);
  }
  void closeEnd(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
};

}  // namespace

void RunningProcess::Signal(int signal) const {
  // Never a process that was reaped: its number may belong to another one by now.
  std::lock_guard lock(shared_->mu);
  if (!shared_->ended) kill(pid_, signal);
}

bool RunningProcess::WaitForOut(std::string_view text, std::chrono::milliseconds limit) const {
  return waitFor(false, text, limit);
}

bool RunningProcess::WaitForErr(std::string_view text, std::chrono::milliseconds limit) const {
  return waitFor(true, text, limit);
}

bool RunningProcess::waitFor(bool err, std::string_view text, std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mu);
  // The end of the child also satisfies the wait, so the text is searched for once more
  // afterwards: output that came just before the end still counts as found.
  return shared_->cv.wait_for(lock, limit, [&] {
    const std::string& seen = err ? shared_->err : shared_->out;
    return seen.find(text) != std::string::npos || shared_->ended;
  }) && (err ? shared_->err : shared_->out).find(text) != std::string::npos;
}

ProcessResult RunProcess(const std::string& program, const ProcessOptions& options) {
  Pipe in, out, err;

  // A child that exits without reading its input must not kill us with SIGPIPE; the child itself
  // gets the default disposition back.
  static const bool ignored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignored;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  if (!options.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());

  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // argv and envp point into the stores, so each store is filled first: growing it later could
  // move its strings.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : options.env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is read here and not errno.
  if (rc != 0) throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(rc));

  // Our copies of the child's ends must go: while we hold a write end of an output pipe, reading
  // it never reports the end.
  in.closeEnd(0);
  out.closeEnd(1);
  err.closeEnd(1);
  // POLLOUT promises only some room, so a blocking write of a long text could stall here with the
  // child's output unread.
  fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

  ProcessResult result;
  auto shared = std::make_shared<RunningProcess::Shared>();
  std::thread controller;
  if (options.control) {
    controller =
        std::thread([control = options.control, running = RunningProcess(pid, shared)] { control(running); });
  }
  size_t written = 0;
  // With nothing to write the loop never polls the input, so it would not get to close it.
  if (options.stdinText.empty() && !options.holdStdin) in.closeEnd(1);
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // A child that fills one pipe while we block on another would deadlock, so poll all three.
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    std::vector<pollfd> fds;
    if (out.fd[0] >= 0) fds.push_back({out.fd[0], POLLIN, 0});
    if (err.fd[0] >= 0) fds.push_back({err.fd[0], POLLIN, 0});
    // Held open with nothing left to write, the input is not polled (it would always be ready).
    if (in.fd[1] >= 0 && written < options.stdinText.size()) fds.push_back({in.fd[1], POLLOUT, 0});
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      // The child is still reaped below and, killed by signal 9, gives exit code 137. What was
      // read so far stays in the result.
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in.fd[1]) {
        ssize_t w = write(p.fd, options.stdinText.data() + written, options.stdinText.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // After a real error, such as EPIPE from a child that closed its input, the rest counts as
        // written so that the input is not polled again.
        if (w < 0 && errno != EAGAIN) written = options.stdinText.size();
        if (written >= options.stdinText.size() && !options.holdStdin) in.closeEnd(1);
        continue;
      }
      char buf[65536];
      ssize_t r = read(p.fd, buf, sizeof buf);
      if (r > 0) {
        (p.fd == out.fd[0] ? result.out : result.err).append(buf, static_cast<size_t>(r));
        std::lock_guard lock(shared->mu);
        (p.fd == out.fd[0] ? shared->out : shared->err).append(buf, static_cast<size_t>(r));
        shared->cv.notify_all();
      } else if (r == 0 || errno != EINTR) {
        // The end of the output or a failed read closes our end, which takes it out of the next
        // poll; with both closed the loop ends.
        if (p.fd == out.fd[0])
          out.closeEnd(0);
        else
          err.closeEnd(0);
      }
    }
  }
  // Held input is still open here; closing it lets a child that is reading it see the end and exit
  // before we wait for it.
  in.closeEnd(1);

  int status = 0;
  {
    // Reaped under the lock, so Signal never reaches a number that was given away meanwhile.
    std::lock_guard lock(shared->mu);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    shared->ended = true;
  }
  result.ended = std::chrono::steady_clock::now();
  // Without this, a control function waiting for text would sleep until its limit and hold up the
  // join.
  shared->cv.notify_all();
  if (controller.joinable()) controller.join();
  if (WIFEXITED(status))
    result.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.exitCode = 128 + WTERMSIG(status);
  return result;
}

std::vector<std::string> PipedThrough(const std::string& program, const std::vector<std::string>& args,
                                      const std::string& reader) {
  // bash -c takes the program as $0 and the arguments as $@, so an argument like "a b" stays one
  // word without quoting; only `reader` is shell text. PIPESTATUS[0] is the program's status,
  // where a plain exit would give the reader's.
  std::string script = "\"$0\" \"$@\" | ";
  script += reader;
  script += "; exit \"${PIPESTATUS[0]}\"";
  std::vector<std::string> all = {"-c", script, program};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

}  // namespace ulvane::testing
