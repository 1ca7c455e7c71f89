#pragma once
// Graceful stopping of the commands that change the platform (apply, delete). While a guard is
// alive, SIGINT and SIGTERM no longer end the process at once, and three other events stop the
// run the same way: standard output's reader going away, and the --timeout deadline passing.
//   - the first stop prints one notice line on standard error and stops the run's context: no
//     new platform call starts and every wait ends, while calls in flight finish;
//   - a signal after that aborts the context (transfers in flight end), names the platform
//     operations still in flight, and ends the process at once with status 130.
// The signal handlers only write to a pipe; a watcher thread does the rest.
//
// Outside a guard, standard output's reader going away ends the process at once and quietly
// (HandleClosedStdout), with status 141 as the shells report a tool ended by SIGPIPE.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/logger.hpp"

namespace ulvane::cli {

// The exit status of a run ended by a signal.
inline constexpr int kInterruptedStatus = 130;
// The exit status of a command whose standard output was closed by its reader.
inline constexpr int kClosedStdoutStatus = 141;

inline constexpr std::string_view kInterruptNotice =
    "Interrupt received: stopping after the current step; press Ctrl-C again to exit at once\n";
// Under SIGTERM nobody is at a keyboard (a CI job, a service manager).
inline constexpr std::string_view kTerminateNotice =
    "SIGTERM received: stopping after the current step; a second signal exits at once\n";
inline constexpr std::string_view kClosedStdoutNotice =
    "Standard output was closed: stopping after the current step\n";

// "deadline of 20m0s passed": the error of a run stopped by its --timeout.
std::string DeadlineMessage(Duration timeout);

// Flushes the standard C streams that no other thread is writing right now, then ends the
// process with `status` without running destructors or exit handlers.
[[noreturn]] void ExitAtOnce(int status);

// Installs the process's SIGPIPE handling, once, at program start: a write to a standard output
// whose reader has gone ends the process at once with ClosedStdoutStatus() (nothing more could
// be shown), or, while a guard is active, stops its run instead. A SIGPIPE of any other
// descriptor (a TLS connection the peer closed) changes nothing: the write fails with EPIPE.
void HandleClosedStdout();
// The status a closed standard output ends the process with outside a guard: 141 unless set
// (status --watch sets 0: its reader going away is how a watch normally ends).
void SetClosedStdoutStatus(int status);
int ClosedStdoutStatus();
// Whether `fd` is a pipe or socket whose reader has gone.
bool ReaderGone(int fd);

// What stopped a guarded run.
enum class StopCause { None, Interrupt, Terminate, ClosedStdout, Deadline };

struct InterruptOptions {
  int noticeFd = 2;  // where the notice lines go while no display takes them (ShowThrough)
  int outFd = 1;     // standard output (the prompt's line end)
  // Watched for its reader going away, when it is a pipe or a socket; -1: not watched.
  int watchedOutFd = 1;
  // --timeout: the run stops when this much has passed since the guard was made.
  std::optional<Duration> timeout = std::nullopt;
  std::function<void(int status)> exit = ExitAtOnce;  // how "exit at once" ends the process
};

class InterruptGuard {
 public:
  // Installs the handlers and starts the watcher, the one thread that takes the two signals:
  // the calling thread, and the threads it starts while the guard lives, keep them blocked. Make
  // and destroy a guard on the same thread. At most one guard is active at a time; a guard made
  // while another is active installs nothing and its context never ends by a signal.
  explicit InterruptGuard(InterruptOptions options = {});
  // Puts back the handlers that were there before and ends the watcher.
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // The run's context: stopped on the first event, aborted on a signal after it.
  const Context& Ctx() const { return ctx_; }
  // The run was stopped, by whatever cause.
  bool Interrupted() const { return cause_.load() != StopCause::None; }
  StopCause Cause() const { return cause_.load(); }
  const std::optional<Duration>& Timeout() const { return options_.timeout; }
  // The exit status a stopped run that failed ends with: 130 after a signal, 141 after its
  // standard output was closed, 1 after its deadline; `status` when it was not stopped.
  int StoppedStatus(int status) const;

  // While a returned section is alive nothing has been changed yet (the confirmation prompt),
  // so the first event already ends the process: a signal with status 130 after a line end on
  // standard output (the prompt has none), a closed standard output with 141, the deadline
  // with "Error: deadline of ... passed" and status 1.
  class AtOnceSection {
   public:
    explicit AtOnceSection(InterruptGuard& guard) : guard_(guard) { guard_.atOnce_.store(true); }
    ~AtOnceSection() { guard_.atOnce_.store(false); }
    AtOnceSection(const AtOnceSection&) = delete;
    AtOnceSection& operator=(const AtOnceSection&) = delete;

   private:
    InterruptGuard& guard_;
  };
  [[nodiscard]] AtOnceSection ExitOnInterrupt() { return AtOnceSection(*this); }

  // While a returned registration is alive, notices are written through `sink` (the progress
  // display clears its live line first), and before an exit at once the operations that
  // `inFlight` names are listed as what may still complete on the platform.
  class Registration {
   public:
    explicit Registration(InterruptGuard* guard) : guard_(guard) {}
    Registration(Registration&& other) noexcept : guard_(std::exchange(other.guard_, nullptr)) {}
    Registration& operator=(Registration&&) = delete;
    ~Registration();

   private:
    InterruptGuard* guard_;
  };
  [[nodiscard]] Registration ShowThrough(LineSink sink, std::function<std::vector<std::string>()> inFlight);

 private:
  void watch();
  // The first event stops the run; `notice` says why.
  void stop(StopCause cause, std::string_view notice);
  // Lists what is in flight, then asks options_.exit for `status` (tests record it and go on).
  void exitAtOnce(int status);
  void notice(std::string_view line);

  InterruptOptions options_;
  Context ctx_;
  bool active_ = false;
  bool watchOut_ = false;  // options_.watchedOutFd is a pipe or a socket
  std::atomic<StopCause> cause_{StopCause::None};
  std::atomic<bool> atOnce_{false};
  std::mutex showMu_;
  LineSink sink_;
  std::function<std::vector<std::string>()> inFlight_;
  std::jthread watcher_;
};

}  // namespace ulvane::cli
