#pragma once
// What is in flight, shown on standard error while apply and delete run (never on standard
// output). The engines report their activities (ActivityObserver); this component shows them:
//   - live: one status line below the log, redrawn at most ten times a second, naming each
//     activity in flight with its elapsed time (and a pending retry with its attempt and wait),
//     cleared before every log line, whenever nothing is in flight, and at the end; in a wave of
//     a rollout it starts with the wave ("wave 2 of 3: creating ...");
//   - plain: a heartbeat line through the executor logger every 30 s for each activity in flight
//     ("Still creating instance NAME on ORG:CLOUDLET (30s elapsed)"), no escape codes;
//   - none: nothing of its own.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/activity.hpp"
#include "base/context.hpp"
#include "base/logger.hpp"

namespace ulvane::cli {

// The --progress option of apply and delete.
enum class ProgressMode { Auto, Plain, None };

// "--progress auto|plain|none" (default auto), the last one given counting.
CLI::Option* AddProgressOption(CLI::App& command, ProgressMode& mode);

// How progress is shown, decided from the mode and the terminal.
enum class ProgressStyle { Live, Plain, None };

// Auto is Live on a terminal that takes escape codes (`terminal`, TERM set and not "dumb",
// NO_COLOR unset) and Plain elsewhere; Plain and None are what they say.
ProgressStyle ResolveProgressStyle(ProgressMode mode, bool terminal, std::string_view term, bool noColor);
// The same for file descriptor `fd`, reading TERM and NO_COLOR from the environment.
ProgressStyle ResolveProgressStyle(ProgressMode mode, int fd);

struct ProgressSettings {
  ProgressStyle style = ProgressStyle::None;
  // Live: where the status line and the lines written through Line() go. Default: standard error.
  LineSink out;
  // Plain: where the heartbeat lines go (the executor logger).
  LoggerPtr heartbeatLog;
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
  // Width of the terminal, for the status line. Default: that of standard error, else 80.
  std::function<int()> columns;
  Duration heartbeat = std::chrono::seconds(30);
  // Shortest time between two drawings of the status line.
  Duration redraw = std::chrono::milliseconds(100);
  // An activity shorter than this never shows on the status line (no flicker for quick queries).
  Duration showAfter = std::chrono::milliseconds(500);
  // Run a thread that calls Tick() every `redraw`. Tests turn it off and call Tick() themselves.
  bool ticker = true;
};

// Told of what the display is told, for a record of the run besides the screen (--events).
class ProgressListener {
 public:
  virtual ~ProgressListener() = default;
  virtual void Started(ActivityObserver::Id id, std::string_view what) = 0;
  virtual void Retrying(ActivityObserver::Id id, int attempt, int maxAttempts, Duration wait) = 0;
  virtual void Finished(ActivityObserver::Id id) = 0;
  // A retry of a platform call, as the transport announces it.
  virtual void Announced(std::string_view message) = 0;
  // The run went into a wave of its rollout, and left it.
  virtual void WaveStarted(const WaveNote& /*wave*/) {}
  virtual void WaveEnded(const WaveNote& /*wave*/, std::string_view /*outcome*/) {}
};

class ProgressDisplay final : public ActivityObserver {
 public:
  explicit ProgressDisplay(ProgressSettings settings);
  ~ProgressDisplay() override;
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  ProgressStyle Style() const { return settings_.style; }
  bool Live() const { return settings_.style == ProgressStyle::Live; }

  Id Started(std::string what) override;
  void Retrying(Id id, int attempt, int maxAttempts, Duration wait) override;
  void Finished(Id id) override;
  void WaveStarted(const WaveNote& wave) override;
  void WaveEnded(const WaveNote& wave, std::string_view outcome) override;
  // Tells `listener` too, from now on; set before the first activity.
  void Listen(std::shared_ptr<ProgressListener> listener) { listener_ = std::move(listener); }
  // A retry announcement of the transport, for the listener (the line itself is written apart).
  void Announced(std::string_view message) {
    if (listener_) listener_->Announced(message);
  }

  // Writes one whole line (ending in '\n') to `out`, the status line cleared before it; it is
  // drawn again at the next tick. For the loggers while the display is live.
  void Line(std::string_view line);
  // A sink that writes through Line(); valid while the display lives.
  LineSink Sink();

  // What is in flight now, in the order it started: the activities' texts.
  std::vector<std::string> InFlight();

  // Draws the status line when it is due and changed, writes the heartbeats that are due.
  void Tick();
  // Clears the status line and stops the ticker; later events show nothing. Idempotent.
  void Close();

 private:
  struct Retry {
    int attempt = 0;
    int maxAttempts = 0;
    Duration wait{};
    Clock::time_point at;
  };
  struct Entry {
    std::string what;
    Clock::time_point started;
    Clock::time_point lastBeat;
    std::optional<Retry> retry;
  };

  std::string statusLocked(Clock::time_point now) const;
  void clearLocked();
  void write(std::string_view bytes) const;

  ProgressSettings settings_;
  std::shared_ptr<ProgressListener> listener_;
  std::mutex mu_;
  std::map<Id, Entry> entries_;
  Id next_ = 1;
  bool closed_ = false;
  std::string shown_;  // the status line on screen, empty when none
  std::string wave_;   // "wave 2 of 3" while the run is in a wave of its rollout
  std::optional<Clock::time_point> lastDraw_;
  std::condition_variable_any stopTicker_;
  std::jthread ticker_;
};

// "YYYY/MM/DD HH:MM:SS MESSAGE\n", the form of the executor log, written through `display`
// when it is live and to `fallback` otherwise.
void WriteLogLine(ProgressDisplay* display, std::ostream& fallback, std::string_view message);

}  // namespace ulvane::cli
