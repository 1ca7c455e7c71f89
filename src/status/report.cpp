/*
 * Reads a deployment from the platform and judges it against its file. ReadStatus fetches the apps
 * and instances in parallel into slots laid out beforehand, hands the answers to the planner
 * through a ReadBack, and turns the plan's actions into one entry per app region and per target.
 * If a lineage client is given, it then reads the other versions and derives the rollout from
 * them, a step that needs the plan and the instances already stored in the report. The
 * StatusReport methods only summarise what the report holds.
 */
#include "status/report.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include "apply/health.hpp"
#include "apply/registry.hpp"
#include "base/bounded_work.hpp"
#include "status/read_back.hpp"

namespace ulvane::status {
namespace {

// A not-found answer becomes no error, so a missing resource ends up as a difference (it would be
// created) and not as a failed read.
std::optional<Error> failure(const std::optional<Error>& err) {
  if (!err || apply::IsNotFound(err)) return std::nullopt;
  return err;
}

// The rollout the report shows, if one is in progress (see StatusReport::rollout).
std::optional<RolloutStatus> rolloutOf(const StatusReport& report, const config::UlvaneConfig& document) {
  auto entry = apply::FindStrategy(document.Spec.GetDeploymentStrategy());
  if (!entry || !report.plan) return std::nullopt;
  RolloutStatus out;
  out.version = document.Metadata.AppVersion;
  out.waves = config::WavesOf(document.Spec);
  // Targets are identified by position: report.instances has one entry per target in file order,
  // and the waves' targets and each TargetIndex are compared with the same numbers.
  for (std::size_t i = 0; i < report.instances.size(); ++i) {
    if (report.instances[i].instance) out.onVersion.push_back(i);
  }
  for (const apply::OtherVersion& v : report.otherVersions.Versions) {
    std::vector<std::size_t> on;
    for (const apply::OtherInstance& o : v.Instances) {
      // A target that runs the file's version is not listed under another version even while both
      // run there, and a target seen twice is listed once. With onVersion {0, 1} and another
      // version on 1, 2 and 2, `on` ends as {2}.
      const bool fileVersionToo = std::ranges::find(out.onVersion, o.TargetIndex) != out.onVersion.end();
      if (!fileVersionToo && std::ranges::find(on, o.TargetIndex) == on.end()) on.push_back(o.TargetIndex);
    }
    if (on.empty()) continue;
    // A file over several regions reads each version once per region: one entry a version.
    auto same = std::ranges::find_if(out.others, [&](const auto& o) { return o.first == v.App.Key.Version; });
    if (same == out.others.end()) {
      out.others.emplace_back(v.App.Key.Version, std::move(on));
    } else {
      // Sorted again because a later region's targets may come earlier in the file: {0, 3}
      // followed by {1} becomes {0, 1, 3}.
      same->second.insert(same->second.end(), on.begin(), on.end());
      std::ranges::sort(same->second);
    }
  }
  // A file's own waves always show; the waves drawn from its regions only while its version and
  // another one share the fleet.
  const bool waves = document.Spec.Rollout && out.waves.Waves.size() > 1;
  if (!waves && (out.onVersion.empty() || out.others.empty())) return std::nullopt;
  // The plan as apply would make it, the other versions included: what is left to do per wave.
  apply::DeploymentPlan plan = *report.plan;
  // The report's plan is shared and const, so the lineage goes into a copy. Both report fields
  // used here must be set before this function is called.
  plan.Lineage = report.otherVersions;
  plan.RetiresOtherVersions = report.retiresOtherVersions;
  out.progress = apply::ProgressOf(**entry, plan, out.waves);
  // Done is also the index of the first unfinished wave, and equals Waves when none is left, which
  // would be past the end. With Done 1 of 3, wave 1 is examined; two of its targets in onVersion
  // make nextStarted 2 and clear the pause.
  if (out.progress.Done < out.progress.Waves) {
    for (std::size_t t : out.waves.Waves[out.progress.Done].Targets)
      out.nextStarted += std::ranges::count(out.onVersion, t);
    // A wave that has begun is under way: the rollout no longer stands at the pause before it.
    if (out.nextStarted > 0) out.progress.PausedAfter.reset();
  }
  return out;
}

}  // namespace

std::vector<const apply::OtherVersion*> StatusReport::LeftOver() const {
  // The pointers refer into otherVersions, so they must not outlive the report or a change to that
  // list.
  std::vector<const apply::OtherVersion*> out;
  if (!retiresOtherVersions) return out;
  for (const apply::OtherVersion& v : otherVersions.Versions) {
    // A version with no instance here and 3 elsewhere is skipped, as it serves only cloudlets
    // outside the file. With zero in both places just its app remains, and that is listed.
    if (!v.Instances.empty() || v.InstancesElsewhere == 0) out.push_back(&v);
  }
  return out;
}

std::vector<const AppStatus*> StatusReport::Apps() const {
  // The pointers refer to members of this report and go stale when it is moved or destroyed, or
  // when otherRegionApps grows.
  std::vector<const AppStatus*> out{&app};
  for (const AppStatus& a : otherRegionApps) out.push_back(&a);
  return out;
}

std::size_t StatusReport::FailedReads() const {
  const std::vector<const AppStatus*> apps = Apps();
  return static_cast<std::size_t>(std::count_if(
             apps.begin(), apps.end(), [](const AppStatus* a) { return a->readError.has_value(); })) +
         static_cast<std::size_t>(
             std::count_if(instances.begin(), instances.end(),
                           [](const InstanceStatus& i) { return i.readError.has_value(); }));
}

bool IsReady(const sdk::AppInstance& instance) {
  return apply::ClassifyState(instance.State) == apply::Health::Healthy;
}

std::size_t StatusReport::ReadyInstances() const {
  return static_cast<std::size_t>(
      std::count_if(instances.begin(), instances.end(), [](const InstanceStatus& i) { return i.ready; }));
}

bool StatusReport::AllReady() const {
  // A missing instance or a failed read leaves `ready` false, so either one makes the counts
  // differ. ReadStatus refuses a file without targets, so its reports never compare 0 with 0.
  return ReadyInstances() == instances.size();
}

bool StatusReport::InSync() const {
  const std::vector<const AppStatus*> apps = Apps();
  // Failed app and instance reads need no test of their own, because ReadStatus leaves inSync
  // false for them.
  return std::all_of(apps.begin(), apps.end(), [](const AppStatus* a) { return a->inSync; }) &&
         !otherVersionsError && LeftOver().empty() &&
         std::all_of(instances.begin(), instances.end(), [](const InstanceStatus& i) { return i.inSync; });
}

Result<StatusReport> ReadStatus(const Context& ctx, sdk::ApplyClient& client,
                                const config::UlvaneConfig& document, const StatusReadOptions& options) {
  if (document.Spec.InfraTemplate.empty()) return Fail("deployment document has no infrastructure targets");
  const std::string instanceName = apply::GetInstanceName(document);
  const sdk::AppKey appKey{document.Metadata.Organization, document.Metadata.Name,
                           document.Metadata.AppVersion};

  // One read of the app in each region the targets name: the platform keys apps by region.
  std::vector<AppRead> apps;
  for (const std::string& region : document.Spec.Regions())
    apps.push_back(AppRead{appKey, region, sdk::App{}});
  std::vector<InstanceRead> instances;
  instances.reserve(document.Spec.InfraTemplate.size());
  for (const config::InfraTemplate& target : document.Spec.InfraTemplate) {
    instances.push_back(
        InstanceRead{sdk::AppInstanceKey{document.Metadata.Organization, instanceName,
                                         sdk::CloudletKey{target.CloudletOrg, target.CloudletName}},
                     target.Region, sdk::AppInstance{}});
  }

  // Reads 0 to A - 1 are the app's, one per region, read i from A the instance of target i - A;
  // each writes only its own slot.
  const std::size_t appReads = apps.size();
  // The workers write through references into both vectors, so neither may change size until the
  // reads end. With 2 regions and 3 targets there are 5 reads: 0 and 1 are the apps, 2 to 4 fill
  // instances 0 to 2.
  ForEachAtMost(instances.size() + appReads, options.inFlight, [&](std::size_t i) {
    // The timeout is set when a worker takes up the read, so reads waiting for their turn lose
    // none of it.
    const Context read = ctx.WithTimeout(options.timeout);
    if (i < appReads) {
      AppRead& app = apps[i];
      app.answer = client.ShowApp(read, app.key, app.region);
    } else {
      InstanceRead& r = instances[i - appReads];
      r.answer = client.ShowAppInstance(read, r.key, sdk::AppKey{}, r.region);
    }
    read.Cancel();
  });

  apply::PlanOptions planning = apply::DefaultPlanOptions();
  planning.DryRun = true;
  planning.Timeout = options.timeout;
  auto planned = apply::NewPlanner(std::make_shared<ReadBack>(apps, instances), nullptr)
                     .PlanWithOptions(ctx, document, planning);
  if (planned.Err) return Fail(Wrap(*planned.Err, "failed to compare with the deployment file"));
  const apply::DeploymentPlan& plan = *planned.Value.Plan;
  // The instance loop below pairs actions, reads and targets by index alone, so a plan of another
  // length would pair them wrongly or run past the end.
  if (plan.InstanceActions.size() != instances.size())
    return Fail("failed to compare with the deployment file: the plan does not cover every target");

  StatusReport report;
  report.plan = planned.Value.Plan;
  const std::vector<const apply::AppAction*> actions = plan.AppActions();
  for (std::size_t r = 0; r < apps.size() && r < actions.size(); ++r) {
    AppRead& app = apps[r];
    // Action r is paired with region r, the first going to `app`. A later emplace_back may move
    // the entries, so `a` is used only within its own pass.
    AppStatus& a = r == 0 ? report.app : report.otherRegionApps.emplace_back();
    a.key = app.key;
    a.region = app.region;
    a.readError = failure(app.answer ? std::nullopt : std::optional<Error>(app.answer.error()));
    const apply::AppAction& appAction = *actions[r];
    // The entry keeps its defaults: no app, not in sync and no differences, as nothing is known to
    // compare.
    if (a.readError) continue;
    if (app.answer) a.app = std::move(*app.answer);
    a.inSync = appAction.Type == apply::ActionType::None;
    a.differences = appAction.Type == apply::ActionType::Create ? std::vector<std::string>{appAction.Reason}
                                                                : appAction.Changes;
    // Without both states there is nothing to compare, and the two optionals stay unset, which is
    // distinct from false.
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
    if (!s.readError) {
      // No readError may still mean not found: `instance` then stays empty and `ready` false,
      // while the planner's action says why it would be created.
      if (read.answer) {
        s.instance = std::move(*read.answer);
        s.ready = IsReady(*s.instance);
      }
      s.inSync = action.Type == apply::ActionType::None;
      s.differences =
          action.Type == apply::ActionType::Create ? std::vector<std::string>{action.Reason} : action.Changes;
    }
    report.instances.push_back(std::move(s));
  }
  report.retiresOtherVersions = apply::RetiresOtherVersions(document.Spec.GetDeploymentStrategy());
  if (options.lineage != nullptr) {
    auto lineage = apply::ReadLineage(*options.lineage, ctx, document, options.timeout, nullptr);
    if (lineage) {
      report.otherVersions = std::move(*lineage);
      report.rollout = rolloutOf(report, document);
    } else {
      // The rollout stays unset here, and this error alone keeps InSync from being true.
      report.otherVersionsError = lineage.error();
    }
  }
  return report;
}

}  // namespace ulvane::status
