/*
 * Turns the engine's plans and results into the plain structs of one JSON document, which
 * WriteRunDocument then encodes and prints. ApplyPlanDocument describes an apply before it runs
 * and ApplyRunResult what came of it; DeletionPlanDocument and DeletionRunResult do the same for a
 * delete. Steps, results and waves mostly refer to resources by position in the plan's instance
 * actions or its other versions, so a result has to be converted with the plan it was produced
 * from, its order unchanged. The functions keep no state between calls.
 */
#include "cli/render/plan_json.hpp"

#include <algorithm>

#include "apply/waves.hpp"
#include "sdk/codec/json.hpp"

namespace ulvane::cli {
namespace {

// NONE actions are listed but add to no total: one CREATE and two NONE give three entries and a
// create total of 1. The overall count is not summed here, since callers copy the plan's own.
void count(PlanTotals& totals, apply::ActionType type) {
  switch (type) {
    case apply::ActionType::Create:
      ++totals.create;
      break;
    case apply::ActionType::Update:
      ++totals.update;
      break;
    case apply::ActionType::Delete:
      ++totals.remove;
      break;
    case apply::ActionType::None:
      break;
  }
}

// An absent error stays absent, so the document can tell "no error" from an error whose text is
// empty.
std::optional<std::string> message(const std::optional<Error>& err) {
  if (!err) return std::nullopt;
  return err->Message();
}

}  // namespace

// Keeps fractions: 1500 milliseconds become 1.5.
double Seconds(Duration d) {
  return std::chrono::duration<double>(d).count();
}

namespace {

// Each step is matched against four cases in turn: a pause, another version's resource, an
// instance of the plan, and otherwise the app action of the step's region. The order matters,
// because the last case takes whatever the earlier tests did not claim.
std::vector<ExecutionStepDoc> executionSteps(const apply::DeploymentPlan& plan,
                                             const std::vector<apply::ExecutionStep>& steps) {
  std::vector<ExecutionStepDoc> out;
  out.reserve(steps.size());
  for (const apply::ExecutionStep& step : steps) {
    ExecutionStepDoc doc;
    doc.phase = step.Phase;
    // Without a wave the field keeps its 0, which the field table's Omit() drops from the output.
    if (step.Wave > 0) doc.wave = step.Wave;
    if (step.IsPause()) {
      doc.type = "PAUSE";
      doc.pauseSeconds = Seconds(step.Pause);
    } else if (step.OldVersion && *step.OldVersion < plan.Lineage.Versions.size()) {
      // A retirement of another version: what the plan's actions do not list.
      const apply::OtherVersion& v = plan.Lineage.Versions[*step.OldVersion];
      doc.type = apply::String(step.Type);
      doc.version = v.App.Key.Version;
      doc.region = v.Region;
      // OldInstance counts within that version's own instances, not within plan.InstanceActions.
      // Without it the step concerns the version's app itself.
      if (step.OldInstance && *step.OldInstance < v.Instances.size()) {
        const sdk::AppInstance& inst = v.Instances[*step.OldInstance].Instance;
        doc.resource = "instance";
        doc.target = inst.Key.Name;
        doc.cloudlet = CloudletRef{inst.Key.CloudletKey.Organization, inst.Key.CloudletKey.Name};
      } else {
        doc.resource = "app";
        doc.target = v.App.Key.Name;
      }
      // No action of the plan stands behind this step, so there is no planned type to copy and a
      // fixed word takes its place.
      doc.planned = "RETIRE";
    } else if (step.InstanceIndex) {
      // at() throws on a position outside the plan, so a step is never described with another
      // instance's data.
      const apply::InstanceAction& a = plan.InstanceActions.at(*step.InstanceIndex);
      // A waiting step gets its own word instead of its action type. The planned type below still
      // comes from the plan, so a DELETE step for an instance the plan updates reads type
      // "DELETE", planned "UPDATE".
      doc.type = step.Wait ? "WAIT" : apply::String(step.Type);
      doc.resource = "instance";
      doc.target = a.InstanceName;
      doc.cloudlet = CloudletRef{a.Target.CloudletOrg, a.Target.CloudletName};
      doc.region = a.Target.Region;
      doc.planned = apply::String(a.Type);
    } else {
      const apply::AppAction& app = plan.AppActionIn(step.Region);
      doc.type = apply::String(step.Type);
      doc.resource = "app";
      // Without a desired state, target and region stay unset rather than becoming empty strings.
      if (app.Desired) {
        doc.target = app.Desired->Name;
        doc.region = app.Desired->Region;
      }
      doc.planned = apply::String(app.Type);
    }
    out.push_back(std::move(doc));
  }
  return out;
}

}  // namespace

// Serves ApplyPlanDocument, and callers that hold only a rollout. `done` is a count from the
// front: with three waves and done = 1, wave 1 is marked done and waves 2 and 3 are not.
std::vector<WaveDoc> WaveDocs(const apply::DeploymentPlan& plan, const config::RolloutPlan& rollout,
                              std::size_t done) {
  std::vector<WaveDoc> out;
  for (std::size_t k = 0; k < rollout.Waves.size(); ++k) {
    const config::WavePlan& w = rollout.Waves[k];
    WaveDoc doc;
    doc.wave = static_cast<std::int64_t>(k + 1);
    doc.regions = w.Regions;
    for (std::size_t i : w.Targets) {
      // Targets are positions in the plan's instance actions; one beyond the end is left out of
      // the cloudlets instead of being read.
      if (i >= plan.InstanceActions.size()) continue;
      const config::InfraTemplate& t = plan.InstanceActions[i].Target;
      doc.cloudlets.push_back(CloudletRef{t.CloudletOrg, t.CloudletName});
    }
    doc.bakeSeconds = Seconds(w.Bake);
    // A pause stands between two waves, so whatever the last wave has configured is not reported:
    // nothing follows it.
    if (k + 1 < rollout.Waves.size() && w.Pause == config::PauseKind::Manual) doc.pause = "manual";
    if (k + 1 < rollout.Waves.size() && w.Pause == config::PauseKind::Timed) {
      doc.pause = "timed";
      doc.pauseSeconds = Seconds(w.PauseFor);
    }
    doc.done = k < done;
    out.push_back(std::move(doc));
  }
  return out;
}

// Lists the app actions first and then the instances, adding each to the totals as it goes. This
// is the order of the plan, not of the run; the run's order is in `execution`.
PlanDocument ApplyPlanDocument(const apply::DeploymentPlan& plan, const apply::ExecutionPreview& preview) {
  PlanDocument doc;
  doc.configName = plan.ConfigName;
  doc.summary = plan.Summary;
  doc.estimatedSeconds = Seconds(plan.EstimatedDuration);
  doc.totals.actions = plan.TotalActions;

  // One app action per region, the first region's first, and after them the instances.
  for (const apply::AppAction* action : plan.AppActions()) {
    const apply::AppAction& app = *action;
    PlannedAction appEntry;
    appEntry.type = apply::String(app.Type);
    appEntry.resource = "app";
    // The desired state names the app where there is one; an action without it, such as a removal,
    // falls back to the current state. With neither, target and region stay empty.
    if (const auto& state = app.Desired ? app.Desired : app.Current) {
      appEntry.target = state->Name;
      appEntry.region = state->Region;
    }
    appEntry.changes = app.Changes;
    appEntry.reason = app.Reason;
    doc.actions.push_back(std::move(appEntry));
    count(doc.totals, app.Type);
  }

  for (const apply::InstanceAction& a : plan.InstanceActions) {
    PlannedAction entry;
    entry.type = apply::String(a.Type);
    entry.resource = "instance";
    entry.target = a.InstanceName;
    entry.cloudlet = CloudletRef{a.Target.CloudletOrg, a.Target.CloudletName};
    entry.region = a.Target.Region;
    entry.changes = a.Changes;
    entry.reason = a.Reason;
    doc.actions.push_back(std::move(entry));
    count(doc.totals, a.Type);
  }
  // A refusal leaves `execution` unset, while an empty list of steps still sets it to an empty
  // list, so a reader can tell "cannot run" from "nothing to run".
  if (!preview.Refusal) doc.execution = executionSteps(plan, preview.Steps);
  if (preview.Rollout) doc.waves = WaveDocs(plan, *preview.Rollout, preview.WavesDone);
  return doc;
}

// Completed and failed actions go through the same conversion, so both lists have the same form.
// `preview` may be null, and then no waves are reported.
RunResult ApplyRunResult(const apply::ExecutionResult& result, const apply::DeploymentPlan& plan,
                         const apply::ExecutionPreview* preview) {
  auto outcomes = [&plan](const std::vector<apply::ActionResult>& actions) {
    std::vector<ActionOutcome> out;
    out.reserve(actions.size());
    for (const apply::ActionResult& a : actions) {
      ActionOutcome o;
      o.type = apply::String(a.Type);
      o.target = a.Target;
      // Every instance of a plan has the same name: only the plan position tells the cloudlet.
      if (a.InstanceIndex) {
        o.resource = "instance";
        // A position outside the plan still gives an outcome, only without cloudlet and region.
        if (*a.InstanceIndex < plan.InstanceActions.size()) {
          const config::InfraTemplate& t = plan.InstanceActions[*a.InstanceIndex].Target;
          o.cloudlet = CloudletRef{t.CloudletOrg, t.CloudletName};
          o.region = t.Region;
        }
      } else {
        o.resource = "app";
        // The region is settled in steps whose order counts: first the plan action's, then an old
        // version's own region over it, and last it is cleared when the plan has a single region,
        // whichever of the two set it.
        o.region = apply::DeploymentPlan::RegionOf(plan.AppActionIn(a.Region));
      }
      // An old version's resource: its own region.
      if (a.OldVersion && *a.OldVersion < plan.Lineage.Versions.size())
        o.region = plan.Lineage.Versions[*a.OldVersion].Region;
      // One region: the plan's actions name it, and the document stays as it was.
      if (!plan.MultiRegion()) o.region.clear();
      o.success = a.Success;
      o.durationSeconds = Seconds(a.Duration);
      o.error = message(a.Error);
      o.wave = a.Wave;
      out.push_back(std::move(o));
    }
    return out;
  };
  RunResult r;
  r.success = result.Success;
  r.durationSeconds = Seconds(result.Duration);
  r.completedActions = outcomes(result.CompletedActions);
  r.failedActions = outcomes(result.FailedActions);
  r.error = message(result.Error);
  r.rollbackPerformed = result.RollbackPerformed;
  r.rollbackSuccess = result.RollbackSuccess;
  // Shared by the three lists of other versions' resources below, which differ only in what
  // happened to them.
  auto notes = [](const std::vector<apply::ResourceNote>& in) {
    std::vector<VersionResource> out;
    for (const apply::ResourceNote& n : in) {
      std::optional<CloudletRef> cloudlet;
      if (n.Cloudlet) cloudlet = CloudletRef{n.Cloudlet->Organization, n.Cloudlet->Name};
      // Filled by position: resource, target and version are all strings, so reordering the
      // struct's members would still compile and swap the values.
      out.push_back(VersionResource{n.Resource, n.Target, n.Version, std::move(cloudlet), n.Region});
    }
    return out;
  };
  r.retired = notes(result.Retired);
  r.restored = notes(result.Restored);
  r.remaining = notes(result.Remaining);
  r.rollbackAttempted = result.RollbackAttempted;
  for (const apply::RollbackFailure& f : result.RollbackFailures) {
    std::optional<CloudletRef> cloudlet;
    if (f.Cloudlet) cloudlet = CloudletRef{f.Cloudlet->Organization, f.Cloudlet->Name};
    // Also filled by position, and with several neighbouring strings: keep this in step with the
    // order of RollbackProblem's members.
    r.rollbackFailures.push_back(
        RollbackProblem{f.Resource, f.Target, std::move(cloudlet), f.Region, f.Error.Message(), f.Reason});
  }
  if (preview && preview->Rollout) {
    for (const apply::WaveResult& w : apply::WaveResults(*preview->Rollout, preview->WavesDone, result)) {
      WaveOutcome doc;
      doc.wave = static_cast<std::int64_t>(w.Wave);
      doc.outcome = apply::String(w.State);
      doc.rolledBack = w.RolledBack;
      // Targets and Versions run in parallel: Versions[k] is what the cloudlet of Targets[k]
      // serves.
      for (std::size_t k = 0; k < w.Targets.size(); ++k) {
        const config::InfraTemplate& t = plan.InstanceActions[w.Targets[k]].Target;
        // Three cases share one optional string. Unset means not known: known is false and there
        // is no version. Empty means known, with no instance there: known is true and there is no
        // version. "1.2" gives known true and version "1.2".
        WaveCloudlet c{t.CloudletOrg, t.CloudletName, std::nullopt, w.Versions[k].has_value()};
        if (w.Versions[k] && !w.Versions[k]->empty()) c.version = *w.Versions[k];
        doc.cloudlets.push_back(std::move(c));
      }
      r.waves.push_back(std::move(doc));
    }
  }
  return r;
}

// Leaves `execution` and `waves` unset. The remove total is counted from the entries, the overall
// count is the plan's own.
PlanDocument DeletionPlanDocument(const deletion::DeletionPlan& plan) {
  PlanDocument doc;
  doc.configName = plan.ConfigName;
  doc.summary = plan.Summary;
  doc.estimatedSeconds = Seconds(plan.EstimatedDuration);
  doc.totals.actions = plan.TotalActions;
  // In the order they are deleted: the instances, then the app.
  for (const deletion::InstanceDeletion& inst : plan.InstancesToDelete) {
    PlannedAction entry;
    entry.type = "DELETE";
    entry.resource = "instance";
    entry.target = inst.Name;
    entry.cloudlet = CloudletRef{inst.CloudletOrg, inst.CloudletName};
    entry.region = inst.Region;
    doc.actions.push_back(std::move(entry));
    ++doc.totals.remove;
  }
  for (const deletion::AppDeletion& app : plan.AppsToDelete) {
    PlannedAction entry;
    entry.type = "DELETE";
    entry.resource = "app";
    // Unlike an apply's app entries, the target carries the version: app "shop" at "1.4" becomes
    // "shop:1.4".
    entry.target = app.Name + ":" + app.Version;
    entry.region = app.Region;
    doc.actions.push_back(std::move(entry));
    ++doc.totals.remove;
  }
  return doc;
}

// The rollback, retirement and wave members keep their defaults, as nothing here fills them.
RunResult DeletionRunResult(const deletion::DeletionResult& result) {
  std::vector<std::string> regions;
  // Collects the distinct regions of the whole plan, not only of the actions that ran, so the form
  // of the output does not depend on how far the run came. Instances in EU and EU with an app in
  // US give two regions, and every outcome then carries its own. Without a plan the list is empty
  // and the regions are left out.
  if (result.Plan != nullptr) {
    for (const deletion::InstanceDeletion& i : result.Plan->InstancesToDelete) {
      if (std::ranges::find(regions, i.Region) == regions.end()) regions.push_back(i.Region);
    }
    for (const deletion::AppDeletion& a : result.Plan->AppsToDelete) {
      if (std::ranges::find(regions, a.Region) == regions.end()) regions.push_back(a.Region);
    }
  }
  const bool severalRegions = regions.size() > 1;
  // Each outcome carries its own cloudlet: with deletions in parallel they end in any order.
  auto outcome = [&](const deletion::DeletionActionResult& a) {
    ActionOutcome o;
    o.type = "DELETE";
    o.resource = a.Type;
    o.target = a.Target;
    if (a.Cloudlet) o.cloudlet = CloudletRef{a.Cloudlet->Organization, a.Cloudlet->Name};
    // Several regions only: with one, the plan's actions name it.
    if (severalRegions) o.region = a.Region;
    o.success = a.Success;
    o.durationSeconds = Seconds(a.Duration);
    o.error = message(a.Error);
    o.settled = a.Settled;
    return o;
  };
  RunResult r;
  r.success = result.Success;
  r.durationSeconds = Seconds(result.Duration);
  for (const auto& a : result.CompletedActions) r.completedActions.push_back(outcome(a));
  for (const auto& a : result.FailedActions) r.failedActions.push_back(outcome(a));
  r.error = message(result.Error);
  return r;
}

// If encoding fails, "{}" is written, so a program reading the output still gets valid JSON. The
// flush hands the document to the stream's target before the call returns.
void WriteRunDocument(std::ostream& out, const RunDocument& doc) {
  // Nothing in the document is a float that could fail to encode but the durations, which are
  // finite by construction.
  std::string json = sdk::EncodeJSON(doc, sdk::ApiVersion::V2).value_or("{}");
  json.push_back('\n');
  out << json << std::flush;
}

}  // namespace ulvane::cli
