#include "apply/health.hpp"

#include <algorithm>
#include <atomic>
#include <deque>

#include "apply/runner.hpp"
#include "base/bounded_work.hpp"
#include "base/format.hpp"
#include "config/unicode_text.hpp"
#include "sdk/errors.hpp"

namespace ulvane::apply {
namespace {

std::string where(const HealthTarget& t) {
  return fmt::format("{} on {}:{}", t.Key.Name, t.Key.CloudletKey.Organization, t.Key.CloudletKey.Name);
}

// Whole seconds: the line changes once a read, so finer figures would only flicker.
std::string waited(Duration d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

}  // namespace

Duration HealthReadPause(Duration interval, Duration waited) {
  const Duration longest = std::max<Duration>(interval, Duration(1));
  const Duration shortest = std::max<Duration>(longest / 8, Duration(1));
  return std::clamp<Duration>(waited / 10, shortest, longest);
}

Health ClassifyState(std::string_view state) {
  const std::string lowered = config::ToLowerForCompare(state);
  if (lowered == "ready") return Health::Healthy;
  if (lowered.find("error") != std::string::npos || lowered.find("fail") != std::string::npos)
    return Health::Unhealthy;
  return Health::Starting;
}

HealthChecker::HealthChecker(std::shared_ptr<UlvaneClientInterface> client, const StrategyConfig& config,
                             EngineProfile profile, LoggerPtr logger)
    : client_(std::move(client)), config_(config), profile_(profile), logger_(std::move(logger)) {}

Result<std::string> HealthChecker::readState(const Context& ctx, const HealthTarget& target) const {
  const ActionRunner runner(client_, config_, profile_, nullptr, "");
  RetryPolicy policy = runner.ActionPolicy("", "");
  // Absence is an answer, not a failure to read: the caller judges it.
  policy.AbsenceIsFinal = true;
  std::string state;
  const Attempts tried = runner.Retry(ctx, policy, nullptr, [&]() -> Result<void> {
    Result<sdk::AppInstance> shown = client_->ShowAppInstance(ctx, target.Key, target.App, target.Region);
    if (!shown) return Fail(shown.error());
    state = std::move(shown->State);
    return Ok();
  });
  if (tried.Ended != Attempts::End::Done) return Fail(*tried.Err);
  return state;
}

Result<void> HealthChecker::WaitReady(const Context& ctx, const HealthTarget& target) const {
  return WaitAllReady(ctx, {target}, 1);
}

Result<void> HealthChecker::WaitAllReady(const Context& ctx, const std::vector<HealthTarget>& targets,
                                         std::size_t limit) const {
  const auto now = [this] { return config_.HealthClock ? config_.HealthClock() : Clock::now(); };
  const auto pause = [this, &ctx](Duration d) {
    return config_.HealthSleep ? config_.HealthSleep(ctx, d) : SleepFor(ctx, d);
  };
  const Clock::time_point start = now();
  std::vector<std::string> states(targets.size(), "unknown");
  std::vector<bool> ready(targets.size(), false);
  // Whether an instance was read in this wait: one never read is skipped in a round once `limit`
  // of those found still starting (see below).
  std::vector<bool> seen(targets.size(), false);
  // When the last round of reads began (the wait's start before the first): each round is due one
  // pause after the one before began, so the time a round takes does not push every later read back.
  Duration roundStart = Duration::zero();
  // When the last round that read every instance still starting began (the wait's start before
  // the first).
  Duration lastFull = Duration::zero();
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (!ready[i]) pending.push_back(i);
    }
    if (pending.empty()) return Ok();

    // A pause comes before every read: an instance just created is never Ready at once.
    {
      const Duration elapsed = now() - start;
      std::deque<Activity> waiting;
      for (const std::size_t i : pending)
        waiting.emplace_back(config_.Activities, fmt::format("waiting for {} to be Ready ({}, {})",
                                                             where(targets[i]), states[i], waited(elapsed)));
      const Duration due = roundStart + HealthReadPause(config_.HealthCheckInterval, roundStart);
      const Duration until = std::min(due, config_.HealthCheckTimeout);
      if (auto paused = pause(std::max<Duration>(until - elapsed, Duration::zero())); !paused) return paused;
      if (auto err = ctx.Err()) return Fail(*err);
    }
    roundStart = now() - start;

    // One round: every instance still starting is read, a few at once, in list order, which is
    // the order they were created in. Many at once take longer to read than a pause lasts, and
    // reading all of them every round would spend the reads on the youngest before they can be
    // Ready and find the oldest late. So an instance not read yet is left for a later round once
    // `limit` such reads in this round found theirs still starting: those created after them are
    // no further along. Every instance is still read at least once per interval and on the
    // timeout, so a failure anywhere is found as soon.
    const std::size_t inFlight = std::max<std::size_t>(limit, 1);
    const bool full =
        roundStart - lastFull >= config_.HealthCheckInterval || roundStart >= config_.HealthCheckTimeout;
    if (full) lastFull = roundStart;
    std::atomic<std::size_t> freshStarting{0};
    std::vector<std::optional<Result<std::string>>> reads(pending.size());
    ForEachAtMost(pending.size(), inFlight, [&](std::size_t k) {
      const std::size_t i = pending[k];
      if (!full && !seen[i] && freshStarting.load() >= inFlight) return;
      const Activity activity(config_.Activities,
                              fmt::format("waiting for {} to be Ready ({}, {})", where(targets[i]), states[i],
                                          waited(now() - start)));
      reads[k] = readState(ctx, targets[i]);
      if (!seen[i] && *reads[k] && ClassifyState(**reads[k]) == Health::Starting) ++freshStarting;
    });
    for (std::size_t k = 0; k < pending.size(); ++k) {
      if (!reads[k]) continue;  // left for a later round
      const std::size_t i = pending[k];
      seen[i] = true;
      const std::string what = where(targets[i]);
      Result<std::string>& read = *reads[k];
      if (!read) {
        if (sdk::IsNotFound(read.error())) return Fail(Errorf("instance {} no longer exists", what));
        return Fail(Wrapf(read.error(), "failed to read instance {}: {}", what));
      }
      states[i] = std::move(*read);
      switch (ClassifyState(states[i])) {
        case Health::Healthy:
          ready[i] = true;
          if (logger_)
            logger_->Log(
                fmt::format("[HealthCheck] Instance {} is Ready after {}", what, waited(now() - start)));
          break;
        case Health::Unhealthy:
          return Fail(Errorf("instance {} is unhealthy (state {})", what, states[i]));
        case Health::Starting:
          break;
      }
    }
    if (std::ranges::all_of(ready, [](bool r) { return r; })) return Ok();

    if (now() - start >= config_.HealthCheckTimeout) {
      for (std::size_t i = 0; i < targets.size(); ++i) {
        if (ready[i]) continue;
        return Fail(Errorf("instance {} is not Ready after {} (state {})", where(targets[i]),
                           FormatDuration(config_.HealthCheckTimeout), states[i]));
      }
    }
  }
}

}  // namespace ulvane::apply
