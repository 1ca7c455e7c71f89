/*
 * Reads the app and all instances concurrently, then lets the planner judge those same answers
 * instead of asking the platform again. ReadStatus prepares one slot per read, forEachAtMost fills
 * them and joins its threads, and ReadBack serves the slots to the planner as if it were the
 * platform. The plan and the slots are then merged into a StatusReport. That order is needed: the
 * planner reads the slots by reference, and the merge moves the records out of them.
 */
#include "cli/status_report.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

namespace ulvane::cli {
namespace {

// The region is not part of either key, so callers compare it separately.
bool same(const sdk::AppKey& a, const sdk::AppKey& b) {
  return a.Organization == b.Organization && a.Name == b.Name && a.Version == b.Version;
}

bool same(const sdk::AppInstanceKey& a, const sdk::AppInstanceKey& b) {
  // The cloudlet has to be compared too: all instances of one document share the same organization
  // and name.
  return a.Organization == b.Organization && a.Name == b.Name &&
         a.CloudletKey.Organization == b.CloudletKey.Organization && a.CloudletKey.Name == b.CloudletKey.Name;
}

// One read of an instance: what was asked and what came back.
struct InstanceRead {
  sdk::AppInstanceKey key;
  std::string region;
  // Starts out as an empty record and is overwritten by the read.
  Result<sdk::AppInstance> answer;
};

struct AppRead {
  sdk::AppKey key;
  std::string region;
  Result<sdk::App> answer;
};

// A failed read as the planner is to see it: absent. The entry says it failed, so the stand-in
// never shows; it keeps one failure from hiding the comparison of everything else.
Error notRead() {
  return Wrap(sdk::ErrResourceNotFound, "not read");
}

// Answers the planner's two queries from the reads made before, and nothing else.
class ReadBack final : public sdk::ApplyClient {
 public:
  // Keeps references only: the reads must be complete before the planner runs and must outlive
  // this object.
  ReadBack(const AppRead& app, const std::vector<InstanceRead>& instances)
      : app_(app), instances_(instances) {}

  Result<sdk::App> ShowApp(const Context&, const sdk::AppKey& key, const std::string& region) override {
    if (!same(key, app_.key) || region != app_.region) return Fail(unread());
    if (!app_.answer && !apply::IsNotFound(app_.answer.error())) return Fail(notRead());
    return app_.answer;
  }
  Result<sdk::AppInstance> ShowAppInstance(const Context&, const sdk::AppInstanceKey& key, const sdk::AppKey&,
                                           const std::string& region) override {
    // The first match answers, so two targets with the same cloudlet and region both get the first
    // one's read. The app key is ignored, as the instance key and region settle the match.
    for (const InstanceRead& read : instances_) {
      if (!same(key, read.key) || region != read.region) continue;
      if (!read.answer && !apply::IsNotFound(read.answer.error())) return Fail(notRead());
      return read.answer;
    }
    // A plain error, not a not-found one, so that a query nobody prepared is not mistaken for a
    // missing resource.
    return Fail(unread());
  }

  // The writing calls all refuse, so nothing the planner does through this client can alter the
  // platform.
  Result<void> CreateApp(const Context&, const sdk::NewAppInput&) override { return Fail(readOnly()); }
  Result<void> CreateAppInstance(const Context&, const sdk::NewAppInstanceInput&) override {
    return Fail(readOnly());
  }
  Result<void> DeleteApp(const Context&, const sdk::AppKey&, const std::string&) override {
    return Fail(readOnly());
  }
  Result<void> DeleteAppInstance(const Context&, const sdk::AppInstanceKey&, const std::string&) override {
    return Fail(readOnly());
  }
  Result<void> UpdateApp(const Context&, const sdk::UpdateAppInput&) override { return Fail(readOnly()); }
  Result<void> UpdateAppInstance(const Context&, const sdk::UpdateAppInstanceInput&) override {
    return Fail(readOnly());
  }

 private:
  static Error unread() { return Error("the planner asked for a resource that was not read"); }
  static Error readOnly() { return Error("status only reads"); }

  const AppRead& app_;
  const std::vector<InstanceRead>& instances_;
};

// Runs work(0) ... work(count - 1) on at most `limit` threads, each taking the next index until
// none is left; returns once all are done. Falls back to fewer threads (down to the caller's
// own) when the system refuses more.
void forEachAtMost(std::size_t count, std::size_t limit, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    // fetch_add hands each index to exactly one worker. `work` must not throw: an exception
    // escaping a jthread's function terminates the process.
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
  };
  // Declared after `next` and `worker`, so it is destroyed first and its threads are joined while
  // what they refer to still exists.
  std::vector<std::jthread> pool;
  // No more threads than items, and a limit of 0 counts as 1: 3 items with limit 5 start 3
  // threads, 12 items start 5.
  const std::size_t workers = std::min(count, std::max<std::size_t>(limit, 1));
  pool.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    try {
      pool.emplace_back(worker);
    } catch (const std::system_error&) {
      // The threads already started share the remaining indices, so no work is lost.
      break;
    }
  }
  if (pool.empty()) worker();
}  // joins every worker

std::optional<Error> failure(const std::optional<Error>& err) {
  // Not-found is an answer, not a failure: the entry then has neither a record nor an error, which
  // the view shows as missing.
  if (!err || apply::IsNotFound(err)) return std::nullopt;
  return err;
}

}  // namespace

std::size_t StatusReport::FailedReads() const {
  return (app.readError ? 1 : 0) + static_cast<std::size_t>(std::count_if(
                                       instances.begin(), instances.end(),
                                       [](const InstanceStatus& i) { return i.readError.has_value(); }));
}

bool IsReady(const sdk::AppInstance& instance) {
  std::string state = instance.State;
  for (char& c : state) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return state == "ready";
}

std::size_t StatusReport::ReadyInstances() const {
  // Missing instances and failed reads hold no record and so never count as ready.
  return static_cast<std::size_t>(
      std::count_if(instances.begin(), instances.end(),
                    [](const InstanceStatus& i) { return i.instance && IsReady(*i.instance); }));
}

bool StatusReport::InSync() const {
  // Failed reads need no check here: ReadStatus leaves inSync false in their entries.
  return app.inSync &&
         std::all_of(instances.begin(), instances.end(), [](const InstanceStatus& i) { return i.inSync; });
}

Result<StatusReport> ReadStatus(const Context& ctx, sdk::ApplyClient& client,
                                const config::UlvaneConfig& document, const StatusReadOptions& options) {
  // Must come before front() below, which is undefined on an empty list.
  if (document.Spec.InfraTemplate.empty()) return Fail("deployment document has no infrastructure targets");
  const std::string instanceName = apply::GetInstanceName(document);
  const sdk::AppKey appKey{document.Metadata.Organization, document.Metadata.Name,
                           document.Metadata.AppVersion};

  // The app is looked up once, in the first target's region, even when the targets span several.
  AppRead app{appKey, document.Spec.InfraTemplate.front().Region, sdk::App{}};
  std::vector<InstanceRead> instances;
  instances.reserve(document.Spec.InfraTemplate.size());
  for (const config::InfraTemplate& target : document.Spec.InfraTemplate) {
    instances.push_back(
        InstanceRead{sdk::AppInstanceKey{document.Metadata.Organization, instanceName,
                                         sdk::CloudletKey{target.CloudletOrg, target.CloudletName}},
                     target.Region, sdk::AppInstance{}});
  }

  // Read 0 is the app, read i the instance of target i - 1; each writes only its own slot.
  forEachAtMost(instances.size() + 1, options.inFlight, [&](std::size_t i) {
    // The deadline starts when a worker takes the read, so time spent waiting for a free worker
    // does not count against it.
    const Context read = ctx.WithTimeout(options.timeout);
    if (i == 0) {
      app.answer = client.ShowApp(read, app.key, app.region);
    } else {
      InstanceRead& r = instances[i - 1];
      r.answer = client.ShowAppInstance(read, r.key, sdk::AppKey{}, r.region);
    }
    read.Cancel();
  });

  apply::PlanOptions planning = apply::DefaultPlanOptions();
  planning.DryRun = true;
  planning.Timeout = options.timeout;
  // All workers have been joined by now, so the planner can read the slots without locking.
  auto planned = apply::NewPlanner(std::make_shared<ReadBack>(app, instances), nullptr)
                     .PlanWithOptions(ctx, document, planning);
  if (planned.Err) return Fail(Wrap(*planned.Err, "failed to compare with the deployment file"));
  const apply::DeploymentPlan& plan = *planned.Value.Plan;
  // Actions are paired with targets by index below, so the counts have to agree before any is
  // used.
  if (plan.InstanceActions.size() != instances.size())
    return Fail("failed to compare with the deployment file: the plan does not cover every target");

  StatusReport report;
  AppStatus& a = report.app;
  a.key = app.key;
  a.region = app.region;
  a.readError = failure(app.answer ? std::nullopt : std::optional<Error>(app.answer.error()));
  const apply::AppAction& appAction = plan.AppAction;
  if (!a.readError) {
    if (app.answer) a.app = std::move(*app.answer);
    a.inSync = appAction.Type == apply::ActionType::None;
    // A resource to be created has no current state to list changes against, so the planner's
    // reason becomes its single difference line.
    a.differences = appAction.Type == apply::ActionType::Create ? std::vector<std::string>{appAction.Reason}
                                                                : appAction.Changes;
    // With only one side there is nothing to compare, and both answers stay unset rather than
    // false.
    if (appAction.Current && appAction.Desired) {
      a.manifestMatches = !appAction.ManifestChanged;
      a.rulesMatch = apply::UlvanePlanner::compareOutboundConnections(appAction.Current->OutboundConnections,
                                                                      appAction.Desired->OutboundConnections)
                         .empty();
    }
  }

  report.instances.reserve(instances.size());
  for (std::size_t i = 0; i < instances.size(); ++i) {
    InstanceRead& read = instances[i];
    const apply::InstanceAction& action = plan.InstanceActions[i];
    InstanceStatus s;
    s.target = document.Spec.InfraTemplate[i];
    s.name = instanceName;
    s.readError = failure(read.answer ? std::nullopt : std::optional<Error>(read.answer.error()));
    // The same rule as for the app: the planner's action counts only when the read itself gave an
    // answer.
    if (!s.readError) {
      if (read.answer) s.instance = std::move(*read.answer);
      s.inSync = action.Type == apply::ActionType::None;
      s.differences =
          action.Type == apply::ActionType::Create ? std::vector<std::string>{action.Reason} : action.Changes;
    }
    report.instances.push_back(std::move(s));
  }
  return report;
}

}  // namespace ulvane::cli
