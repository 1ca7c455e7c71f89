/*
 * Runs the steps that put a new application version beside the old ones and then take the old ones
 * away: create the app and its instances, wait for health, retire old instances, retire old apps.
 * The steps that change the platform append their outcomes to the caller's ExecutionResult, and
 * later steps work from that record. RetireApps reads the Remaining notes that RetireInstances
 * leaves, so it has to run after it. Undo walks the completed and failed actions, together with
 * the backups, to reverse a run. InstanceIndex, a position in plan.InstanceActions, ties an
 * outcome back to its cloudlet.
 */
#include "apply/side_by_side.hpp"

#include <algorithm>

#include "apply/read_back.hpp"
#include "base/bounded_work.hpp"
#include "base/format.hpp"

namespace ulvane::apply {
namespace {

// A run that was stopped still undoes its changes, but not forever.
constexpr Duration kUndoLimitAfterStop = std::chrono::minutes(10);

// The reference points into the plan, or to a static empty state when the plan has no desired app,
// so it stays valid as long as the plan does. Callers can read the fields without testing the
// optional first.
const AppState& desiredApp(const DeploymentPlan& plan) {
  static const AppState kEmpty;
  return plan.AppAction.Desired ? *plan.AppAction.Desired : kEmpty;
}

// The note of an instance this run removed or restored.
ResourceNote instanceNote(const OtherInstance& old) {
  // RetireApps and sameInstance look for the exact text "instance" here, and RetireApps also
  // compares Version. Changing either value would let an app be deleted while its instances
  // remain.
  return ResourceNote{.Resource = "instance",
                      .Target = old.Instance.Key.Name,
                      .Version = old.Instance.AppKey.Version,
                      .Cloudlet = old.Instance.Key.CloudletKey,
                      .Region = old.Region};
}

// Identity is the instance name plus both parts of the cloudlet key. Version and region are not
// compared, and a note without a cloudlet, such as an app's, never matches.
bool sameInstance(const ResourceNote& note, const sdk::AppInstance& inst) {
  return note.Resource == "instance" && note.Target == inst.Key.Name && note.Cloudlet &&
         note.Cloudlet->Organization == inst.Key.CloudletKey.Organization &&
         note.Cloudlet->Name == inst.Key.CloudletKey.Name;
}

}  // namespace

std::optional<Error> RefuseSameVersionAppChange(const DeploymentPlan& plan, std::string_view strategy) {
  // Only an update is refused: it means the app exists under this very version with different
  // content. With any other action type there is no clash, and the caller gets no error.
  if (plan.AppAction.Type != ActionType::Update) return std::nullopt;
  const AppState& app = desiredApp(plan);
  return Errorf(
      "application {} version {} has changed ({}) but keeps its version: the platform holds one app per "
      "version, so the {} strategy cannot change it without an outage; raise appVersion in the file to "
      "update without an outage, or choose deploymentStrategy: recreate",
      app.Name, app.Version, FormatList(plan.AppAction.Changes), strategy);
}

// Builds a delete action from the recorded old instance, so it can go through the same executor as
// the plan's own actions. A reference outside the lineage throws std::out_of_range from at().
InstanceAction OldInstanceAction(const DeploymentPlan& plan, const OldInstanceRef& ref) {
  const OtherInstance& old = plan.Lineage.Versions.at(ref.Version).Instances.at(ref.Instance);
  InstanceAction a;
  a.Type = ActionType::Delete;
  a.InstanceName = old.Instance.Key.Name;
  // TargetIndex may lie past the end of the plan's actions, in which case Target starts out
  // default-constructed. Cloudlet and region are then overwritten from the record in both cases,
  // so the deletion goes to where the old instance is and not to where the plan would put a new
  // one.
  if (old.TargetIndex < plan.InstanceActions.size()) a.Target = plan.InstanceActions[old.TargetIndex].Target;
  a.Target.CloudletOrg = old.Instance.Key.CloudletKey.Organization;
  a.Target.CloudletName = old.Instance.Key.CloudletKey.Name;
  a.Target.Region = old.Region;
  InstanceState state;
  state.Name = old.Instance.Key.Name;
  state.Organization = old.Instance.Key.Organization;
  state.AppName = old.Instance.AppKey.Name;
  state.AppVersion = old.Instance.AppKey.Version;
  state.Region = old.Region;
  state.CloudletOrg = a.Target.CloudletOrg;
  state.CloudletName = a.Target.CloudletName;
  // Desired describes the old instance with its old app version. If version 1.0 is being retired
  // for 1.1, this says 1.0, although the plan's own desired app says 1.1.
  a.Desired = state;
  a.Reason = fmt::format("retiring version {}", old.Instance.AppKey.Version);
  return a;
}

// The parameters are copied into the members and not moved, because actions_ and health_ are built
// from the same parameters afterwards. Moving client into client_ would hand both of them a null
// pointer.
SideBySide::SideBySide(std::shared_ptr<UlvaneClientInterface> client, const StrategyConfig& config,
                       LoggerPtr logger, EngineProfile profile, std::string logPrefix)
    : client_(client),
      config_(config),
      logger_(logger),
      profile_(profile),
      prefix_(logPrefix),
      actions_(client, config, logger, profile, logPrefix),
      health_(client, config, profile, logger) {}

// The references are indexes and not pointers, so they are only meaningful with the plan they were
// made from. Two versions with two instances and one instance give {0,0}, {0,1}, {1,0}.
std::vector<OldInstanceRef> SideBySide::OldInstances(const DeploymentPlan& plan) {
  std::vector<OldInstanceRef> out;
  for (std::size_t v = 0; v < plan.Lineage.Versions.size(); ++v) {
    for (std::size_t i = 0; i < plan.Lineage.Versions[v].Instances.size(); ++i) out.push_back({v, i});
  }
  return out;
}

std::vector<OldInstanceRef> SideBySide::OldInstancesOn(const DeploymentPlan& plan, std::size_t target) {
  std::vector<OldInstanceRef> out;
  for (const OldInstanceRef& ref : OldInstances(plan)) {
    // TargetIndex is the plan position an old instance was matched to. One whose TargetIndex is no
    // position of the plan is not returned for any real position and is reached only through
    // OldInstances.
    if (plan.Lineage.Versions[ref.Version].Instances[ref.Instance].TargetIndex == target) out.push_back(ref);
  }
  return out;
}

Result<void> SideBySide::CreateApp(const Context& ctx, const DeploymentPlan& plan,
                                   const config::UlvaneConfig& document, const std::string& manifestContent,
                                   ExecutionResult& result) const {
  // An app that is already there leaves no creation in the result, so Undo does not delete an app
  // this run did not make.
  if (plan.AppAction.Type != ActionType::Create) return Ok();
  Logf("Creating application {} version {}", desiredApp(plan).Name, desiredApp(plan).Version);
  AppAction create = plan.AppAction;
  create.Reason = "creating the new version";
  ActionResult r = actions_.executeAppActionWithRetry(ctx, create, document, manifestContent);
  if (!r.Success) {
    // The error is wrapped before r is moved into FailedActions; after the move, r.Error could no
    // longer be relied on.
    Error err = Wrap(*r.Error, "failed to create app");
    result.FailedActions.push_back(std::move(r));
    return Fail(std::move(err));
  }
  result.CompletedActions.push_back(std::move(r));
  return Ok();
}

namespace {

// Pairs results[k] with which[k], so the results must be in the order of the list that was
// submitted, and which must be at least as long. With which = {4, 7}, the second result gets
// InstanceIndex 7. All results are recorded even after a failure, since Undo needs to know about
// the successes that came with it.
Result<void> recordAll(std::vector<ActionResult> results, const std::vector<std::size_t>& which,
                       std::string_view verb, ExecutionResult& out) {
  std::optional<Error> first;
  for (std::size_t k = 0; k < results.size(); ++k) {
    ActionResult& r = results[k];
    r.InstanceIndex = which[k];
    if (r.Success) {
      out.CompletedActions.push_back(std::move(r));
    } else {
      // Target and Error are read here, before the next statement moves r away.
      if (!first) first = Wrapf(*r.Error, "failed to {} instance {}: {}", verb, r.Target);
      out.FailedActions.push_back(std::move(r));
    }
  }
  if (first) return Fail(*first);
  return Ok();
}

}  // namespace

Result<void> SideBySide::CreateInstances(const Context& ctx, const DeploymentPlan& plan,
                                         const std::vector<std::size_t>& which, std::size_t /*limit*/,
                                         const config::UlvaneConfig& document,
                                         ExecutionResult& result) const {
  return runInstanceActions(ctx, plan, which, ActionType::Create, document, result);
}

Result<void> SideBySide::DeleteInstances(const Context& ctx, const DeploymentPlan& plan,
                                         const std::vector<std::size_t>& which, std::size_t /*limit*/,
                                         const config::UlvaneConfig& document,
                                         ExecutionResult& result) const {
  return runInstanceActions(ctx, plan, which, ActionType::Delete, document, result);
}

// The lists given are at most a batch long, so the actions' own bound of five at once is the
// batch's.
Result<void> SideBySide::runInstanceActions(const Context& ctx, const DeploymentPlan& plan,
                                            const std::vector<std::size_t>& which, ActionType type,
                                            const config::UlvaneConfig& document,
                                            ExecutionResult& result) const {
  // An empty list is a success and makes no calls.
  if (which.empty()) return Ok();
  std::vector<InstanceAction> list;
  for (std::size_t i : which) {
    InstanceAction a = plan.InstanceActions.at(i);
    // The planned type is replaced on a copy. This lets one plan position be deleted and later
    // created again in a same-version update, while the plan itself stays unchanged.
    a.Type = type;
    list.push_back(std::move(a));
  }
  const std::string_view verb = type == ActionType::Create ? "create" : "delete";
  return recordAll(actions_.executeInstanceActionsWithRetry(ctx, list, verb, document), which, verb, result);
}

// Checks the new version only: the keys combine the desired app's organization, name and version
// with the instance name and cloudlet of each plan position. Nothing is written to an
// ExecutionResult, so a caller that wants to undo after a failure has to call Undo itself.
Result<void> SideBySide::WaitHealthy(const Context& ctx, const DeploymentPlan& plan,
                                     const std::vector<std::size_t>& which, std::size_t limit) const {
  if (which.empty()) return Ok();
  const AppState& app = desiredApp(plan);
  std::vector<HealthTarget> targets;
  for (std::size_t i : which) {
    const InstanceAction& a = plan.InstanceActions.at(i);
    targets.push_back(HealthTarget{
        .Key = sdk::AppInstanceKey{.Organization = app.Organization,
                                   .Name = a.InstanceName,
                                   .CloudletKey = {.Organization = a.Target.CloudletOrg,
                                                   .Name = a.Target.CloudletName}},
        .App = sdk::AppKey{.Organization = app.Organization, .Name = app.Name, .Version = app.Version},
        .Region = a.Target.Region});
  }
  // The smaller bound wins: a caller may ask for fewer parallel checks than the general maximum
  // but cannot get more.
  if (auto r = health_.WaitAllReady(ctx, targets, std::min(limit, kMaxParallelInstanceActions)); !r)
    return Fail(Wrap(r.error(), "health check failed"));
  return Ok();
}

// Works in two phases. The parallel phase fills one slot per instance, and the loop after it moves
// the slots into the shared result in list order. This keeps the result's vectors free of
// concurrent writes and makes the first error independent of which thread finished first.
Result<void> SideBySide::RetireInstances(const Context& ctx, const DeploymentPlan& plan,
                                         const std::vector<OldInstanceRef>& which, std::size_t limit,
                                         bool backups, ExecutionResult& result) const {
  struct Slot {
    std::optional<InstanceBackup> backup;
    ActionResult outcome;
  };
  // Sized up front so that each worker writes only to its own element and the vector never
  // reallocates while they run.
  std::vector<Slot> slots(which.size());
  // The run's document describes the new version, so actions on old instances are given an empty
  // one.
  static const config::UlvaneConfig kNoDocument;
  ForEachAtMost(which.size(), std::min(limit, kMaxParallelInstanceActions), [&](std::size_t k) {
    const InstanceAction action = OldInstanceAction(plan, which[k]);
    Slot& slot = slots[k];
    if (backups) {
      Result<InstanceBackup> b = actions_.backupInstanceWithRetry(ctx, action, kNoDocument);
      if (!b) {
        // A failed backup is turned into a failed deletion, so the recording loop below treats
        // both alike. The return ends only this worker's turn: this instance is left in place, and
        // the others are still processed.
        slot.outcome =
            ActionResult{.Type = ActionType::Delete,
                         .Target = action.InstanceName,
                         .Success = false,
                         .Error = Wrapf(b.error(), "failed to backup instance {} before deletion: {}",
                                        action.InstanceName),
                         .Duration = {},
                         .Details = {},
                         .InstanceIndex = {}};
        return;
      }
      slot.backup = std::move(*b);
    }
    slot.outcome = actions_.executeInstanceActionWithRetry(ctx, action, "delete", kNoDocument);
  });
  std::optional<Error> first;
  for (std::size_t k = 0; k < which.size(); ++k) {
    const OtherInstance& old = plan.Lineage.Versions[which[k].Version].Instances[which[k].Instance];
    ActionResult& r = slots[k].outcome;
    // This is the plan position the old instance belongs to, not its place k in the list. Undo
    // uses it to find the cloudlet and region of a completed deletion.
    r.InstanceIndex = old.TargetIndex;
    // The copy is kept even if the deletion then failed. That does no harm, because Undo looks for
    // backups only for deletions that completed.
    if (slots[k].backup) {
      slots[k].backup->InstanceIndex = old.TargetIndex;
      result.DeletedInstancesBackup.push_back(std::move(*slots[k].backup));
    }
    if (r.Success) {
      Logf("Retired instance {} on {}:{}", old.Instance.Key.Name, old.Instance.Key.CloudletKey.Organization,
           old.Instance.Key.CloudletKey.Name);
      result.Retired.push_back(instanceNote(old));
      result.CompletedActions.push_back(std::move(r));
    } else {
      if (!first) first = Wrapf(*r.Error, "failed to retire instance {}: {}", r.Target);
      // This note is what makes RetireApps keep the app of the version this instance belongs to.
      result.Remaining.push_back(instanceNote(old));
      result.FailedActions.push_back(std::move(r));
    }
  }
  if (first) return Fail(*first);
  return Ok();
}

Result<void> SideBySide::RetireApps(const Context& ctx, const DeploymentPlan& plan,
                                    ExecutionResult& result) const {
  std::optional<Error> first;
  // One pause serves the whole call: with three old versions that had instances here, only the
  // first one to reach the deletion step waits.
  bool paused = false;
  for (const OtherVersion& v : plan.Lineage.Versions) {
    const std::string& version = v.App.Key.Version;
    const ResourceNote note{.Resource = "app",
                            .Target = v.App.Key.Name,
                            .Version = version,
                            .Cloudlet = std::nullopt,
                            .Region = v.Region};
    // Relies on RetireInstances having already recorded its failures in this result. Called before
    // it, this would find nothing left and go on to delete an app that still has instances.
    const bool leftHere = std::ranges::any_of(result.Remaining, [&](const ResourceNote& n) {
      return n.Resource == "instance" && n.Version == version;
    });
    if (v.InstancesElsewhere > 0 || leftHere) {
      Logf("Keeping application {} version {}: {} of its instances remain", v.App.Key.Name, version,
           v.InstancesElsewhere > 0 ? fmt::format("{} on other cloudlets", v.InstancesElsewhere)
                                    : std::string("some"));
      // Only an app held back by instances that should have gone counts as remaining. With
      // InstancesElsewhere at 2, the app is still in use on other cloudlets, so keeping it is
      // logged but not noted.
      if (v.InstancesElsewhere == 0) result.Remaining.push_back(note);
      continue;
    }
    // A version without instances in this plan has no deletions to wait for, so it neither waits
    // nor uses up the pause.
    if (!paused && profile_.PauseAfterInstanceDeletion && !v.Instances.empty()) {
      paused = true;
      Logf("Waiting {} for namespace termination to complete...", *profile_.PauseAfterInstanceDeletion);
      const Activity waiting(config_.Activities, fmt::format("waiting {} for namespace termination",
                                                             *profile_.PauseAfterInstanceDeletion));
      if (auto waited = SleepFor(ctx, *profile_.PauseAfterInstanceDeletion); !waited) {
        result.Remaining.push_back(note);
        if (!first) first = waited.error();
        continue;
      }
    }
    // Taken after the pause, so the recorded duration covers the deletion and its retries but not
    // the wait for namespaces.
    const Clock::time_point started = Clock::now();
    Result<void> r = deleteAppWithRetry(ctx, v.App.Key, v.Region);
    // InstanceIndex stays empty, which marks this as an app. Undo skips deletions without an
    // index, so a retired app is not created again.
    ActionResult outcome{.Type = ActionType::Delete,
                         .Target = v.App.Key.Name,
                         .Success = r.has_value(),
                         .Error = r ? std::nullopt : std::optional<Error>(r.error()),
                         .Duration = Clock::now() - started,
                         .Details = fmt::format("Retired app {} version {}", v.App.Key.Name, version),
                         .InstanceIndex = std::nullopt};
    if (r) {
      Logf("Retired application {} version {}", v.App.Key.Name, version);
      result.Retired.push_back(note);
      result.CompletedActions.push_back(std::move(outcome));
    } else {
      if (!first) first = Wrapf(r.error(), "failed to retire app {} version {}: {}", v.App.Key.Name, version);
      result.Remaining.push_back(note);
      result.FailedActions.push_back(std::move(outcome));
    }
  }
  if (first) return Fail(*first);
  return Ok();
}

// Runs call once and then up to MaxRetries more times, with RetryDelay before each repeat. With
// MaxRetries = 3 there are at most four calls and three waits, and the final error says "failed
// after 4 attempts". The call may be repeated after an attempt that did take effect, so it has to
// cope with that, as restoreInstance does.
Result<void> SideBySide::retried(const Context& ctx, std::string_view what,
                                 const std::function<Result<void>()>& call) const {
  // A negative setting counts as zero. The loop therefore runs at least once, and lastErr holds a
  // value when it is dereferenced after the loop.
  const int maxRetries = std::max(config_.MaxRetries, 0);
  std::optional<Error> lastErr;
  for (int n = 0; n <= maxRetries; ++n) {
    if (n > 0) {
      Logf("Retrying {} (attempt {}/{})", what, n, maxRetries);
      // If the wait is cut short, its own error is returned in place of the last call's, so the
      // caller sees that the run was stopped.
      if (auto waited = SleepFor(ctx, config_.RetryDelay); !waited) return waited;
    }
    Result<void> r = call();
    if (r) return r;
    lastErr = r.error();
    if (!IsRetryableError(lastErr, profile_)) return Fail(Wrap(*lastErr, "non-retryable error"));
  }
  return Fail(Wrapf(*lastErr, "failed after {} attempts: {}", maxRetries + 1));
}

Result<void> SideBySide::deleteAppWithRetry(const Context& ctx, const sdk::AppKey& key,
                                            const std::string& region) const {
  const Activity activity(config_.Activities, fmt::format("deleting app {}/{} version {}", key.Organization,
                                                          key.Name, key.Version));
  return retried(ctx, fmt::format("deletion of app {} version {}", key.Name, key.Version),
                 [&] { return client_->DeleteApp(ctx, key, region); });
}

Result<void> SideBySide::restoreInstance(const Context& ctx, const sdk::AppInstance& old,
                                         const std::string& region) const {
  // Only the region, the two keys and the flavor are taken over from the record. Anything else it
  // holds is not sent, so a further setting that must survive a restore has to be added here.
  sdk::NewAppInstanceInput input;
  input.Region = region;
  input.AppInst.Key = old.Key;
  input.AppInst.AppKey = old.AppKey;
  input.AppInst.Flavor = old.Flavor;
  const Activity activity(config_.Activities,
                          fmt::format("restoring instance {} on {}:{}", old.Key.Name,
                                      old.Key.CloudletKey.Organization, old.Key.CloudletKey.Name));
  return retried(ctx, fmt::format("restore of instance {}", old.Key.Name), [&]() -> Result<void> {
    Result<void> r = client_->CreateAppInstance(ctx, input);
    // A lost answer of an earlier attempt may have restored it already.
    if (!r && client_->ShowAppInstance(ctx, old.Key, old.AppKey, region)) return Ok();
    return r;
  });
}

// Goes through fixed stages: collect what to restore, collect what to delete, delete the creations
// that block a restore, restore, delete the other creations, and delete the app last. Individual
// failures are gathered and do not stop the later stages, so one stuck instance does not keep the
// others from being undone.
void SideBySide::Undo(const Context& runCtx, const DeploymentPlan& plan, const config::UlvaneConfig& document,
                      const std::string& manifestContent, ExecutionResult& result, std::size_t from) const {
  // Set before the check of RollbackOnFail, so the failure counts as settled even when nothing is
  // to be undone. In that case this is the only field that changes.
  result.FailureSettled = true;
  if (!config_.RollbackOnFail) return;
  const Context ctx = runCtx.ForCleanup(kUndoLimitAfterStop);
  Logf("Undoing this run's changes");
  result.RollbackAttempted = true;
  std::vector<RollbackFailure> failures;

  // What the run deleted goes back first: those cloudlets then have an instance again before
  // anything else is removed.
  struct Restore {
    // Points into result.DeletedInstancesBackup or into the plan's lineage. Neither may be changed
    // until the restores are done, as adding a backup could reallocate the vector and leave this
    // pointer dangling.
    const sdk::AppInstance* record = nullptr;
    std::string region;
    std::optional<Error> error;
  };
  std::vector<Restore> restores;
  // With from = 6 and nine completed actions, entries 6, 7 and 8 are undone and the earlier ones
  // stay. The index applies to CompletedActions only; FailedActions is gone through from its start
  // further down.
  for (std::size_t k = from; k < result.CompletedActions.size(); ++k) {
    const ActionResult& a = result.CompletedActions[k];
    // A deletion without an index is a retired app, which is not restored.
    if (a.Type != ActionType::Delete || !a.InstanceIndex) continue;
    const config::InfraTemplate& t = plan.InstanceActions.at(*a.InstanceIndex).Target;
    const ResourceNote where{
        .Resource = "instance",
        .Target = a.Target,
        .Version = {},
        .Cloudlet = sdk::CloudletKey{.Organization = t.CloudletOrg, .Name = t.CloudletName},
        .Region = t.Region};
    Restore r;
    r.region = t.Region;
    for (const InstanceBackup& b : result.DeletedInstancesBackup) {
      if (sameInstance(where, b.Instance)) r.record = &b.Instance;
    }
    for (const OtherVersion& v : plan.Lineage.Versions) {
      for (const OtherInstance& o : v.Instances) {
        // The null test gives a backup precedence over the planner's record, which is used only
        // when no backup matched.
        if (r.record == nullptr && sameInstance(where, o.Instance)) r.record = &o.Instance;
      }
    }
    if (r.record == nullptr) {
      // The document's own version without a backup (API version 1): nothing to restore from.
      Logf("Not restoring instance {} on {}:{}: no copy of it was kept", a.Target, t.CloudletOrg,
           t.CloudletName);
      continue;
    }
    restores.push_back(std::move(r));
  }
  // What this run created, the instances before their app. A creation in the place of an
  // instance to restore (an update of the same version) goes first, or the restore would collide.
  std::vector<InstanceAction> deletions;
  bool appCreated = false;
  for (std::size_t k = from; k < result.CompletedActions.size(); ++k) {
    const ActionResult& a = result.CompletedActions[k];
    if (a.Type != ActionType::Create || !a.Success) continue;
    // A creation without an index is the app's. It is only remembered here, because the app can go
    // only after its instances.
    if (!a.InstanceIndex) {
      appCreated = true;
      continue;
    }
    InstanceAction d = plan.InstanceActions.at(*a.InstanceIndex);
    d.Type = ActionType::Delete;
    deletions.push_back(std::move(d));
  }
  // A creation that failed after an attempt without an answer may have been carried out: what
  // exists as this run asked is undone like the rest; what cannot be read is reported.
  for (const ActionResult& a : result.FailedActions) {
    if (a.Type != ActionType::Create || !a.OutcomeUnknown) continue;
    const InstanceAction* inst = a.InstanceIndex ? &plan.InstanceActions.at(*a.InstanceIndex) : nullptr;
    // Instances are compared with the document and the app with its planned action and manifest,
    // so something that exists under the same name but differs is not taken for this run's work.
    Result<ReadBack> found = inst ? ReadBackInstance(*client_, ctx, document, *inst)
                                  : ReadBackApp(*client_, ctx, plan.AppAction, manifestContent);
    if (!found) {
      Logf("Outcome of the creation of {} unknown: {}", a.Target, found.error());
      // Since the creation may have left something behind, it is entered as a failure. This alone
      // keeps the undo from being reported as a success.
      failures.push_back(RollbackFailure{
          .Resource = inst ? "instance" : "app",
          .Target = a.Target,
          .Cloudlet = inst ? std::optional<sdk::CloudletKey>(sdk::CloudletKey{
                                 .Organization = inst->Target.CloudletOrg, .Name = inst->Target.CloudletName})
                           : std::nullopt,
          .Region = inst ? inst->Target.Region : desiredApp(plan).Region,
          .Error = Wrapf(found.error(), "outcome unknown: the creation of {} could not be read back: {}",
                         a.Target),
          .Reason = std::string(kReasonOutcomeUnknown)});
      continue;
    }
    if (found->kind != ReadBack::Kind::Matches) continue;  // not made, or not this run's
    Logf("{} exists as this run asked: its creation was carried out although its answer was lost", a.Target);
    if (!inst) {
      appCreated = true;
      continue;
    }
    InstanceAction d = *inst;
    d.Type = ActionType::Delete;
    deletions.push_back(std::move(d));
  }
  static const config::UlvaneConfig kNoDocument;
  std::vector<InstanceAction> first;
  // Splits off the creations that occupy the name and cloudlet of an instance to restore. If a run
  // replaced "web" on a cloudlet with a new "web", the new one must go before the old can return.
  // A new instance under another name stays in deletions and is removed only after the restores,
  // so its cloudlet is not left empty in between.
  std::erase_if(deletions, [&](const InstanceAction& d) {
    const bool collides = std::ranges::any_of(restores, [&](const Restore& r) {
      return r.record->Key.Name == d.InstanceName &&
             r.record->Key.CloudletKey.Name == d.Target.CloudletName &&
             r.record->Key.CloudletKey.Organization == d.Target.CloudletOrg;
    });
    if (collides) first.push_back(d);
    return collides;
  });
  std::vector<ActionResult> deleted =
      actions_.executeInstanceActionsWithRetry(ctx, first, "delete", kNoDocument);
  // Puts the early deletions back at the front so that deletions[k] and deleted[k] describe the
  // same instance. With two early and three later ones, positions 0 and 1 are the early pair and 2
  // to 4 the rest, which the failure loop below depends on.
  deletions.insert(deletions.begin(), first.begin(), first.end());
  // Each worker writes only the error of its own entry; notes and failures are added afterwards on
  // one thread.
  ForEachAtMost(restores.size(), kMaxParallelInstanceActions, [&](std::size_t k) {
    if (auto r = restoreInstance(ctx, *restores[k].record, restores[k].region); !r)
      restores[k].error = r.error();
  });
  for (const Restore& r : restores) {
    const sdk::AppInstance& inst = *r.record;
    const ResourceNote note{.Resource = "instance",
                            .Target = inst.Key.Name,
                            .Version = inst.AppKey.Version,
                            .Cloudlet = inst.Key.CloudletKey,
                            .Region = r.region};
    if (r.error) {
      failures.push_back(
          RollbackFailure{.Resource = "instance",
                          .Target = inst.Key.Name,
                          .Cloudlet = inst.Key.CloudletKey,
                          .Region = r.region,
                          .Error = Wrapf(*r.error, "failed to restore instance {}: {}", inst.Key.Name),
                          .Reason = {}});
      continue;
    }
    Logf("Restored instance {} of version {}", inst.Key.Name, inst.AppKey.Version);
    // A restored instance is no longer retired, so its earlier note is dropped and it does not
    // appear in both lists.
    std::erase_if(result.Retired, [&](const ResourceNote& n) { return sameInstance(n, inst); });
    result.Restored.push_back(note);
  }

  {
    // Starts after the entries that were already deleted above, so these are not deleted twice.
    std::vector<InstanceAction> rest(deletions.begin() + static_cast<std::ptrdiff_t>(first.size()),
                                     deletions.end());
    std::vector<ActionResult> more =
        actions_.executeInstanceActionsWithRetry(ctx, rest, "delete", kNoDocument);
    deleted.insert(deleted.end(), more.begin(), more.end());
  }
  std::size_t deletionFailures = 0;
  for (std::size_t k = 0; k < deleted.size(); ++k) {
    if (deleted[k].Success) continue;
    ++deletionFailures;
    const config::InfraTemplate& t = deletions[k].Target;
    failures.push_back(RollbackFailure{
        .Resource = "instance",
        .Target = deletions[k].InstanceName,
        .Cloudlet = sdk::CloudletKey{.Organization = t.CloudletOrg, .Name = t.CloudletName},
        .Region = t.Region,
        .Error = Wrapf(*deleted[k].Error, "failed to rollback {}: {}", deletions[k].InstanceName),
        .Reason = {}});
  }
  if (appCreated) {
    const AppState& app = desiredApp(plan);
    const sdk::AppKey key{.Organization = app.Organization, .Name = app.Name, .Version = app.Version};
    // The app's deletion is not attempted while one of its instances could not be deleted. The app
    // is then reported as a rollback failure too, with that as the reason.
    Result<void> r = deletionFailures == 0 ? deleteAppWithRetry(ctx, key, app.Region)
                                           : Result<void>(Fail("some of its instances could not be deleted"));
    if (!r) {
      failures.push_back(RollbackFailure{.Resource = "app",
                                         .Target = app.Name,
                                         .Cloudlet = std::nullopt,
                                         .Region = app.Region,
                                         .Error = Wrapf(r.error(), "failed to rollback {}: {}", app.Name),
                                         .Reason = {}});
    }
  }
  result.RollbackFailures = std::move(failures);
  // Reads the list in result because failures was moved from on the line before. Both flags are
  // true only when no failure was recorded, which includes a run that had nothing to undo.
  result.RollbackPerformed = result.RollbackSuccess = result.RollbackFailures.empty();
  if (result.RollbackFailures.empty()) {
    Logf("Undo completed");
  } else {
    Logf("Undo left {} resource(s) as this run made them", result.RollbackFailures.size());
  }
}

// Works one instance at a time and stops at the first failure. It deletes nothing itself, so a
// caller that stops on its error still has all instances running; copies taken before the failure
// stay in the result.
Result<void> SideBySide::BackupInstances(const Context& ctx, const DeploymentPlan& plan,
                                         const std::vector<std::size_t>& which,
                                         ExecutionResult& result) const {
  static const config::UlvaneConfig kNoDocument;
  for (std::size_t i : which) {
    Result<InstanceBackup> b = actions_.backupInstanceWithRetry(ctx, plan.InstanceActions.at(i), kNoDocument);
    if (!b) {
      // Plain indexing is enough here, because at() has already checked the same position above.
      return Fail(Wrapf(b.error(), "failed to backup instance {} before deletion: {}",
                        plan.InstanceActions[i].InstanceName));
    }
    b->InstanceIndex = i;
    result.DeletedInstancesBackup.push_back(std::move(*b));
  }
  return Ok();
}

}  // namespace ulvane::apply
