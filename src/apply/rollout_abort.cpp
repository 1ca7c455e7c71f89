#include "apply/rollout_abort.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "apply/planner.hpp"

namespace ulvane::apply {
namespace {

bool ofApp(const config::UlvaneConfig& file, const sdk::AppKey& key) {
  return key.Organization == file.Metadata.Organization && key.Name == file.Metadata.Name;
}

// The instance of `version` of the file's app on `target`'s cloudlet, if the platform holds one.
const sdk::AppInstance* instanceOf(const std::vector<sdk::AppInstance>& instances,
                                   const config::UlvaneConfig& file, const std::string& version,
                                   const config::InfraTemplate& target) {
  for (const sdk::AppInstance& i : instances) {
    if (!ofApp(file, i.AppKey) || i.AppKey.Version != version) continue;
    const sdk::CloudletKey& c = i.Key.CloudletKey;
    if (c.Organization == target.CloudletOrg && c.Name == target.CloudletName) return &i;
  }
  return nullptr;
}

const sdk::App* appOf(const std::vector<sdk::App>& apps, const config::UlvaneConfig& file,
                      const std::string& version) {
  for (const sdk::App& a : apps) {
    if (ofApp(file, a.Key) && a.Key.Version == version) return &a;
  }
  return nullptr;
}

InstanceState stateOf(const sdk::AppInstance& inst, const std::string& region) {
  InstanceState s;
  s.Name = inst.Key.Name;
  s.Organization = inst.Key.Organization;
  s.AppName = inst.AppKey.Name;
  s.AppVersion = inst.AppKey.Version;
  s.Region = region;
  s.CloudletOrg = inst.Key.CloudletKey.Organization;
  s.CloudletName = inst.Key.CloudletKey.Name;
  s.FlavorName = inst.Flavor.Name;
  s.State = inst.State;
  s.PowerState = inst.PowerState;
  s.Exists = true;
  s.LastUpdated = WallTime::clock::now();
  return s;
}

std::string cloudletsOf(const config::UlvaneConfig& file, const std::vector<std::size_t>& targets) {
  std::vector<std::string> names;
  for (std::size_t t : targets) names.push_back(file.Spec.InfraTemplate[t].CloudletName);
  return fmt::format("{}", fmt::join(names, ", "));
}

// Ends a derived query context on every path out of the read.
struct Released {
  const Context& ctx;
  ~Released() { ctx.Cancel(); }
};

struct Reads {
  std::vector<sdk::App> apps;
  std::vector<sdk::AppInstance> instances;
};

Result<Reads> readVersions(const Context& ctx, sdk::LineageClient& client, const config::UlvaneConfig& file,
                           Duration timeout, const ActivityObserverPtr& activities) {
  const std::string region = file.Spec.AppRegion();
  const std::string& org = file.Metadata.Organization;
  const std::string& name = file.Metadata.Name;
  const Activity query(activities, fmt::format("querying the versions of app {}", name));
  Reads out;
  {
    const Context read = ctx.WithTimeout(timeout);
    const Released release{read};
    auto apps = client.ShowApps(read, sdk::AppKey{.Organization = org, .Name = name, .Version = ""}, region);
    if (!apps) return Fail(Wrapf(apps.error(), "failed to query the versions of the app: {}"));
    out.apps = std::move(*apps);
  }
  const Context read = ctx.WithTimeout(timeout);
  const Released release{read};
  auto instances =
      client.ShowAppInstances(read, sdk::AppInstanceKey{.Organization = org, .Name = "", .CloudletKey = {}},
                              sdk::AppKey{.Organization = org, .Name = name, .Version = ""}, region);
  if (!instances) return Fail(Wrapf(instances.error(), "failed to query the versions of the app: {}"));
  out.instances = std::move(*instances);
  return out;
}

}  // namespace

Result<AbortPlan> AbortPlanFrom(const config::UlvaneConfig& file, const std::vector<sdk::App>& apps,
                                const std::vector<sdk::AppInstance>& instances) {
  const std::vector<config::InfraTemplate>& targets = file.Spec.InfraTemplate;
  if (targets.empty()) return Fail("deployment document has no infrastructure targets");
  const std::string& name = file.Metadata.Name;
  const std::string& newVersion = file.Metadata.AppVersion;
  const std::string region = file.Spec.AppRegion();

  AbortPlan out;
  out.NewVersion = newVersion;
  // Version -> the targets it runs on, other than the file's version.
  std::map<std::string, std::vector<std::size_t>> others;
  for (std::size_t t = 0; t < targets.size(); ++t) {
    if (instanceOf(instances, file, newVersion, targets[t]) != nullptr) out.OnNew.push_back(t);
    for (const sdk::AppInstance& i : instances) {
      if (!ofApp(file, i.AppKey) || i.AppKey.Version == newVersion) continue;
      const sdk::CloudletKey& c = i.Key.CloudletKey;
      if (c.Organization != targets[t].CloudletOrg || c.Name != targets[t].CloudletName) continue;
      std::vector<std::size_t>& on = others[i.AppKey.Version];
      if (std::ranges::find(on, t) == on.end()) on.push_back(t);
    }
  }
  if (out.OnNew.empty()) {
    std::string message =
        fmt::format("nothing to abort: none of the {} cloudlet(s) of the file runs {} version {}",
                    targets.size(), name, newVersion);
    if (appOf(apps, file, newVersion) != nullptr)
      message += fmt::format(" (its app is there without instances on them)");
    return Fail(Error(message));
  }
  if (others.empty()) {
    return Fail(
        Errorf("nothing to go back to: no other version of {} runs on the file's cloudlets ({} of {} run "
               "version {}); "
               "to go back, apply the file with the earlier appVersion",
               name, out.OnNew.size(), targets.size(), newVersion));
  }
  if (others.size() > 1) {
    std::vector<std::string> held;
    for (const auto& [version, on] : others)
      held.push_back(fmt::format("{} on {}", version, cloudletsOf(file, on)));
    return Fail(Errorf(
        "the file's cloudlets run more than one other version of {} ({}): rollout abort goes back to the one "
        "version the rest of the fleet runs; bring them to one version first",
        name, fmt::join(held, "; ")));
  }
  out.OldVersion = others.begin()->first;
  out.Staying = static_cast<std::size_t>(std::ranges::count_if(others.begin()->second, [&](std::size_t t) {
    return std::ranges::find(out.OnNew, t) == out.OnNew.end();
  }));
  const sdk::App* oldApp = appOf(apps, file, out.OldVersion);
  if (oldApp == nullptr) {
    return Fail(
        Errorf("nothing to go back to: version {} of {} runs on {} but its app is not on the platform",
               out.OldVersion, name, cloudletsOf(file, others.begin()->second)));
  }
  out.Manifest = oldApp->DeploymentManifest;

  config::UlvaneConfig& doc = out.Document;
  doc = file;
  doc.Metadata.AppVersion = out.OldVersion;
  doc.Spec.Rollout.reset();
  // Starting the old version beside the new one is what the strategies that retire versions do.
  if (!RetiresOtherVersions(file.Spec.GetDeploymentStrategy())) doc.Spec.DeploymentStrategy = "blue-green";

  auto plan = std::make_shared<DeploymentPlan>();
  plan->ConfigName = name;
  plan->CreatedAt = WallTime::clock::now();
  AppState old = CurrentAppState(*oldApp, region);
  plan->AppAction.Type = ActionType::None;
  plan->AppAction.Reason = "No action needed";
  plan->AppAction.ManifestHash = old.ManifestHash;
  plan->AppAction.Current = old;
  plan->AppAction.Desired = std::move(old);
  const std::string instanceName = GetInstanceName(doc);
  for (const config::InfraTemplate& target : targets) {
    InstanceAction a;
    a.Target = target;
    a.InstanceName = instanceName;
    a.Type = ActionType::None;
    a.Reason = "No action needed";
    InstanceState desired;
    desired.Name = instanceName;
    desired.AppVersion = out.OldVersion;
    desired.Organization = file.Metadata.Organization;
    desired.Region = target.Region;
    desired.CloudletOrg = target.CloudletOrg;
    desired.CloudletName = target.CloudletName;
    desired.FlavorName = target.FlavorName;
    const bool onNew = instanceOf(instances, file, newVersion, target) != nullptr;
    // Only the cloudlets of the new version are the abort's: the old version elsewhere is left
    // as it is (and not waited for).
    if (onNew) {
      if (const sdk::AppInstance* o = instanceOf(instances, file, out.OldVersion, target)) {
        a.Current = stateOf(*o, target.Region);
      } else {
        a.Type = ActionType::Create;
        a.Reason = fmt::format("Back to version {}", out.OldVersion);
        a.Changes = {fmt::format("Create instance of version {}", out.OldVersion)};
      }
    }
    a.Desired = std::move(desired);
    plan->InstanceActions.push_back(std::move(a));
  }
  // The new version is the "other" one the strategy retires; any version beyond these two is
  // none of the abort's business.
  plan->Lineage = BuildLineage(doc, region, apps, instances);
  std::erase_if(plan->Lineage.Versions,
                [&](const OtherVersion& v) { return v.App.Key.Version != newVersion; });
  plan->RetiresOtherVersions = true;
  const auto creates = std::ranges::count_if(
      plan->InstanceActions, [](const InstanceAction& a) { return a.Type == ActionType::Create; });
  plan->TotalActions = static_cast<int>(creates) + plan->RetirementCount();
  plan->Summary = plan->GenerateSummary();
  if (auto valid = plan->Validate(); !valid) return Fail(Wrap(valid.error(), "invalid abort plan"));
  out.Plan = std::move(plan);
  return out;
}

Result<AbortPlan> PlanAbort(const Context& ctx, sdk::LineageClient& client, const config::UlvaneConfig& file,
                            Duration timeout, const ActivityObserverPtr& activities) {
  auto read = readVersions(ctx, client, file, timeout, activities);
  if (!read) return Fail(read.error());
  return AbortPlanFrom(file, read->apps, read->instances);
}

std::vector<std::string> AbortDifferences(const AbortPlan& abort, const std::vector<sdk::App>& apps,
                                          const std::vector<sdk::AppInstance>& instances) {
  const config::UlvaneConfig& doc = abort.Document;
  const std::vector<config::InfraTemplate>& targets = doc.Spec.InfraTemplate;
  const std::string& name = doc.Metadata.Name;
  std::vector<std::string> out;
  for (const config::InfraTemplate& t : targets) {
    if (instanceOf(instances, doc, abort.NewVersion, t) != nullptr)
      out.push_back(fmt::format("{} version {} still runs on {}:{}", name, abort.NewVersion, t.CloudletOrg,
                                t.CloudletName));
  }
  for (std::size_t i : abort.OnNew) {
    const config::InfraTemplate& t = targets[i];
    if (instanceOf(instances, doc, abort.OldVersion, t) == nullptr)
      out.push_back(fmt::format("{} version {} is missing on {}:{}", name, abort.OldVersion, t.CloudletOrg,
                                t.CloudletName));
  }
  const bool keptElsewhere =
      abort.Plan && std::ranges::any_of(abort.Plan->Lineage.Versions,
                                        [](const OtherVersion& v) { return v.InstancesElsewhere > 0; });
  if (!keptElsewhere && appOf(apps, doc, abort.NewVersion) != nullptr)
    out.push_back(fmt::format("app {} version {} is still there", name, abort.NewVersion));
  return out;
}

Result<std::vector<std::string>> ReadAbortDifferences(const Context& ctx, sdk::LineageClient& client,
                                                      const AbortPlan& abort, Duration timeout) {
  auto read = readVersions(ctx, client, abort.Document, timeout, nullptr);
  if (!read) return Fail(read.error());
  return AbortDifferences(abort, read->apps, read->instances);
}

}  // namespace ulvane::apply
