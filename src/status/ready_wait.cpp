/*
 * Gates on every instance of a document being Ready. WaitUntilReady reads a status report and
 * returns early if a read failed, an instance is missing or nothing is pending. Otherwise it hands
 * the instances that are not Ready to the apply engine's HealthChecker, then reads the report
 * again so that the result shows the state after the wait.
 */
#include "status/ready_wait.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/format.hpp"

namespace ulvane::status {
namespace {

// The instance key takes its organization from the app, as the status entry supplies only the name
// and the cloudlet.
apply::HealthTarget targetOf(const InstanceStatus& s, const sdk::AppKey& app) {
  return apply::HealthTarget{
      sdk::AppInstanceKey{app.Organization, s.name,
                          sdk::CloudletKey{s.target.CloudletOrg, s.target.CloudletName}},
      app, s.target.Region};
}

// One message for one instance, one that counts and lists them for several.
Error listed(const std::vector<std::string>& items, std::string_view one, std::string_view many) {
  // The two patterns take different arguments: `one` gets the item, `many` gets the count and then
  // the joined list. They are parameters, so fmt cannot check them at compile time and needs
  // fmt::runtime; a mismatch would throw when the message is built.
  if (items.size() == 1) return Error(fmt::format(fmt::runtime(one), items.front()));
  return Error(fmt::format(fmt::runtime(many), items.size(), fmt::join(items, ", ")));
}

}  // namespace

std::string InstanceWhere(const InstanceStatus& s) {
  return fmt::format("{} on {}:{}", s.name, s.target.CloudletOrg, s.target.CloudletName);
}

Result<ReadyWait> WaitUntilReady(const Context& ctx, const std::shared_ptr<sdk::ApplyClient>& client,
                                 const config::UlvaneConfig& document, const ReadyWaitOptions& options) {
  auto first = ReadStatus(ctx, *client, document, options.reads);
  if (!first) return Fail(first.error());
  ReadyWait out{std::move(*first), std::nullopt};
  // A report that could not be read whole says so itself; waiting would only hide it.
  if (out.report.FailedReads() > 0) return out;

  // Nothing creates a missing instance while this waits: say so at once.
  std::vector<std::string> missing;
  for (const InstanceStatus& s : out.report.instances) {
    // Failed reads have already returned above, so an entry without an instance here is one that
    // does not exist.
    if (!s.instance) missing.push_back(InstanceWhere(s));
  }
  if (!missing.empty()) {
    out.notReady = listed(missing, "instance {} does not exist", "{} instances do not exist: {}");
    return out;
  }

  const sdk::AppKey app = out.report.app.key;
  std::vector<apply::HealthTarget> pending;
  for (const InstanceStatus& s : out.report.instances) {
    if (!s.ready) pending.push_back(targetOf(s, app));
  }
  // All Ready already: the first report is the result, with no wait and no second read.
  if (pending.empty()) return out;

  apply::StrategyConfig config;
  config.HealthCheckTimeout = options.timeout;
  config.HealthCheckInterval = options.interval;
  config.MaxRetries = options.maxRetries;
  config.RetryDelay = options.retryDelay;
  config.HealthClock = options.clock;
  config.HealthSleep = options.pause;
  config.Activities = options.activities;
  // Uses the same clock as the checker, so the elapsed time below is measured on the scale that
  // the timeout was.
  const auto now = [&options] { return options.clock ? options.clock() : Clock::now(); };
  const Clock::time_point started = now();
  const apply::HealthChecker checker(client, config, options.profile, options.logger);
  auto waited = checker.WaitAllReady(ctx, pending, options.reads.inFlight);

  // Read again whether or not the wait succeeded. If this read fails, its error is returned and
  // the outcome of the wait is dropped.
  auto last = ReadStatus(ctx, *client, document, options.reads);
  if (!last) return Fail(last.error());
  out.report = std::move(*last);
  if (waited) return out;
  out.notReady = waited.error();
  // A wait that ran out of time names every instance still not Ready, not only the first.
  if (!ctx.Err() && now() - started >= options.timeout) {
    std::vector<std::string> starting;
    for (const InstanceStatus& s : out.report.instances) {
      // Without an instance there is no state to print.
      if (!s.instance || s.readError) continue;
      // One unhealthy instance keeps the wait's own error, since a list of slow starters would
      // hide it.
      if (apply::ClassifyState(s.instance->State) == apply::Health::Unhealthy) return out;
      if (!s.ready) starting.push_back(fmt::format("{} (state {})", InstanceWhere(s), s.instance->State));
    }
    // With two of five still starting, the message begins "2 of 5 instances are not Ready". With
    // one or none, the wait's own error stands.
    if (starting.size() > 1)
      out.notReady = Error(fmt::format("{} of {} instances are not Ready after {}: {}", starting.size(),
                                       out.report.instances.size(), FormatDuration(options.timeout),
                                       fmt::join(starting, ", ")));
  }
  return out;
}

}  // namespace ulvane::status
