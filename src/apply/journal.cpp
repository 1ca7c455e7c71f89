// The undo journal: puts back what a failed run changed, step by step, newest first (the rule is
// in executor.hpp).
#include <algorithm>
#include <map>
#include <set>
#include <span>

#include "apply/executor.hpp"
#include "apply/health.hpp"
#include "base/format.hpp"

namespace ulvane::apply {
namespace {

// The file's app in `region` ("": the first target's region).
const AppState& desiredApp(const DeploymentPlan& plan, const std::string& region = "") {
  // Static because the function returns a reference: an action with no Desired app still yields a
  // valid object, whose fields are default values.
  static const AppState kEmpty;
  const AppAction& action = plan.AppActionIn(region);
  return action.Desired ? *action.Desired : kEmpty;
}

// This text is the key under which protected_ and the sets below compare cloudlets, so each side
// of a comparison has to be built here.
std::string cloudletText(const sdk::CloudletKey& c) {
  return c.Organization + ":" + c.Name;
}

// The plan's instance action an instance result of the file's version belongs to; none for the
// app. Every instance of a plan has the same name, so the result's own index decides; a result
// without one (not made by a step) falls back to the first instance action of that name.
const InstanceAction* fileInstanceOf(const ActionResult& a, const DeploymentPlan& plan) {
  // A result for an older version is looked up in the plan's Lineage instead, so it must not match
  // one of the file's instances that happens to share its name.
  if (a.OldVersion) return nullptr;
  // The index counts only when it is in range and the name there agrees. With two instance
  // actions, an index of 2 fails the check and the search by name below decides.
  if (a.InstanceIndex && *a.InstanceIndex < plan.InstanceActions.size() &&
      plan.InstanceActions[*a.InstanceIndex].InstanceName == a.Target) {
    return &plan.InstanceActions[*a.InstanceIndex];
  }
  for (const InstanceAction& i : plan.InstanceActions) {
    if (i.InstanceName == a.Target) return &i;
  }
  return nullptr;
}

// An old version's instance is known by OldInstance alone, since fileInstanceOf gives nothing for
// old versions. An old version's app has OldVersion but no OldInstance and so comes out false, as
// the file's own app does.
bool isInstance(const ActionResult& a, const DeploymentPlan& plan) {
  return a.OldInstance.has_value() || fileInstanceOf(a, plan) != nullptr;
}

// Where an instance result's instance runs.
std::optional<sdk::CloudletKey> cloudletOf(const ActionResult& a, const DeploymentPlan& plan) {
  // Both indices point into this plan's Lineage, so a result can only be resolved against the plan
  // it was made from.
  if (a.OldVersion && a.OldInstance) {
    return plan.Lineage.Versions.at(*a.OldVersion).Instances.at(*a.OldInstance).Instance.Key.CloudletKey;
  }
  if (const InstanceAction* i = fileInstanceOf(a, plan))
    return sdk::CloudletKey{.Organization = i->Target.CloudletOrg, .Name = i->Target.CloudletName};
  // Reached for apps, which run on no single cloudlet. Callers test the optional before they use
  // it as a key.
  return std::nullopt;
}

// An old version's instances take the region of their version. Only a result that matches neither
// an old version nor a file instance falls through to the app's region.
std::string regionOf(const ActionResult& a, const DeploymentPlan& plan) {
  if (a.OldVersion) return plan.Lineage.Versions.at(*a.OldVersion).Region;
  if (const InstanceAction* i = fileInstanceOf(a, plan)) return i->Target.Region;
  return desiredApp(plan, a.Region).Region;
}

// Resource, cloudlet and region are worked out from the action, so callers supply only the error
// and a reason. An empty reason marks an ordinary failure; the kReason constants mark outcomes
// that are unknown or losses that stay.
RollbackFailure failureOf(const ActionResult& a, const DeploymentPlan& plan, Error err,
                          std::string_view reason) {
  return RollbackFailure{.Resource = isInstance(a, plan) ? "instance" : "app",
                         .Target = a.Target,
                         .Cloudlet = cloudletOf(a, plan),
                         .Region = regionOf(a, plan),
                         .Error = std::move(err),
                         .Reason = std::string(reason)};
}

// A deletion of the run, settled, with what restores it.
struct Deleted {
  // The pointers borrow from the execution result and the plan. The lists they point into must not
  // grow or shrink while the undo runs; note() changes only Retired and Restored, which nothing
  // here points into.
  const ActionResult* action = nullptr;
  const sdk::AppInstance* instance = nullptr;  // the record an instance comes back from
  const sdk::App* app = nullptr;               // the record the app comes back from
  std::string region;
  bool restorable() const { return instance != nullptr || app != nullptr; }
};

// Made for a single Run(): the failures are moved out at the end and the preamble does not open
// twice. It holds references only, so the context, runner, result, reader and plan must outlive
// it.
class Undo {
 public:
  Undo(const Context& ctx, const ActionRunner& runner, ExecutionResult& result,
       const std::optional<UndoReader>& reader, const DeploymentPlan& plan)
      : ctx_(ctx), runner_(runner), result_(result), reader_(reader), plan_(plan) {}

  // Groups the run's results by step, then walks the steps backwards. A failure is recorded and
  // the walk goes on, so one resource that cannot be put back does not stop the others.
  std::vector<RollbackFailure> Run() {
    runner_.Logf("Starting rollback for deployment: {}", plan_.ConfigName);
    if (runner_.Profile().RestoreOnRollback) runner_.Log("Phase 1: Rolling back created resources");
    collect();
    // Steps newest first; within one, creations are undone before deletions are restored.
    std::vector<std::size_t> order;
    // The map yields steps in ascending order, so reversing the list gives newest first: steps 0,
    // 2 and 5 are undone as 5, 2, 0.
    for (const auto& [step, _] : groups_) order.push_back(step);
    std::ranges::reverse(order);
    for (std::size_t k = 0; k < order.size(); ++k) {
      Group& g = groups_[order[k]];
      undoCreations(g);
      // Deletions of unknown outcome count too: the preamble reads them back and moves those that
      // did happen into g.deletions, so it has to run before restore() looks at that list.
      if (!g.deletions.empty() || !g.unknownDeleted.empty()) {
        preamble();
        // Passes the steps still to be undone, whose creations are therefore still in place. With
        // the order 5, 2, 0 and k = 0 that is 2 and 0; for the last step the span is empty.
        restore(g, std::span<const std::size_t>(order).subspan(k + 1));
      }
    }
    // Does nothing if a step above already opened the restore phase. When no step deleted
    // anything, this call still logs the backups that are not restored.
    preamble();
    if (failures_.empty()) runner_.Log("Rollback completed successfully");
    return std::move(failures_);
  }

 private:
  struct Group {
    std::vector<const ActionResult*> created;  // newest first
    std::vector<const ActionResult*> unknownCreated;
    std::vector<const ActionResult*> deletions;  // in run order
    std::vector<const ActionResult*> unknownDeleted;
  };

  // A result without a step counts as step 0, so it is undone last, and is left alone whenever
  // UndoFrom is above 0.
  std::size_t stepOf(const ActionResult& a) const { return a.Step.value_or(0); }

  void collect() {
    for (const ActionResult& a : result_.CompletedActions) {
      // Failed actions changed nothing known, so they are not undone; those whose answer was lost
      // come from UnknownOutcomes below. With UndoFrom at 2, steps 0 and 1 stay as they are.
      if (!a.Success || stepOf(a) < result_.UndoFrom) continue;
      Group& g = groups_[stepOf(a)];
      if (a.Type == ActionType::Create) g.created.insert(g.created.begin(), &a);
      if (a.Type == ActionType::Delete) g.deletions.push_back(&a);
    }
    for (const ActionResult& a : result_.UnknownOutcomes) {
      if (stepOf(a) < result_.UndoFrom) continue;
      Group& g = groups_[stepOf(a)];
      if (a.Type == ActionType::Create) g.unknownCreated.push_back(&a);
      if (a.Type == ActionType::Delete) g.unknownDeleted.push_back(&a);
    }
    // Runs once all groups are filled. Their addresses serve as keys of order_, which holds
    // because a std::map does not move its elements.
    for (auto& [_, g] : groups_) {
      // The app goes after its instances: the platform does not delete an app that instances use.
      std::vector<const ActionResult*> all = g.created;
      all.insert(all.end(), g.unknownCreated.begin(), g.unknownCreated.end());
      // Stable, so instances keep their newest-first order. If a step created the app, then A,
      // then B, the list is B, A, app and becomes B, A, app; an instance C of unknown outcome,
      // appended after the app, moves ahead of it: B, A, C, app.
      std::ranges::stable_partition(all, [&](const ActionResult* a) { return isInstance(*a, plan_); });
      order_[&g] = std::move(all);
    }
  }

  void undoCreations(Group& g) {
    std::set<const ActionResult*> unknown(g.unknownCreated.begin(), g.unknownCreated.end());
    for (const ActionResult* a : order_[&g]) {
      // Settled before the check for protected cloudlets, so a creation that never took place is
      // not reported as an instance kept there.
      if (unknown.contains(a) && !settledAsCreated(*a)) continue;
      const std::optional<sdk::CloudletKey> where = cloudletOf(*a, plan_);
      if (where && isInstance(*a, plan_) && protected_.contains(cloudletText(*where))) {
        // What was there before is not back and Ready: this one keeps the cloudlet serving.
        runner_.Logf("Keeping {} on {}: the instance it replaced is not back and Ready", a->Target,
                     cloudletText(*where));
        // Keeping the instance is deliberate but leaves the rollback incomplete, so it is recorded
        // as a failure and the success line is not logged.
        failures_.push_back(failureOf(
            *a, plan_,
            Errorf("failed to rollback {}: kept on {}, for the instance restored there is not Ready",
                   a->Target, cloudletText(*where)),
            ""));
        continue;
      }
      if (auto r = deleteCreation(*a); !r) {
        failures_.push_back(
            failureOf(*a, plan_, Wrapf(r.error(), "failed to rollback {}: {}", a->Target), ""));
      } else {
        runner_.Logf("Successfully rolled back: {}", a->Target);
      }
    }
  }

  // A creation of unknown outcome read back: true when it exists as this run asked.
  bool settledAsCreated(const ActionResult& a) {
    // Starts as a failure, so without a reader, or with one that lacks either the document or the
    // manifest, the outcome stays unknown and nothing is deleted.
    Result<ReadBack> found = Fail("nothing to read it back with");
    if (reader_ && reader_->Document && reader_->ManifestContent) {
      if (const InstanceAction* inst = fileInstanceOf(a, plan_)) {
        found = ReadBackInstance(runner_.Client(), ctx_, *reader_->Document, *inst);
      } else {
        found = ReadBackApp(runner_.Client(), ctx_, plan_.AppActionIn(a.Region), *reader_->ManifestContent);
      }
    }
    if (!found) {
      // The resource may or may not exist, so it is left untouched and reported with the reason
      // for an unknown outcome instead of being deleted on a guess.
      runner_.Logf("Outcome of the creation of {} unknown: {}", a.Target, found.error());
      failures_.push_back(failureOf(
          a, plan_,
          Wrapf(found.error(), "outcome unknown: the creation of {} could not be read back: {}", a.Target),
          kReasonOutcomeUnknown));
      return false;
    }
    // Neither this case nor a differing resource adds a failure: in both, there is nothing of this
    // run's to remove.
    if (found->kind == ReadBack::Kind::Absent) {
      runner_.Logf("{} was not created: nothing to roll back", a.Target);
      return false;
    }
    if (found->kind == ReadBack::Kind::Differs) {
      runner_.Logf("{} exists but not as this run asked ({}): not this run's creation, left as it is",
                   a.Target, found->differences);
      return false;
    }
    runner_.Logf("{} exists as this run asked: its creation was carried out although its answer was lost",
                 a.Target);
    return true;
  }

  Result<void> deleteCreation(const ActionResult& a) {
    // Checked before Client() is used below. The error goes back to undoCreations, which turns it
    // into one failure per creation.
    if (!runner_.ClientPtr()) return Fail("Ulvane client is not configured");
    const Activity activity(runner_.Config().Activities,
                            fmt::format("rolling back the creation of {}", a.Target));
    const AppState& app = desiredApp(plan_, a.Region);
    if (const InstanceAction* inst = fileInstanceOf(a, plan_)) {
      // The key is rebuilt from the plan, not from the result: the organization comes from the app
      // wanted in that region, the name and cloudlet from the instance action.
      const sdk::AppInstanceKey key{
          .Organization = app.Organization,
          .Name = inst->InstanceName,
          .CloudletKey = {.Organization = inst->Target.CloudletOrg, .Name = inst->Target.CloudletName}};
      return runner_.Client().DeleteAppInstance(ctx_, key, inst->Target.Region);
    }
    return runner_.Client().DeleteApp(
        ctx_, sdk::AppKey{.Organization = app.Organization, .Name = app.Name, .Version = app.Version},
        app.Region);
  }

  // What brings back a deletion of the run: its backup, or an old version's record.
  Deleted sourceOf(const ActionResult& a) const {
    // The region found from the plan is a starting value; a matching backup replaces it with the
    // region it was taken in.
    Deleted d{.action = &a, .instance = nullptr, .app = nullptr, .region = regionOf(a, plan_)};
    // Without RestoreOnRollback only an old version's record (read by the planner) restores.
    const bool backups = runner_.Profile().RestoreOnRollback;
    if (isInstance(a, plan_)) {
      const std::optional<sdk::CloudletKey> where = cloudletOf(a, plan_);
      for (const InstanceBackup& b : result_.DeletedInstancesBackup) {
        if (!backups) break;
        if (b.Instance.Key.Name != a.Target) continue;
        // An index missing on either side matches anything, and so does an unknown cloudlet. As a
        // plan's instances share one name, these two tests tell them apart: a deletion with index
        // 1 does not take the backup with index 0.
        const bool sameIndex = !a.InstanceIndex || !b.InstanceIndex || *a.InstanceIndex == *b.InstanceIndex;
        const bool samePlace = !where || cloudletText(*where) == cloudletText(b.Instance.Key.CloudletKey);
        if (sameIndex && samePlace) {
          d.instance = &b.Instance;
          d.region = b.Region;
        }
      }
      // The backup comes first; the planner's record serves only when no backup matched or backups
      // are switched off. A file instance has no such record and then stays unrestorable.
      if (d.instance == nullptr && a.OldVersion && a.OldInstance)
        d.instance = &plan_.Lineage.Versions.at(*a.OldVersion).Instances.at(*a.OldInstance).Instance;
      return d;
    }
    if (a.OldVersion) {
      // An old version's app comes from the planner's record whatever RestoreOnRollback says; the
      // single app backup is consulted only for the file's own app.
      d.app = &plan_.Lineage.Versions.at(*a.OldVersion).App;
    } else if (backups && result_.DeletedAppBackup && result_.DeletedAppBackup->App.Key.Name == a.Target) {
      d.app = &result_.DeletedAppBackup->App;
      d.region = result_.DeletedAppBackup->Region;
    }
    return d;
  }

  // Settles the deletions of unknown outcome, notes what is not restored, and opens the restore
  // phase; once.
  void preamble() {
    // A second pass would append the settled deletions to their groups again and record the same
    // failures twice.
    if (opened_) return;
    opened_ = true;
    // Settles the unknown deletions of all steps at once, not step by step: one that cannot be
    // read back protects its cloudlet, and that must be known before the creations of older steps
    // are undone.
    for (auto& [_, g] : groups_) {
      for (const ActionResult* a : g.unknownDeleted) {
        if (settledAsDeleted(*a)) g.deletions.push_back(a);
      }
    }
    std::vector<const ActionResult*> deletions;
    for (auto& [_, g] : groups_) deletions.insert(deletions.end(), g.deletions.begin(), g.deletions.end());
    const EngineProfile& profile = runner_.Profile();
    // Tells whether a backup belongs to a deletion that really happened. Apps are matched by name
    // alone, instances also by index when both sides have one. A backup can exist without its
    // deletion, for instance when the deletion was read back as not carried out.
    auto deletedByRun = [&](const std::string& name, const std::optional<std::size_t>& index, bool instance) {
      return std::ranges::any_of(deletions, [&](const ActionResult* a) {
        if (a->Target != name || isInstance(*a, plan_) != instance) return false;
        return !instance || !a->InstanceIndex || !index || *a->InstanceIndex == *index;
      });
    };
    if (profile.RestoreOnRollback) {
      for (const InstanceBackup& b : result_.DeletedInstancesBackup) {
        if (deletedByRun(b.Instance.Key.Name, b.InstanceIndex, true)) continue;
        const sdk::CloudletKey& c = b.Instance.Key.CloudletKey;
        runner_.Logf("Not restoring instance {} on {}:{}: this run did not delete it", b.Instance.Key.Name,
                     c.Organization, c.Name);
      }
      if (result_.DeletedAppBackup &&
          !deletedByRun(result_.DeletedAppBackup->App.Key.Name, std::nullopt, false))
        runner_.Logf("Not restoring app {}: this run did not delete it",
                     result_.DeletedAppBackup->App.Key.Name);
    }
    bool any = false;
    for (const ActionResult* a : deletions) {
      const Deleted d = sourceOf(*a);
      // Only asks whether a source exists; restore() looks it up again when the step's turn comes.
      if (d.restorable()) {
        any = true;
        continue;
      }
      // A loss nothing can restore is always a failure of the rollback.
      const std::string_view reason =
          profile.RestoreOnRollback ? std::string_view("no copy of it was kept") : profile.NoRestoreReason;
      runner_.Logf("Not restoring {}: {}", a->Target, reason);
      failures_.push_back(failureOf(*a, plan_,
                                    Errorf("{} was deleted and is not restored: {}", a->Target, reason),
                                    kReasonNotRestored));
    }
    // The heading appears only when something will be restored, and only under the profile that
    // also logged Phase 1.
    if (any && profile.RestoreOnRollback) runner_.Log("Phase 2: Restoring deleted resources");
  }

  // A deletion of unknown outcome read back: true when it is gone (the run deleted it).
  bool settledAsDeleted(const ActionResult& a) {
    // As for creations, the failure is the starting value, so without a reader the deletion counts
    // as unknown.
    Result<bool> there = Fail("nothing to read it back with");
    if (reader_) {
      if (isInstance(a, plan_)) {
        const std::optional<sdk::CloudletKey> where = cloudletOf(a, plan_);
        const std::string org = a.OldVersion ? plan_.Lineage.Versions.at(*a.OldVersion).App.Key.Organization
                                             : desiredApp(plan_).Organization;
        there = runner_.StillThere(
            ctx_,
            sdk::AppInstanceKey{
                .Organization = org, .Name = a.Target, .CloudletKey = where.value_or(sdk::CloudletKey{})},
            regionOf(a, plan_));
      } else {
        const sdk::AppKey key = a.OldVersion ? plan_.Lineage.Versions.at(*a.OldVersion).App.Key
                                             : sdk::AppKey{.Organization = desiredApp(plan_).Organization,
                                                           .Name = desiredApp(plan_).Name,
                                                           .Version = desiredApp(plan_).Version};
        there = runner_.StillThere(ctx_, key, regionOf(a, plan_));
      }
    }
    if (!there) {
      // Whether that cloudlet still has its instance is unknown: the run's instance there stays.
      if (auto where = cloudletOf(a, plan_); where && isInstance(a, plan_))
        protected_.insert(cloudletText(*where));
      runner_.Logf("Outcome of the deletion of {} unknown: {}", a.Target, there.error());
      failures_.push_back(failureOf(
          a, plan_,
          Wrapf(there.error(), "outcome unknown: the deletion of {} could not be read back: {}", a.Target),
          kReasonOutcomeUnknown));
      return false;
    }
    // Since it is still there, it is not added to the deletions: restoring it would try to create
    // something that exists.
    if (*there) {
      runner_.Logf("{} is still there: its deletion was not carried out", a.Target);
      return false;
    }
    runner_.Logf("{} is gone: its deletion was carried out although its answer was lost", a.Target);
    return true;
  }

  // Puts back what one step deleted, apps first, then instances, and finally waits for those whose
  // cloudlet an older step's creation still occupies. Deletions without a source are skipped here,
  // as the preamble has already reported them.
  void restore(Group& g, std::span<const std::size_t> older) {
    std::vector<Deleted> apps;
    std::vector<Deleted> instances;
    for (const ActionResult* a : g.deletions) {
      Deleted d = sourceOf(*a);
      if (d.app) apps.push_back(d);
      if (d.instance) instances.push_back(d);
    }
    // Apps come before instances because an instance record refers to its app by AppKey. If an app
    // fails to come back, the instances are still tried and report their own errors.
    for (const Deleted& d : apps) {
      if (auto r = runner_.RestoreApp(ctx_, *d.app, d.region); !r) {
        failures_.push_back(RollbackFailure{.Resource = "app",
                                            .Target = d.app->Key.Name,
                                            .Cloudlet = std::nullopt,
                                            .Region = d.region,
                                            .Error = Wrap(r.error(), "failed to restore app"),
                                            .Reason = {}});
        runner_.Logf("Failed to restore app: {}", r.error());
      } else {
        runner_.Logf("Successfully restored app: {}", d.app->Key.Name);
        note(ResourceNote{.Resource = "app",
                          .Target = d.app->Key.Name,
                          .Version = d.app->Key.Version,
                          .Cloudlet = std::nullopt,
                          .Region = d.region});
      }
    }
    // Points into instances, which no longer grows from here on, so the pointers stay valid
    // through the wait below.
    std::vector<const Deleted*> back;
    for (const Deleted& d : instances) {
      const sdk::AppInstanceKey& key = d.instance->Key;
      if (auto r = runner_.RestoreInstance(ctx_, *d.instance, d.region); !r) {
        failures_.push_back(
            RollbackFailure{.Resource = "instance",
                            .Target = key.Name,
                            .Cloudlet = key.CloudletKey,
                            .Region = d.region,
                            .Error = Wrapf(r.error(), "failed to restore instance {}: {}", key.Name),
                            .Reason = {}});
        runner_.Logf("Failed to restore instance {}: {}", key.Name, r.error());
        // With nothing restored on this cloudlet, an instance that an older step of the run
        // created there is the one left to serve, so undoCreations keeps it.
        protected_.insert(cloudletText(key.CloudletKey));
        continue;
      }
      runner_.Logf("Successfully restored instance: {}", key.Name);
      note(ResourceNote{.Resource = "instance",
                        .Target = key.Name,
                        .Version = d.instance->AppKey.Version,
                        .Cloudlet = key.CloudletKey,
                        .Region = d.region});
      back.push_back(&d);
    }
    waitBeforeDeleting(back, older);
  }

  // A restored instance that shares its cloudlet with an instance of the run the undo deletes
  // later must be Ready first, as an update's new instance must before the old one goes.
  void waitBeforeDeleting(const std::vector<const Deleted*>& back, std::span<const std::size_t> older) {
    // Cloudlets where an older step created an instance, or may have. Unknown creations are
    // included because they are read back only when their step's turn comes, and may then be
    // deleted.
    std::set<std::string> later;
    for (std::size_t step : older) {
      const Group& g = groups_[step];
      for (const auto* list : {&g.created, &g.unknownCreated}) {
        for (const ActionResult* a : *list) {
          if (auto where = cloudletOf(*a, plan_); where && isInstance(*a, plan_))
            later.insert(cloudletText(*where));
        }
      }
    }
    std::vector<HealthTarget> targets;
    for (const Deleted* d : back) {
      // Example: step 1 created X on org:c1 and step 2 deleted Y there. Undoing step 2 restores Y,
      // finds org:c1 among the older creations and waits for Y; only then does step 1 delete X. If
      // Y does not become Ready, X is kept. Instances on other cloudlets are not waited for, so
      // they add no delay.
      if (later.contains(cloudletText(d->instance->Key.CloudletKey)))
        targets.push_back(
            HealthTarget{.Key = d->instance->Key, .App = d->instance->AppKey, .Region = d->region});
    }
    if (targets.empty()) return;
    runner_.Logf("Waiting for {} restored instance(s) to be Ready before this run's instances beside them go",
                 targets.size());
    const HealthChecker checker(runner_.ClientPtr(), runner_.Config(), runner_.Profile(), runner_.Logger());
    for (const HealthTarget& t : targets) {
      // One at a time, so one that does not become Ready keeps only its own cloudlet's instance.
      if (auto r = checker.WaitReady(ctx_, t); !r) {
        runner_.Logf("Restored instance {} is not Ready: {}", t.Key.Name, r.error());
        failures_.push_back(
            RollbackFailure{.Resource = "instance",
                            .Target = t.Key.Name,
                            .Cloudlet = t.Key.CloudletKey,
                            .Region = t.Region,
                            .Error = Wrapf(r.error(), "restored instance {} is not Ready: {}", t.Key.Name),
                            .Reason = {}});
        // This is what makes the wait matter: undoCreations checks the set when it reaches the
        // older steps.
        protected_.insert(cloudletText(t.Key.CloudletKey));
      }
    }
  }

  // Keeps the result's lists consistent when the plan retires other versions: a resource that is
  // back leaves Retired and enters Restored. Other plans leave both lists untouched.
  void note(const ResourceNote& n) {
    if (!plan_.RetiresOtherVersions) return;
    std::erase_if(result_.Retired, [&](const ResourceNote& r) {
      // An app note has no cloudlet, so that comparison is skipped for it. For an instance, a
      // retired entry without a cloudlet does not match and stays listed.
      return r.Resource == n.Resource && r.Target == n.Target && r.Version == n.Version &&
             (!n.Cloudlet || (r.Cloudlet && cloudletText(*r.Cloudlet) == cloudletText(*n.Cloudlet)));
    });
    result_.Restored.push_back(n);
  }

  const Context& ctx_;
  const ActionRunner& runner_;
  ExecutionResult& result_;
  const std::optional<UndoReader>& reader_;
  const DeploymentPlan& plan_;
  // Keyed by step and sorted, which gives Run() its order. Filled by collect(); later only the
  // deletions lists grow, in the preamble.
  std::map<std::size_t, Group> groups_;
  std::map<const Group*, std::vector<const ActionResult*>> order_;
  // Also holds cloudlets where a restore failed or a deletion could not be read back. Entries are
  // not removed, so a protected cloudlet stays so for the rest of the undo.
  std::set<std::string> protected_;  // cloudlets whose restored instance is not Ready
  std::vector<RollbackFailure> failures_;
  bool opened_ = false;
};

}  // namespace

std::vector<RollbackFailure> UndoJournal(const Context& ctx, const ActionRunner& runner,
                                         ExecutionResult& result, const std::optional<UndoReader>& reader) {
  // Static so that the reference kept by Undo stays valid when the result carries no plan.
  static const DeploymentPlan kNoPlan;
  const DeploymentPlan& plan = result.Plan ? *result.Plan : kNoPlan;
  // The returned failures are empty when the rollback is complete. The result is changed too:
  // restored resources move from Retired to Restored if the plan retires other versions.
  return Undo(ctx, runner, result, reader, plan).Run();
}

}  // namespace ulvane::apply
