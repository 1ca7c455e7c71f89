/*
 * Answers questions about a finished plan (whether it changes anything, whether it is well formed,
 * which cloudlets it touches) and renders its console summary, beside the enum texts and the two
 * engine profiles. AppActions and RegionOf let the same loops serve plans over one region and over
 * several. RetirementCount feeds IsEmpty, and GenerateSummary asks IsEmpty before it writes any
 * detail.
 */
#include "apply/types.hpp"

#include <algorithm>

#include "base/format.hpp"

namespace ulvane::apply {

std::string_view String(ActionType t) {
  switch (t) {
    case ActionType::Create:
      return "CREATE";
    case ActionType::Update:
      return "UPDATE";
    case ActionType::Delete:
      return "DELETE";
    // Leaves the switch for the shared return, which also catches a value outside the enum.
    // Without a default label, compilers can warn when a new enumerator is not handled.
    case ActionType::None:
      break;
  }
  return "NONE";
}

std::string_view String(AppType t) {
  return t == AppType::K8s ? "k8s" : "docker";
}

EngineProfile EngineProfile::V1() {
  return EngineProfile{};
}

EngineProfile EngineProfile::V2() {
  // Starts from the struct's defaults, which are exactly V1. A changed default therefore reaches
  // both profiles, unless it is one of the fields set below.
  EngineProfile p;
  p.BackupBeforeDelete = true;
  p.PauseAfterInstanceDeletion = std::chrono::seconds(5);
  p.RetryBeingTerminated = true;
  p.RestoreOnRollback = true;
  return p;
}

// Counts whether or not the strategy retires versions, unlike RetirementCount; instances on other
// cloudlets are left out.
std::size_t VersionLineage::InstanceCount() const {
  std::size_t n = 0;
  for (const OtherVersion& v : Versions) n += v.Instances.size();
  return n;
}

int DeploymentPlan::RetirementCount() const {
  // The lineage may list versions that the strategy leaves running; those are not part of the
  // plan's changes.
  if (!RetiresOtherVersions) return 0;
  int n = 0;
  for (const OtherVersion& v : Lineage.Versions) {
    n += static_cast<int>(v.Instances.size());
    // The app goes only when nothing of it is left elsewhere: two instances here and none
    // elsewhere count 3, but with one elsewhere they count 2.
    if (v.InstancesElsewhere == 0) ++n;
  }
  return n;
}

std::vector<const AppAction*> DeploymentPlan::AppActions() const {
  // The pointers lead into this plan's own members, so they last only as long as the plan does and
  // its OtherRegionApps is not resized.
  std::vector<const apply::AppAction*> out{&AppAction};
  for (const apply::AppAction& a : OtherRegionApps) out.push_back(&a);
  return out;
}

const AppAction& DeploymentPlan::AppActionIn(std::string_view region) const {
  for (const apply::AppAction& a : OtherRegionApps) {
    // An action without any state has the region "", so without the first test a lookup of ""
    // could return it instead of AppAction.
    if (!region.empty() && RegionOf(a) == region) return a;
  }
  return AppAction;
}

std::string DeploymentPlan::RegionOf(const apply::AppAction& action) {
  // The desired state goes first; the current one is the fallback for an action that has nothing
  // desired.
  if (action.Desired) return action.Desired->Region;
  if (action.Current) return action.Current->Region;
  return "";
}

bool DeploymentPlan::IsEmpty() const {
  for (const apply::AppAction* a : AppActions()) {
    if (a->Type != ActionType::None) return false;
  }
  // Old versions still to retire count as work, even when the app and each instance already match
  // the file.
  if (RetirementCount() > 0) return false;
  return std::all_of(InstanceActions.begin(), InstanceActions.end(),
                     [](const InstanceAction& a) { return a.Type == ActionType::None; });
}

std::vector<std::string> DeploymentPlan::GetTargetCloudlets() const {
  std::vector<std::string> cloudlets;
  for (const InstanceAction& a : InstanceActions) {
    if (a.Type == ActionType::None) continue;
    std::string key = fmt::format("{}:{}", a.Target.CloudletOrg, a.Target.CloudletName);
    // A linear search keeps the order in which cloudlets first appear in the plan, which a sorted
    // set would lose.
    if (std::find(cloudlets.begin(), cloudlets.end(), key) == cloudlets.end())
      cloudlets.push_back(std::move(key));
  }
  return cloudlets;
}

Result<void> DeploymentPlan::Validate() const {
  if (ConfigName.empty()) return Fail("deployment plan must have a config name");
  for (const apply::AppAction* a : AppActions()) {
    // Deletions need a desired state as well; only None is exempt.
    if (a->Type != ActionType::None && !a->Desired)
      return Fail(Errorf("app action of type {} must have desired state", a->Type));
  }
  for (size_t i = 0; i < InstanceActions.size(); ++i) {
    const InstanceAction& a = InstanceActions[i];
    if (a.Type == ActionType::None) continue;
    // Checked before the name, so an action lacking both is reported for its state. The index in
    // the message counts from 0.
    if (!a.Desired) return Fail(Errorf("instance action {} of type {} must have desired state", i, a.Type));
    if (a.InstanceName.empty()) return Fail(Errorf("instance action {} must have an instance name", i));
  }
  return Ok();
}

namespace {

// The summary's lines of the app action `app`, of the instance actions and of the other versions
// in `region` ("" for every one: a plan over one region).
std::string summaryLines(const DeploymentPlan& plan, const AppAction& app, const std::string& region) {
  // An empty region accepts everything, so a plan over one region is summed up without comparing
  // region names.
  const auto here = [&](const std::string& r) { return region.empty() || r == region; };
  std::string s;
  if (app.Type != ActionType::None) {
    // The planner always sets a desired state; an app name cannot be shown without one.
    s += fmt::format("- {} application '{}'\n", app.Type, app.Desired ? app.Desired->Name : "");
    for (const std::string& change : app.Changes) s += fmt::format("  - {}\n", change);
  }
  int creates = 0;
  std::vector<std::string> cloudlets;
  std::vector<const InstanceAction*> updates;
  for (const InstanceAction& a : plan.InstanceActions) {
    if (!here(a.Target.Region)) continue;
    if (a.Type == ActionType::Create) ++creates;
    if (a.Type == ActionType::Update) updates.push_back(&a);
    if (a.Type == ActionType::None) continue;
    std::string key = fmt::format("{}:{}", a.Target.CloudletOrg, a.Target.CloudletName);
    if (std::ranges::find(cloudlets, key) == cloudlets.end()) cloudlets.push_back(std::move(key));
  }
  if (creates > 0)
    s += fmt::format("- CREATE {} instance(s) across {} cloudlet(s)\n", creates, cloudlets.size());
  if (!updates.empty()) {
    s += fmt::format("- UPDATE {} instance(s)\n", updates.size());
    for (const InstanceAction* a : updates) {
      // An update without listed changes is still in the count above, but gets no heading of its
      // own.
      if (a->Changes.empty()) continue;
      s += fmt::format("  - Instance '{}':\n", a->InstanceName);
      for (const std::string& change : a->Changes) s += fmt::format("    - {}\n", change);
    }
  }
  if (plan.RetiresOtherVersions) {
    for (const OtherVersion& v : plan.Lineage.Versions) {
      if (!here(v.Region)) continue;
      if (v.Instances.empty() && v.InstancesElsewhere > 0) continue;  // nothing of it to retire here
      // Follows the same rule as RetirementCount. A version with no instances anywhere reads "0
      // instance(s) and the app".
      const std::string what = v.InstancesElsewhere == 0 ? " and the app" : "";
      s +=
          fmt::format("- RETIRE version {}: {} instance(s){}\n", v.App.Key.Version, v.Instances.size(), what);
    }
  }
  return s;
}

}  // namespace

std::string DeploymentPlan::GenerateSummary() const {
  if (IsEmpty()) return "No changes required - configuration matches current state";
  std::string s = fmt::format("Deployment plan for '{}':\n", ConfigName);
  if (!MultiRegion()) {
    s += summaryLines(*this, AppAction, "");
  } else {
    // The platform keys apps by region: each region's lines under its name.
    for (const apply::AppAction* app : AppActions()) {
      const std::string region = RegionOf(*app);
      const std::string lines = summaryLines(*this, *app, region);
      // A region with nothing to do gets no heading.
      if (lines.empty()) continue;
      s += fmt::format("Region {}:\n", region);
      s += lines;
    }
  }
  // Prints the duration stored in the plan; nothing is estimated here. The lines before it end in
  // a line break, this one does not.
  s += fmt::format("Estimated duration: {}", EstimatedDuration);
  return s;
}

}  // namespace ulvane::apply
