#pragma once
// Graceful interruption of the commands that change the platform (apply, delete). While a guard
// is alive, SIGINT and SIGTERM no longer end the process at once:
//   - the first prints one notice line on standard error and stops the run's context: no new
//     platform call starts and every wait ends, while calls in flight finish;
//   - the second aborts the context (transfers in flight end) and ends the process at once with
//     status 130.
// The signal handlers only write to a pipe; a watcher thread does the rest.
#include <atomic>
#include <functional>
#include <string_view>
#include <thread>

#include "base/context.hpp"

namespace ulvane::cli {

// The exit status of a run ended by an interrupt.
inline constexpr int kInterruptedStatus = 130;

inline constexpr std::string_view kInterruptNotice =
    "Interrupt received: stopping after the current step; press Ctrl-C again to exit at once\n";

// Flushes the standard C streams that no other thread is writing right now, then ends the
// process with `status` without running destructors or exit handlers.
[[noreturn]] void ExitAtOnce(int status);

struct InterruptOptions {
  int noticeFd = 2;                                   // where the notice line goes
  int outFd = 1;                                      // standard output (the prompt's line end)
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

  // The run's context: stopped on the first signal, aborted on the second.
  const Context& Ctx() const { return ctx_; }
  // A first signal has arrived.
  bool Interrupted() const { return interrupted_.load(); }

  // While a returned section is alive nothing has been changed yet (the confirmation prompt),
  // so the first signal already ends the process with status 130, after a line end on standard
  // output (the prompt has none).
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

 private:
  void watch();

  InterruptOptions options_;
  Context ctx_;
  bool active_ = false;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> atOnce_{false};
  std::jthread watcher_;
};

}  // namespace ulvane::cli
