#pragma once
// `status --wait`: waits until every instance of a deployment file is Ready, as a pipeline's gate.
// The readiness rule and the wait itself are the apply engine's health check (apply/health.hpp),
// so a gate and a strategy's health wait cannot disagree on what "Ready" means, and the progress
// shows the same activities ("waiting for NAME on ORG:CLOUDLET to be Ready (STATE, 20s)").
#include <functional>
#include <memory>
#include <optional>

#include "apply/health.hpp"
#include "status/report.hpp"

namespace ulvane::status {

struct ReadyWaitOptions {
  Duration timeout = apply::StrategyConfig{}.HealthCheckTimeout;    // the whole wait
  Duration interval = apply::StrategyConfig{}.HealthCheckInterval;  // between two rounds of reads
  int maxRetries = apply::StrategyConfig{}.MaxRetries;              // of each read
  Duration retryDelay = apply::StrategyConfig{}.RetryDelay;
  apply::EngineProfile profile = apply::EngineProfile::V2();  // its rule for retrying reads
  // The clock that times the wait and the pause between rounds; none: the steady clock and
  // SleepFor on the context.
  std::function<Clock::time_point()> clock;
  std::function<Result<void>(const Context&, Duration)> pause;
  ActivityObserverPtr activities;  // told what the wait is waiting for
  LoggerPtr logger;                // "[HealthCheck] Instance ... is Ready after 3s"
  StatusReadOptions reads;         // of the reports before and after the wait
};

struct ReadyWait {
  // The report read after the wait (or the first one, when there was nothing to wait for or
  // nothing worth waiting for).
  StatusReport report;
  // Why not every instance is Ready: "instance NAME on ORG:CLOUDLET is unhealthy (state S)" (at
  // once, the first one found), "instance NAME on ORG:CLOUDLET does not exist" (at once; several:
  // "N instances do not exist: NAME on ORG:CLOUDLET, ..."), "instance NAME on ORG:CLOUDLET is not
  // Ready after DURATION (state S)" (several: "N of M instances are not Ready after DURATION:
  // NAME on ORG:CLOUDLET (state S), ..."), a read that failed after its retries, or the context's
  // error. None: every instance was Ready. Also none when a read of the report failed: the
  // report says so (FailedReads), and nothing was waited for.
  std::optional<Error> notReady;
};

// Reads the report, then waits for the instances that are not Ready yet (at most
// `options.reads.inFlight` reads at once), then reads the report again. Errors: those of
// ReadStatus.
Result<ReadyWait> WaitUntilReady(const Context& ctx, const std::shared_ptr<sdk::ApplyClient>& client,
                                 const config::UlvaneConfig& document, const ReadyWaitOptions& options);

// The instance of `s` as the health check names it: "NAME on ORG:CLOUDLET".
std::string InstanceWhere(const InstanceStatus& s);

}  // namespace ulvane::status
