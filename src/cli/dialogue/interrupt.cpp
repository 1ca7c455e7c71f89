#include "cli/dialogue/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "base/format.hpp"

namespace ulvane::cli {
namespace {

// What the destructor sends the watcher, and what the SIGPIPE handler sends it when standard
// output's reader has gone; signal numbers are neither.
constexpr unsigned char kQuit = 0;
constexpr unsigned char kClosedStdout = 0xFF;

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

std::atomic<int> gClosedStdoutStatus{kClosedStdoutStatus};

// Everything here is async-signal-safe: fstat, poll, write, _exit.
extern "C" void onBrokenPipe(int) {
  const int saved = errno;
  if (ReaderGone(STDOUT_FILENO)) {
    const int fd = gWriteFd.load(std::memory_order_relaxed);
    if (fd < 0) _exit(gClosedStdoutStatus.load(std::memory_order_relaxed));
    (void)!::write(fd, &kClosedStdout, 1);
  }
  errno = saved;
}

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

std::string DeadlineMessage(Duration timeout) {
  return fmt::format("deadline of {} passed", FormatDuration(timeout));
}

bool ReaderGone(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return false;
  pollfd p{fd, 0, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

void HandleClosedStdout() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = onBrokenPipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &action, nullptr);
  });
}

void SetClosedStdoutStatus(int status) {
  gClosedStdoutStatus.store(status);
}

int ClosedStdoutStatus() {
  return gClosedStdoutStatus.load();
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
  struct stat st {};
  watchOut_ = options_.watchedOutFd >= 0 && fstat(options_.watchedOutFd, &st) == 0 &&
              (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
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

int InterruptGuard::StoppedStatus(int status) const {
  if (status == 0) return status;
  switch (cause_.load()) {
    case StopCause::None:
      return status;
    case StopCause::Interrupt:
    case StopCause::Terminate:
      return kInterruptedStatus;
    case StopCause::ClosedStdout:
      return kClosedStdoutStatus;
    case StopCause::Deadline:
      return 1;
  }
  return status;
}

InterruptGuard::Registration InterruptGuard::ShowThrough(LineSink sink,
                                                         std::function<std::vector<std::string>()> inFlight) {
  std::lock_guard lock(showMu_);
  sink_ = std::move(sink);
  inFlight_ = std::move(inFlight);
  return Registration(this);
}

InterruptGuard::Registration::~Registration() {
  if (guard_ == nullptr) return;
  std::lock_guard lock(guard_->showMu_);
  guard_->sink_ = nullptr;
  guard_->inFlight_ = nullptr;
}

void InterruptGuard::notice(std::string_view line) {
  std::lock_guard lock(showMu_);
  if (sink_) {
    sink_(line);
  } else {
    writeAll(options_.noticeFd, line);
  }
}

void InterruptGuard::stop(StopCause cause, std::string_view text) {
  // Stopped before the notice shows: whoever reads the notice may count on the stop.
  cause_.store(cause);
  ctx_.Stop();
  notice(text);
}

void InterruptGuard::exitAtOnce(int status) {
  std::vector<std::string> inFlight;
  {
    std::lock_guard lock(showMu_);
    if (inFlight_) inFlight = inFlight_();
  }
  if (!inFlight.empty()) {
    std::string line = "Exiting at once; what was in flight may still complete on the platform: ";
    for (std::size_t i = 0; i < inFlight.size(); ++i) line += (i > 0 ? "; " : "") + inFlight[i];
    notice(line + "\n");
  }
  options_.exit(status);
}

void InterruptGuard::watch() {
  // Without a timeout, or once it has fired, the deadline is never.
  bool deadlinePending = options_.timeout.has_value();
  const Clock::time_point deadline =
      deadlinePending ? Clock::now() + *options_.timeout : Clock::time_point::max();
  bool watchOut = watchOut_;
  bool exiting = false;
  for (;;) {
    int wait = -1;
    if (deadlinePending) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = static_cast<int>(std::clamp<decltype(left)>(left, 0, 1 << 30));
    }
    pollfd p[3] = {{gSignalFd, POLLIN, 0}, {gPipe[0], POLLIN, 0}, {options_.watchedOutFd, 0, 0}};
    const int ready = poll(p, watchOut ? 3 : 2, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    enum class Event { None, Signal, ClosedStdout, Deadline } event = Event::None;
    int sig = 0;
    if (ready == 0) {
      if (!deadlinePending || Clock::now() < deadline) continue;
      deadlinePending = false;
      event = Event::Deadline;
    } else if (watchOut && (p[2].revents & (POLLERR | POLLHUP))) {
      // Reported as long as it lasts: watched no more.
      watchOut = false;
      event = Event::ClosedStdout;
    } else if (p[1].revents & POLLIN) {
      unsigned char b = 0;
      ssize_t n = ::read(gPipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == kQuit) return;
      if (b == kClosedStdout) {
        event = Event::ClosedStdout;
      } else {
        event = Event::Signal;
        sig = b;
      }
    } else if ((sig = takeSignal()) != 0) {
      event = Event::Signal;
    } else {
      continue;
    }
    if (exiting) continue;  // the exit is already under way (or, in tests, was recorded)

    const bool first = cause_.load() == StopCause::None;
    if (event == Event::Signal) {
      const StopCause cause = sig == SIGTERM ? StopCause::Terminate : StopCause::Interrupt;
      if (first && atOnce_.load()) {
        // Waiting at the prompt: nothing has changed, so there is nothing to stop gracefully.
        writeAll(options_.outFd, "\n");
        cause_.store(cause);
        ctx_.Cancel();
        exiting = true;
        options_.exit(kInterruptedStatus);
      } else if (first) {
        stop(cause, cause == StopCause::Terminate ? kTerminateNotice : kInterruptNotice);
      } else {
        // Whatever stopped the run, a signal now means: exit at once.
        ctx_.Cancel();
        exiting = true;
        exitAtOnce(kInterruptedStatus);
      }
    } else if (event == Event::ClosedStdout && first) {
      if (atOnce_.load()) {
        cause_.store(StopCause::ClosedStdout);
        ctx_.Cancel();
        exiting = true;
        options_.exit(kClosedStdoutStatus);
      } else {
        stop(StopCause::ClosedStdout, kClosedStdoutNotice);
      }
    } else if (event == Event::Deadline && first) {
      const std::string message = DeadlineMessage(*options_.timeout);
      if (atOnce_.load()) {
        writeAll(options_.outFd, "\n");
        cause_.store(StopCause::Deadline);
        ctx_.Cancel();
        notice("Error: " + message + "\n");
        exiting = true;
        options_.exit(1);
      } else {
        std::string line = message + ": stopping after the current step\n";
        line[0] = 'D';
        stop(StopCause::Deadline, line);
      }
    }
  }
}

}  // namespace ulvane::cli
