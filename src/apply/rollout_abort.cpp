/*
 * Works out how to take a half-done rollout back, and checks afterwards that it was taken back.
 * Planning reads the apps and instances of every region first, then derives the plan from that
 * snapshot without further calls, so one plan never mixes two readings. The small lookups at the
 * top return pointers into the snapshot, which must outlive them. The check runs the same lookups
 * over a fresh snapshot, using the document and target positions stored in the plan, so the order
 * of the targets must not change in between.
 */
#include "apply/rollout_abort.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "apply/planner.hpp"

namespace ulvane::apply {
namespace {

// Leaves the version out on purpose: callers compare it themselves, either for one version or for
// every version but one.
bool ofApp(const config::UlvaneConfig& file, const sdk::AppKey& key) {
  return key.Organization == file.Metadata.Organization && key.Name == file.Metadata.Name;
}

// A region that was not read gives a shared empty holding rather than null, so callers can loop
// over the result without a check.
const RegionHolding& heldIn(const std::vector<RegionHolding>& held, const std::string& region) {
  static const RegionHolding kNothing;
  for (const RegionHolding& h : held) {
    if (h.Region == region) return h;
  }
  return kNothing;
}

// The instance of `version` of the file's app on `target`'s cloudlet, if the platform holds one
// in the target's region.
const sdk::AppInstance* instanceOf(const std::vector<RegionHolding>& held, const config::UlvaneConfig& file,
                                   const std::string& version, const config::InfraTemplate& target) {
  for (const sdk::AppInstance& i : heldIn(held, target.Region).Instances) {
    if (!ofApp(file, i.AppKey) || i.AppKey.Version != version) continue;
    const sdk::CloudletKey& c = i.Key.CloudletKey;
    if (c.Organization == target.CloudletOrg && c.Name == target.CloudletName) return &i;
  }
  return nullptr;
}

// Null means the region holds no app of that version, which callers treat as an ordinary answer
// and not as an error.
const sdk::App* appOf(const std::vector<RegionHolding>& held, const std::string& region,
                      const config::UlvaneConfig& file, const std::string& version) {
  for (const sdk::App& a : heldIn(held, region).Apps) {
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
  // The time of this conversion, not a time reported by the platform.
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
  // Held by reference, so the context must be declared before its guard: locals are destroyed in
  // reverse order, and the cancel then still finds it alive.
  const Context& ctx;
  ~Released() { ctx.Cancel(); }
};

// Gives one entry per region in the file's order, even when a region holds nothing. The first
// failed query ends the whole read: a region left out would look empty later on, and the plan
// would be built on that.
Result<std::vector<RegionHolding>> readVersions(const Context& ctx, sdk::LineageClient& client,
                                                const config::UlvaneConfig& file, Duration timeout,
                                                const ActivityObserverPtr& activities) {
  const std::string& org = file.Metadata.Organization;
  const std::string& name = file.Metadata.Name;
  const Activity query(activities, fmt::format("querying the versions of app {}", name));
  std::vector<RegionHolding> out;
  for (const std::string& region : file.Spec.Regions()) {
    RegionHolding h{.Region = region, .Apps = {}, .Instances = {}};
    {
      // The inner block ends this context before the instance query starts. Each query gets the
      // full timeout, so two regions may take up to four timeouts in all.
      const Context read = ctx.WithTimeout(timeout);
      const Released release{read};
      auto apps =
          client.ShowApps(read, sdk::AppKey{.Organization = org, .Name = name, .Version = ""}, region);
      if (!apps) return Fail(Wrapf(apps.error(), "failed to query the versions of the app: {}"));
      h.Apps = std::move(*apps);
    }
    const Context read = ctx.WithTimeout(timeout);
    const Released release{read};
    auto instances =
        client.ShowAppInstances(read, sdk::AppInstanceKey{.Organization = org, .Name = "", .CloudletKey = {}},
                                sdk::AppKey{.Organization = org, .Name = name, .Version = ""}, region);
    if (!instances) return Fail(Wrapf(instances.error(), "failed to query the versions of the app: {}"));
    h.Instances = std::move(*instances);
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace

// Sorts the targets by the versions they run, refuses when there is no single version to return
// to, then builds the turned-round document and the plan. The refusals come first because the
// later code relies on them: OnNew is not empty, and there is exactly one old version.
Result<AbortPlan> AbortPlanFrom(const config::UlvaneConfig& file, const std::vector<RegionHolding>& held) {
  const std::vector<config::InfraTemplate>& targets = file.Spec.InfraTemplate;
  if (targets.empty()) return Fail("deployment document has no infrastructure targets");
  const std::string& name = file.Metadata.Name;
  const std::string& newVersion = file.Metadata.AppVersion;
  const std::vector<std::string> regions = file.Spec.Regions();

  AbortPlan out;
  out.NewVersion = newVersion;
  // Version -> the targets it runs on, other than the file's version.
  std::map<std::string, std::vector<std::size_t>> others;
  // A target can land in both groups when both versions run there. Example: 2.0 is the new version
  // and runs on targets 0 and 1, while 1.0 runs on 1, 2 and 3. OnNew becomes {0, 1} and others
  // becomes {1.0: {1, 2, 3}}.
  for (std::size_t t = 0; t < targets.size(); ++t) {
    if (instanceOf(held, file, newVersion, targets[t]) != nullptr) out.OnNew.push_back(t);
    for (const sdk::AppInstance& i : heldIn(held, targets[t].Region).Instances) {
      if (!ofApp(file, i.AppKey) || i.AppKey.Version == newVersion) continue;
      const sdk::CloudletKey& c = i.Key.CloudletKey;
      if (c.Organization != targets[t].CloudletOrg || c.Name != targets[t].CloudletName) continue;
      std::vector<std::size_t>& on = others[i.AppKey.Version];
      // Several instances of one version on the same cloudlet count once; otherwise Staying would
      // be too high and the error text would repeat the cloudlet.
      if (std::ranges::find(on, t) == on.end()) on.push_back(t);
    }
  }
  // Tested before the other versions, so running an abort again after it has finished ends here.
  if (out.OnNew.empty()) {
    std::string message =
        fmt::format("nothing to abort: none of the {} cloudlet(s) of the file runs {} version {}",
                    targets.size(), name, newVersion);
    const bool appThere = std::ranges::any_of(
        regions, [&](const std::string& r) { return appOf(held, r, file, newVersion) != nullptr; });
    if (appThere) message += " (its app is there without instances on them)";
    return Fail(Error(message));
  }
  if (others.empty()) {
    return Fail(
        Errorf("nothing to go back to: no other version of {} runs on the file's cloudlets ({} of {} run "
               "version {}); "
               "to go back, apply the file with the earlier appVersion",
               name, out.OnNew.size(), targets.size(), newVersion));
  }
  // Counts only versions on the file's own cloudlets. The map is sorted by version text, so the
  // same state gives the same message.
  if (others.size() > 1) {
    std::vector<std::string> listed;
    for (const auto& [version, on] : others)
      listed.push_back(fmt::format("{} on {}", version, cloudletsOf(file, on)));
    return Fail(Errorf(
        "the file's cloudlets run more than one other version of {} ({}): rollout abort goes back to the one "
        "version the rest of the fleet runs; bring them to one version first",
        name, fmt::join(listed, "; ")));
  }
  out.OldVersion = others.begin()->first;
  // Targets that run both versions are left out, as the abort does change them. With OnNew {0, 1}
  // and the old version on {1, 2, 3}, Staying is 2.
  out.Staying = static_cast<std::size_t>(std::ranges::count_if(others.begin()->second, [&](std::size_t t) {
    return std::ranges::find(out.OnNew, t) == out.OnNew.end();
  }));
  // The old version starts again only where its app is: a region without it has nothing to go back to.
  for (std::size_t t : out.OnNew) {
    // Passing this loop also proves that the old app exists in at least one region, which the use
    // of someOld below depends on.
    const std::string& region = targets[t].Region;
    if (appOf(held, region, file, out.OldVersion) == nullptr)
      return Fail(
          Errorf("nothing to go back to in region {}: {} runs version {} on {} but the app of version {} is "
                 "not in that region",
                 region, targets[t].CloudletName, newVersion, out.OldVersion, out.OldVersion));
  }

  config::UlvaneConfig& doc = out.Document;
  doc = file;
  doc.Metadata.AppVersion = out.OldVersion;
  doc.Spec.Rollout.reset();
  // Starting the old version beside the new one is what the strategies that retire versions do.
  if (!RetiresOtherVersions(file.Spec.GetDeploymentStrategy())) doc.Spec.DeploymentStrategy = "blue-green";

  auto plan = std::make_shared<DeploymentPlan>();
  plan->ConfigName = name;
  plan->CreatedAt = WallTime::clock::now();
  // The old app in each region, as it is: nothing to do to it. A region where it is not (none of
  // its targets runs the new version) keeps the old app's description, for the plan's shape.
  const sdk::App* someOld = nullptr;
  for (const std::string& r : regions) {
    if (!someOld) someOld = appOf(held, r, file, out.OldVersion);
  }
  // The first region's action goes into AppAction and the rest into OtherRegionApps, in region
  // order.
  for (std::size_t k = 0; k < regions.size(); ++k) {
    AppAction action;
    action.Type = ActionType::None;
    action.Reason = "No action needed";
    const sdk::App* there = appOf(held, regions[k], file, out.OldVersion);
    AppState state = CurrentAppState(there ? *there : *someOld, regions[k]);
    // The state was borrowed from another region's app, so it must not claim to exist here;
    // Current stays unset for the same reason.
    if (!there) state.Exists = false;
    // Taken from the first region whose old app has a manifest that is not empty.
    if (there && out.Manifest.empty()) out.Manifest = there->DeploymentManifest;
    action.ManifestHash = state.ManifestHash;
    if (there) action.Current = state;
    // Moves the state away, so the hash and Current have to be copied from it before this.
    action.Desired = std::move(state);
    if (k == 0) {
      plan->AppAction = std::move(action);
    } else {
      plan->OtherRegionApps.push_back(std::move(action));
    }
  }
  // Computed from doc after its appVersion was set to the old version, so a name that includes the
  // version gets the right one.
  const std::string instanceName = GetInstanceName(doc);
  // Every target gets an action, even when there is nothing to do, so that positions in
  // InstanceActions match those in InfraTemplate and OnNew is valid for both.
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
    // Three outcomes. Only the new version here: Create. Both versions here, as after an
    // interrupted abort: no action, but Current is filled in, so the old instance is not created
    // twice. New version absent: no action and no Current.
    const bool onNew = instanceOf(held, file, newVersion, target) != nullptr;
    // Only the cloudlets of the new version are the abort's: the old version elsewhere is left
    // as it is (and not waited for).
    if (onNew) {
      if (const sdk::AppInstance* o = instanceOf(held, file, out.OldVersion, target)) {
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
  // The new version is the "other" one the strategy retires, region by region; any version
  // beyond these two is none of the abort's business.
  plan->Lineage.Read = true;
  for (const std::string& r : regions) {
    const RegionHolding& h = heldIn(held, r);
    // Built against doc, where the old version is the file's own, so the new version is listed
    // among the others. Passing file instead would turn the roles round.
    VersionLineage here = BuildLineage(doc, r, h.Apps, h.Instances);
    for (OtherVersion& v : here.Versions) {
      if (v.App.Key.Version == newVersion) plan->Lineage.Versions.push_back(std::move(v));
    }
  }
  plan->RetiresOtherVersions = true;
  const auto creates = std::ranges::count_if(
      plan->InstanceActions, [](const InstanceAction& a) { return a.Type == ActionType::Create; });
  // Has to follow the filling of the lineage, since the retirements are counted from the plan
  // itself. The summary is made after it for the same reason.
  plan->TotalActions = static_cast<int>(creates) + plan->RetirementCount();
  plan->Summary = plan->GenerateSummary();
  if (auto valid = plan->Validate(); !valid) return Fail(Wrap(valid.error(), "invalid abort plan"));
  // Plan points to a const object from here on, so every change to it must be made above.
  out.Plan = std::move(plan);
  return out;
}

Result<AbortPlan> PlanAbort(const Context& ctx, sdk::LineageClient& client, const config::UlvaneConfig& file,
                            Duration timeout, const ActivityObserverPtr& activities) {
  auto held = readVersions(ctx, client, file, timeout, activities);
  if (!held) return Fail(held.error());
  return AbortPlanFrom(file, *held);
}

// Expects a reading taken after the abort ran; the planning snapshot would report the very state
// the abort set out to change.
std::vector<std::string> AbortDifferences(const AbortPlan& abort, const std::vector<RegionHolding>& held) {
  const config::UlvaneConfig& doc = abort.Document;
  const std::vector<config::InfraTemplate>& targets = doc.Spec.InfraTemplate;
  const std::string& name = doc.Metadata.Name;
  std::vector<std::string> out;
  // Looks at all targets, not only OnNew, so an instance of the new version that appeared after
  // planning is reported too.
  for (const config::InfraTemplate& t : targets) {
    if (instanceOf(held, doc, abort.NewVersion, t) != nullptr)
      out.push_back(fmt::format("{} version {} still runs on {}:{}", name, abort.NewVersion, t.CloudletOrg,
                                t.CloudletName));
  }
  // Limited to the changed targets: one that ran neither version got no action, so a missing old
  // instance there is no difference.
  for (std::size_t i : abort.OnNew) {
    const config::InfraTemplate& t = targets[i];
    if (instanceOf(held, doc, abort.OldVersion, t) == nullptr)
      out.push_back(fmt::format("{} version {} is missing on {}:{}", name, abort.OldVersion, t.CloudletOrg,
                                t.CloudletName));
  }
  const std::vector<std::string> regions = doc.Spec.Regions();
  for (const std::string& region : regions) {
    // Kept on purpose where instances of it remain on cloudlets the file does not name.
    const bool keptElsewhere =
        abort.Plan && std::ranges::any_of(abort.Plan->Lineage.Versions, [&](const OtherVersion& v) {
          return v.Region == region && v.InstancesElsewhere > 0;
        });
    if (keptElsewhere || appOf(held, region, doc, abort.NewVersion) == nullptr) continue;
    out.push_back(
        regions.size() > 1
            ? fmt::format("app {} version {} is still there in region {}", name, abort.NewVersion, region)
            : fmt::format("app {} version {} is still there", name, abort.NewVersion));
  }
  return out;
}

Result<std::vector<std::string>> ReadAbortDifferences(const Context& ctx, sdk::LineageClient& client,
                                                      const AbortPlan& abort, Duration timeout) {
  // The document carries the old appVersion here, but the read uses only its organization, name
  // and regions, so it still finds both versions.
  auto held = readVersions(ctx, client, abort.Document, timeout, nullptr);
  if (!held) return Fail(held.error());
  return AbortDifferences(abort, *held);
}

}  // namespace ulvane::apply
