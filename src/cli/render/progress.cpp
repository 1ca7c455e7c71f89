/*
 * Shows what is in flight on standard error, either as one status line redrawn in place or as
 * occasional heartbeat lines. Callers report operations through Started, Retrying and Finished,
 * which only update the entries; Tick, called by the display's own thread or from outside, turns
 * them into output. The mutex mu_ guards the entries, the wave text and the record of what is on
 * screen. Text for the same terminal has to go through Line while a status line may be showing, so
 * that the line is erased first.
 */
#include "cli/render/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "base/format.hpp"
#include "cli/core/choices.hpp"

namespace ulvane::cli {
namespace {

// Back to the start of the line and erase it: the only escape codes written.
constexpr std::string_view kClearLine = "\r\033[K";

// Rounds down to whole seconds, so 2.9 s shows as 2 s, and treats a negative duration as zero.
std::string elapsed(Duration d) {
  return FormatDuration(std::chrono::floor<std::chrono::seconds>(std::max(d, Duration::zero())));
}

// Falls back to 80 when standard error is not a terminal or the terminal reports a width of 0.
int terminalColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// At most `width` bytes of `text`, cut on a character boundary, "..." marking a cut.
std::string fitted(std::string text, std::size_t width) {
  if (text.size() <= width) return text;
  // text[end] is the first byte dropped. While it is a UTF-8 continuation byte (10xxxxxx) the cut
  // moves back, so a character is dropped whole rather than split. At width 10, twelve ASCII
  // letters keep their first seven and gain the dots.
  std::size_t end = width > 3 ? width - 3 : 0;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "...";
}

}  // namespace

// `mode` is captured by reference and must outlive the parsing. It is written only when the option
// is given, since "auto" below is just the default that the help shows; the caller sets the real
// one.
CLI::Option* AddProgressOption(CLI::App& command, ProgressMode& mode) {
  // Static because the validator and the callback use the table after this function has returned.
  static const std::map<std::string, ProgressMode> kModes = {
      {"auto", ProgressMode::Auto}, {"plain", ProgressMode::Plain}, {"none", ProgressMode::None}};
  CLI::Validator known(
      [](std::string& value) -> std::string {
        // CLI11 takes an empty string as "valid" and other text as the error message. The check
        // runs before the callback, so at() there finds its key.
        if (kModes.contains(value)) return "";
        return "unknown progress mode \"" + value + "\" (use auto, plain or none)";
      },
      "", "progress mode");
  CLI::Option* option =
      command
          .add_option_function<std::string>(
              "--progress", [&mode](const std::string& value) { mode = kModes.at(value); },
              "progress on standard error: auto (a live status line on a terminal, else heartbeat lines), "
              "plain (heartbeat lines) or none")
          ->type_name("MODE")
          ->default_str("auto")
          ->check(known)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // What the completion scripts offer.
  return SetChoices(option, {"auto", "plain", "none"});
}

// An explicit none or plain decides alone; the terminal matters only for auto. A terminal with
// TERM "xterm" and no NO_COLOR gives the live line, while TERM "dumb" or a pipe gives heartbeats.
ProgressStyle ResolveProgressStyle(ProgressMode mode, bool terminal, std::string_view term, bool noColor) {
  switch (mode) {
    case ProgressMode::None:
      return ProgressStyle::None;
    case ProgressMode::Plain:
      return ProgressStyle::Plain;
    case ProgressMode::Auto:
      break;
  }
  const bool escapes = terminal && !term.empty() && term != "dumb" && !noColor;
  return escapes ? ProgressStyle::Live : ProgressStyle::Plain;
}

// An unset TERM counts as empty, which rules out the live line under auto. A NO_COLOR that is set
// but empty does not count as set.
ProgressStyle ResolveProgressStyle(ProgressMode mode, int fd) {
  const char* term = std::getenv("TERM");
  const char* noColor = std::getenv("NO_COLOR");
  return ResolveProgressStyle(mode, isatty(fd) == 1, term ? term : "",
                              noColor != nullptr && *noColor != '\0');
}

// The defaults are filled in before the thread starts, because Tick reads the settings from that
// thread without further checks.
ProgressDisplay::ProgressDisplay(ProgressSettings settings) : settings_(std::move(settings)) {
  if (!settings_.out) settings_.out = StderrSink();
  if (!settings_.columns) settings_.columns = terminalColumns;
  if (!settings_.clock) settings_.clock = [] { return Clock::now(); };
  if (settings_.ticker && settings_.style != ProgressStyle::None) {
    // Wakes at least once a second even when redraws are rarer, so heartbeats are not held up by a
    // long redraw interval. Tick itself decides whether anything is due.
    const Duration every = std::min<Duration>(settings_.redraw, std::chrono::seconds(1));
    ticker_ = std::jthread([this, every](std::stop_token stop) {
      std::unique_lock lock(mu_);
      while (!stop.stop_requested()) {
        // The predicate is always false, so the wait ends only when the interval is over or a stop
        // is requested, and closing need not wait out the interval.
        stopTicker_.wait_for(lock, stop, every, [] { return false; });
        if (stop.stop_requested()) break;
        // Tick locks mu_ itself, so it must not be held here.
        lock.unlock();
        Tick();
        lock.lock();
      }
    });
  }
}

ProgressDisplay::~ProgressDisplay() {
  Close();
}

ActivityObserver::Id ProgressDisplay::Started(std::string what) {
  // The listener is told outside the lock: what it writes may block (a pipe) without the
  // display's other callers waiting on it.
  if (listener_) {
    // The id is taken in a short lock of its own so that the listener and the entry share it. The
    // listener gets the text before it is moved into the entry.
    const Id id = [&] {
      std::lock_guard lock(mu_);
      return next_++;
    }();
    listener_->Started(id, what);
    std::lock_guard lock(mu_);
    const Clock::time_point now = settings_.clock();
    entries_.emplace(id, Entry{std::move(what), now, now, std::nullopt});
    return id;
  }
  std::lock_guard lock(mu_);
  const Clock::time_point now = settings_.clock();
  const Id id = next_++;
  entries_.emplace(id, Entry{std::move(what), now, now, std::nullopt});
  return id;
}

void ProgressDisplay::Retrying(Id id, int attempt, int maxAttempts, Duration wait) {
  if (listener_) listener_->Retrying(id, attempt, maxAttempts, wait);
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  // A new retry replaces the previous one, and its time is kept so that statusLocked can count the
  // wait down. An id that is no longer in flight is ignored.
  if (it != entries_.end()) it->second.retry = Retry{attempt, maxAttempts, wait, settings_.clock()};
}

void ProgressDisplay::Finished(Id id) {
  if (listener_) listener_->Finished(id);
  std::lock_guard lock(mu_);
  entries_.erase(id);
  // Standard output may be written as soon as nothing is in flight: the line must be gone by then.
  if (entries_.empty()) clearLocked();
}

void ProgressDisplay::WaveStarted(const WaveNote& wave) {
  if (listener_) listener_->WaveStarted(wave);
  std::lock_guard lock(mu_);
  // Only stored: the prefix appears at the next redraw that has something to show.
  wave_ = fmt::format("wave {} of {}", wave.Wave, wave.Waves);
}

void ProgressDisplay::WaveEnded(const WaveNote& wave, std::string_view outcome) {
  if (listener_) listener_->WaveEnded(wave, outcome);
  std::lock_guard lock(mu_);
  wave_.clear();
}

// Erasing, writing and the lock belong together, so no redraw lands inside the text. The line must
// bring its own newline, or the next status line would overwrite it. The status returns with a
// later Tick.
void ProgressDisplay::Line(std::string_view line) {
  std::lock_guard lock(mu_);
  clearLocked();
  write(line);
}

std::vector<std::string> ProgressDisplay::InFlight() {
  std::lock_guard lock(mu_);
  std::vector<std::string> whats;
  for (const auto& [id, e] : entries_) whats.push_back(e.what);
  return whats;
}

// The sink holds a plain pointer to the display and must not be used after it is gone.
LineSink ProgressDisplay::Sink() {
  return [this](std::string_view line) { Line(line); };
}

void ProgressDisplay::Tick() {
  std::vector<std::string> beats;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    const Clock::time_point now = settings_.clock();
    if (settings_.style == ProgressStyle::Plain) {
      for (auto& [id, e] : entries_) {
        if (now - e.lastBeat < settings_.heartbeat) continue;
        // Set to the present time, not moved on by one interval, so a late tick gives one
        // heartbeat and not several to catch up.
        e.lastBeat = now;
        beats.push_back(fmt::format("Still {} ({} elapsed)", e.what, elapsed(now - e.started)));
      }
    } else if (settings_.style == ProgressStyle::Live) {
      if (lastDraw_ && now - *lastDraw_ < settings_.redraw) return;
      const std::string status = statusLocked(now);
      // Times move in whole seconds, so ticks often build the same text, and then nothing is
      // written.
      if (status == shown_) return;
      if (status.empty()) {
        clearLocked();
      } else {
        write(std::string(kClearLine) + status);
        shown_ = status;
      }
      lastDraw_ = now;
    }
  }
  // Logged after the lock is released: a log that writes through Line would need mu_ again.
  if (settings_.heartbeatLog) {
    for (const std::string& beat : beats) settings_.heartbeatLog->Log(beat);
  }
}

void ProgressDisplay::Close() {
  {
    std::lock_guard lock(mu_);
    // A second call does nothing, so the destructor may follow an explicit Close.
    if (closed_) return;
    closed_ = true;
    clearLocked();
  }
  // Joined outside the lock, since the ticker must take mu_ again to leave its wait.
  ticker_.request_stop();
  if (ticker_.joinable()) ticker_.join();
}

// The caller holds mu_. Operations younger than showAfter are left out, so short ones never
// flicker by; if none remains the result is empty and Tick erases the line. Two operations in a
// wave read "wave 2 of 3: 2 in flight: ...; ...".
std::string ProgressDisplay::statusLocked(Clock::time_point now) const {
  std::vector<std::string> pieces;
  for (const auto& [id, e] : entries_) {
    if (now - e.started < settings_.showAfter) continue;
    std::string piece = fmt::format("{} ({}", e.what, elapsed(now - e.started));
    if (e.retry) {
      // The time left is rounded up, by adding just under a second before elapsed() rounds down:
      // 1.2 s shows as 2 s and exactly 2 s stays 2 s. Once the wait is over only the attempt is
      // shown.
      const Duration left = e.retry->at + e.retry->wait - now;
      piece += left > Duration::zero()
                   ? fmt::format(", attempt {} of {} in {}", e.retry->attempt, e.retry->maxAttempts,
                                 elapsed(left + std::chrono::seconds(1) - std::chrono::nanoseconds(1)))
                   : fmt::format(", attempt {} of {}", e.retry->attempt, e.retry->maxAttempts);
    }
    pieces.push_back(piece + ")");
  }
  if (pieces.empty()) return "";
  std::string text = wave_.empty() ? std::string() : wave_ + ": ";
  if (pieces.size() > 1) text += fmt::format("{} in flight: ", pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) text += (i > 0 ? "; " : "") + pieces[i];
  const int columns = settings_.columns();
  // One column stays free so that the text does not wrap, as the erase code reaches only the
  // current row. The minimum of 10 keeps the width positive on a tiny terminal.
  return fitted(std::move(text), static_cast<std::size_t>(std::max(columns - 1, 10)));
}

void ProgressDisplay::clearLocked() {
  // shown_ is set only by a live redraw, so the other styles never write escape codes from here.
  if (shown_.empty()) return;
  write(kClearLine);
  shown_.clear();
}

void ProgressDisplay::write(std::string_view bytes) const {
  settings_.out(bytes);
}

// With a live status line the message goes through the display, which erases that line first;
// otherwise, or with no display, it goes to `fallback`.
void WriteLogLine(ProgressDisplay* display, std::ostream& fallback, std::string_view message) {
  std::string line = LocalTimestamp();
  line += message;
  line += '\n';
  if (display != nullptr && display->Live()) {
    display->Line(line);
    return;
  }
  fallback << line << std::flush;
}

}  // namespace ulvane::cli
