#pragma once
// The health check every strategy uses: reads an instance again and again until the platform
// says it is Ready, says it failed, or the time allowed runs out.
//   - healthy: the state is "Ready" (compared case-insensitively);
//   - unhealthy at once: the state names an error or a failure (contains "error" or "fail",
//     case-insensitively), or the instance is gone;
//   - still starting: anything else.
// The reads follow the start-up rather than a fixed beat. None comes before a first pause, and
// each pause is a tenth of the time waited so far, at least an eighth of the interval and at most
// the interval (with the 2 s default: every 250 ms for the first 2.5 s, then 10% longer each time
// up to 2 s after 20 s). A read thus comes at most 250 ms, or a tenth of the wait, after the
// instance is Ready, at the price of about ten reads in the first seconds. The pauses count from
// the start of a round of reads, so slow reads do not push the beat back (a round longer than the
// pause is followed at once). The last pause is cut short so that a read falls on the timeout.
// Each read goes through the action retry rule (MaxRetries attempts after the first, RetryDelay
// apart, only retryable errors). While it waits it names what it waits for as an activity:
// "waiting for NAME on ORG:CLOUDLET to be Ready (STATE, 20s)", renewed after every read.
//
// The clock and the pause between reads are injectable, so tests run in microseconds. One
// checker may wait for several instances on several threads at once.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apply/types.hpp"

namespace ulvane::apply {

enum class Health { Starting, Healthy, Unhealthy };

// The rule above, for one reported state.
Health ClassifyState(std::string_view state);

// The pause before the next read of a wait that has lasted `waited`, for the configured interval.
Duration HealthReadPause(Duration interval, Duration waited);

// The instance a health check waits for.
struct HealthTarget {
  sdk::AppInstanceKey Key;
  sdk::AppKey App;
  std::string Region;
};

class HealthChecker {
 public:
  HealthChecker(std::shared_ptr<UlvaneClientInterface> client, const StrategyConfig& config,
                EngineProfile profile, LoggerPtr logger = nullptr);

  // Returns once the instance is healthy. Errors: "instance NAME on ORG:CLOUDLET is unhealthy
  // (state STATE)"; "instance NAME on ORG:CLOUDLET no longer exists"; "instance NAME on
  // ORG:CLOUDLET is not Ready after DURATION (state STATE)"; "failed to read instance NAME on
  // ORG:CLOUDLET: %w" when the reads fail after their retries; the context's own error when it
  // ends during a pause.
  Result<void> WaitReady(const Context& ctx, const HealthTarget& target) const;
  // The same for several instances in one wait, listed in the order they were created: each round
  // pauses once, then reads the instances still starting in list order (at most `limit` reads at
  // once), so the wait lasts as long as the slowest instance and not longer. Once `limit` reads of
  // instances not read before found them still starting, the round leaves the other unread ones
  // for a later round (they are younger still); every instance still starting is read at least
  // once per interval and on the timeout. The first failure found ends it; a timeout names the
  // first instance (in list order) that is not Ready.
  Result<void> WaitAllReady(const Context& ctx, const std::vector<HealthTarget>& targets,
                            std::size_t limit) const;

 private:
  // One read under the retry rule: the state, or the last error.
  Result<std::string> readState(const Context& ctx, const HealthTarget& target) const;

  std::shared_ptr<UlvaneClientInterface> client_;
  StrategyConfig config_;
  EngineProfile profile_;
  LoggerPtr logger_;
};

}  // namespace ulvane::apply
