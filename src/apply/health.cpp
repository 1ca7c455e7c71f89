#include "apply/health.hpp"

#include <algorithm>

#include "apply/strategy.hpp"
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
  const int maxRetries = std::max(config_.MaxRetries, 0);
  std::optional<Error> lastErr;
  for (int n = 0; n <= maxRetries; ++n) {
    if (n > 0) {
      if (auto paused = SleepFor(ctx, config_.RetryDelay); !paused) return Fail(paused.error());
    }
    Result<sdk::AppInstance> shown = client_->ShowAppInstance(ctx, target.Key, target.App, target.Region);
    if (shown) return std::move(shown->State);
    lastErr = shown.error();
    // Absence is an answer, not a failure to read: the caller judges it.
    if (sdk::IsNotFound(*lastErr) || !IsRetryableError(lastErr, profile_)) break;
  }
  return Fail(*lastErr);
}

Result<void> HealthChecker::WaitReady(const Context& ctx, const HealthTarget& target) const {
  const auto now = [this] { return config_.HealthClock ? config_.HealthClock() : Clock::now(); };
  const auto pause = [this, &ctx](Duration d) {
    return config_.HealthSleep ? config_.HealthSleep(ctx, d) : SleepFor(ctx, d);
  };
  const Clock::time_point start = now();
  const std::string what = where(target);
  std::string state = "unknown";
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    Result<std::string> read = [&] {
      const Activity activity(config_.Activities, fmt::format("waiting for {} to be Ready ({}, {})", what,
                                                              state, waited(now() - start)));
      return readState(ctx, target);
    }();
    if (!read) {
      if (sdk::IsNotFound(read.error())) return Fail(Errorf("instance {} no longer exists", what));
      return Fail(Wrapf(read.error(), "failed to read instance {}: {}", what));
    }
    state = std::move(*read);
    switch (ClassifyState(state)) {
      case Health::Healthy:
        if (logger_)
          logger_->Log(
              fmt::format("[HealthCheck] Instance {} is Ready after {}", what, waited(now() - start)));
        return Ok();
      case Health::Unhealthy:
        return Fail(Errorf("instance {} is unhealthy (state {})", what, state));
      case Health::Starting:
        break;
    }
    const Duration elapsed = now() - start;
    if (elapsed >= config_.HealthCheckTimeout) {
      return Fail(Errorf("instance {} is not Ready after {} (state {})", what,
                         FormatDuration(config_.HealthCheckTimeout), state));
    }
    const Duration left = config_.HealthCheckTimeout - elapsed;
    const Activity activity(config_.Activities,
                            fmt::format("waiting for {} to be Ready ({}, {})", what, state, waited(elapsed)));
    if (auto paused = pause(std::min<Duration>(config_.HealthCheckInterval, left)); !paused) return paused;
  }
}

}  // namespace ulvane::apply
