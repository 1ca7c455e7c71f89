#include "cli/dialogue/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace ulvane::cli {
namespace {

// What the destructor sends the watcher; signal numbers are never 0.
constexpr unsigned char kQuit = 0;

// The self-pipe, made once and kept for the life of the process, so a handler that runs late
// never writes to a descriptor closed and reused meanwhile.
int gPipe[2] = {-1, -1};
// The caught signals while they are blocked, read by the watcher as data: no handler has to run
// (a sanitizer runtime may hold back a handler on a thread that has just unblocked a signal).
int gSignalFd = -1;
// The write end while a guard is active, -1 otherwise; read by the handler.
std::atomic<int> gWriteFd{-1};
std::mutex gActiveMu;
bool gActive = false;
struct sigaction gOldInt {};
struct sigaction gOldTerm {};
sigset_t gOldMask;

sigset_t caught() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads it");

void writeByte(int fd, unsigned char b) {
  while (::write(fd, &b, 1) < 0 && errno == EINTR) {
  }
}

extern "C" void onSignal(int sig) {
  const int saved = errno;
  const int fd = gWriteFd.load(std::memory_order_relaxed);
  // Non-blocking: with the pipe full, the watcher has more than enough to act on already.
  const auto b = static_cast<unsigned char>(sig);
  if (fd >= 0) (void)!::write(fd, &b, 1);
  errno = saved;
}

bool makePipe() {
  if (gSignalFd < 0) {
    const sigset_t set = caught();
    gSignalFd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (gSignalFd < 0) return false;
  }
  if (gPipe[0] >= 0) return true;
  if (pipe2(gPipe, O_CLOEXEC) != 0) return false;
  fcntl(gPipe[1], F_SETFL, fcntl(gPipe[1], F_GETFL) | O_NONBLOCK);
  return true;
}

// The next blocked signal taken from the process, or 0 when none is pending.
int takeSignal() {
  signalfd_siginfo info{};
  for (;;) {
    ssize_t n = ::read(gSignalFd, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

// Bytes left from an earlier guard (a signal caught while it was being removed) must not count.
void drain() {
  pollfd p{gPipe[0], POLLIN, 0};
  unsigned char buf[64];
  while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
    if (::read(gPipe[0], buf, sizeof buf) <= 0) break;
  }
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Flushes `f` unless another thread holds it (it may be blocked writing): waiting for it would
// defeat "at once".
void flushIfFree(FILE* f) {
  if (ftrylockfile(f) != 0) return;
  fflush_unlocked(f);
  funlockfile(f);
}

}  // namespace

void ExitAtOnce(int status) {
  flushIfFree(stdout);
  flushIfFree(stderr);
  _exit(status);
}

InterruptGuard::InterruptGuard(InterruptOptions options)
    : options_(std::move(options)), ctx_(Context::Background().WithCancel()) {
  if (!options_.exit) options_.exit = ExitAtOnce;
  std::lock_guard lock(gActiveMu);
  if (gActive || !makePipe()) return;
  drain();
  // The signals stay blocked: in this thread and every thread it starts from now on (the
  // engine's workers, the HTTP client's), so the watcher takes them from the signal descriptor.
  // The handler serves a thread that existed before and has them unblocked. On a thread blocked
  // in some other system call (the prompt's read inside the C library) a sanitizer runtime would
  // defer a handler indefinitely.
  const sigset_t set = caught();
  pthread_sigmask(SIG_BLOCK, &set, &gOldMask);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  gWriteFd.store(gPipe[1]);
  sigaction(SIGINT, &action, &gOldInt);
  sigaction(SIGTERM, &action, &gOldTerm);
  gActive = active_ = true;
  watcher_ = std::jthread([this] { watch(); });
}

InterruptGuard::~InterruptGuard() {
  if (!active_) return;
  std::lock_guard lock(gActiveMu);
  sigaction(SIGINT, &gOldInt, nullptr);
  sigaction(SIGTERM, &gOldTerm, nullptr);
  gWriteFd.store(-1);
  writeByte(gPipe[1], kQuit);
  watcher_.join();
  // Signals that came after the watcher ended belong to this guard, not to the old handlers.
  while (takeSignal() != 0) {
  }
  pthread_sigmask(SIG_SETMASK, &gOldMask, nullptr);
  gActive = false;
}

void InterruptGuard::watch() {
  int signals = 0;
  for (;;) {
    pollfd p[2] = {{gSignalFd, POLLIN, 0}, {gPipe[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents & POLLIN) {
      unsigned char b = 0;
      ssize_t n = ::read(gPipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == kQuit) return;
    } else if (takeSignal() == 0) {
      continue;
    }
    ++signals;
    if (signals == 1 && atOnce_.load()) {
      // Waiting at the prompt: nothing has changed, so there is nothing to stop gracefully.
      writeAll(options_.outFd, "\n");
      interrupted_.store(true);
      ctx_.Cancel();
      options_.exit(kInterruptedStatus);
    } else if (signals == 1) {
      // Stopped before the notice shows: whoever reads the notice may count on the stop.
      interrupted_.store(true);
      ctx_.Stop();
      writeAll(options_.noticeFd, kInterruptNotice);
    } else if (signals == 2) {
      ctx_.Cancel();
      options_.exit(kInterruptedStatus);
    }
    // Later signals: the exit is already under way (or, in tests, was recorded).
  }
}

}  // namespace ulvane::cli
