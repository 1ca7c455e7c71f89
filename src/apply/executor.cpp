/*
 * Runs a strategy's list of steps against the platform and keeps a journal of what was done.
 * ExecuteSteps walks the list and gives each step to Run, which turns its targets into actions,
 * calls the runner and enters the outcome in one shared ExecutionResult. Retirements and early
 * backup reads may make their calls on threads of their own; their outcomes enter the journal only
 * when the run joins them. A failure ends the run and names the step to undo from, unless the step
 * keeps what is done. The report functions turn a finished result into text.
 */
#include "apply/executor.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <list>
#include <system_error>
#include <thread>

#include "apply/health.hpp"
#include "base/bounded_work.hpp"
#include "base/format.hpp"

namespace ulvane::apply {
namespace {

// The file's app in `region` ("": the first target's region).
const AppState& desiredApp(const DeploymentPlan& plan, const std::string& region = "") {
  // Static because a reference to it is returned: an action without a desired state gives empty
  // names rather than a dangling record.
  static const AppState kEmpty;
  const AppAction& action = plan.AppActionIn(region);
  return action.Desired ? *action.Desired : kEmpty;
}

sdk::AppKey appKey(const AppState& app) {
  return sdk::AppKey{.Organization = app.Organization, .Name = app.Name, .Version = app.Version};
}

// Both indexes of the target must be set; dereferencing an empty one is undefined. An index beyond
// its list throws from at().
const OtherInstance& oldOf(const DeploymentPlan& plan, const StepTarget& t) {
  return plan.Lineage.Versions.at(*t.Version).Instances.at(*t.OldInstance);
}

// An instance action that deletes an old version's instance (its name, cloudlet and region).
InstanceAction oldInstanceAction(const DeploymentPlan& plan, const StepTarget& t) {
  const OtherInstance& old = oldOf(plan, t);
  InstanceAction a;
  a.Type = ActionType::Delete;
  a.InstanceName = old.Instance.Key.Name;
  // Copies the plan's target first for the fields not set below, then overwrites cloudlet and
  // region with the old instance's own. With an index outside the plan, only those three fields
  // are filled.
  if (old.TargetIndex < plan.InstanceActions.size()) a.Target = plan.InstanceActions[old.TargetIndex].Target;
  a.Target.CloudletOrg = old.Instance.Key.CloudletKey.Organization;
  a.Target.CloudletName = old.Instance.Key.CloudletKey.Name;
  a.Target.Region = old.Region;
  // The desired state is where the old instance's organization and app name are carried; the
  // action's other fields do not hold them.
  InstanceState state;
  state.Name = old.Instance.Key.Name;
  state.Organization = old.Instance.Key.Organization;
  state.AppName = old.Instance.AppKey.Name;
  state.AppVersion = old.Instance.AppKey.Version;
  state.Region = old.Region;
  state.CloudletOrg = a.Target.CloudletOrg;
  state.CloudletName = a.Target.CloudletName;
  a.Desired = state;
  a.Reason = fmt::format("retiring version {}", old.Instance.AppKey.Version);
  return a;
}

// The action a target of a step works on.
InstanceAction actionOf(const DeploymentPlan& plan, const StepTarget& t, ActionType type) {
  // A target with both indexes set means an old version's instance and is always a deletion,
  // whatever `type` says. Otherwise t.Instance is a position in the plan.
  if (t.Version && t.OldInstance) return oldInstanceAction(plan, t);
  InstanceAction a = plan.InstanceActions.at(t.Instance);
  // The step decides the type, not the plan: the same planned instance can be deleted by one step
  // and created by a later one. The action is a copy, so the plan stays as it was.
  a.Type = type;
  return a;
}

// retireApp searches the remaining notes by resource, version and region, so these three must be
// filled in as here.
ResourceNote instanceNote(const OtherInstance& old) {
  return ResourceNote{.Resource = "instance",
                      .Target = old.Instance.Key.Name,
                      .Version = old.Instance.AppKey.Version,
                      .Cloudlet = old.Instance.Key.CloudletKey,
                      .Region = old.Region};
}

// An app belongs to a region and not to one cloudlet, hence the empty cloudlet.
ResourceNote appNote(const OtherVersion& v) {
  return ResourceNote{.Resource = "app",
                      .Target = v.App.Key.Name,
                      .Version = v.App.Key.Version,
                      .Cloudlet = std::nullopt,
                      .Region = v.Region};
}

// Raises the first letter only: "blue-green" becomes "Blue-green". The cast to unsigned char is
// needed because toupper is undefined for negative values other than EOF.
std::string title(std::string_view name) {
  std::string t(name);
  if (!t.empty()) t[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
  return t;
}

// Every call of a run through one set of slots, so that steps running side by side stay within
// the one bound of operations in flight.
class BoundedClient final : public UlvaneClientInterface {
 public:
  // `limit` is the number of calls that may be in flight at once over all threads using this
  // client.
  BoundedClient(std::shared_ptr<UlvaneClientInterface> inner, std::size_t limit)
      : inner_(std::move(inner)), slots_(limit) {}

  Result<void> CreateApp(const Context& ctx, const sdk::NewAppInput& input) override {
    // The slot is held until the method returns, with success or failure. The object needs its
    // name: an unnamed temporary would be destroyed before the inner call starts.
    const Slots::Held held(slots_);
    return inner_->CreateApp(ctx, input);
  }
  Result<void> CreateAppInstance(const Context& ctx, const sdk::NewAppInstanceInput& input) override {
    const Slots::Held held(slots_);
    return inner_->CreateAppInstance(ctx, input);
  }
  Result<void> DeleteApp(const Context& ctx, const sdk::AppKey& key, const std::string& region) override {
    const Slots::Held held(slots_);
    return inner_->DeleteApp(ctx, key, region);
  }
  Result<void> DeleteAppInstance(const Context& ctx, const sdk::AppInstanceKey& key,
                                 const std::string& region) override {
    const Slots::Held held(slots_);
    return inner_->DeleteAppInstance(ctx, key, region);
  }
  // Reads take a slot too, so backups compete with creations and deletions for the same bound.
  Result<sdk::App> ShowApp(const Context& ctx, const sdk::AppKey& key, const std::string& region) override {
    const Slots::Held held(slots_);
    return inner_->ShowApp(ctx, key, region);
  }
  Result<sdk::AppInstance> ShowAppInstance(const Context& ctx, const sdk::AppInstanceKey& key,
                                           const sdk::AppKey& appKey, const std::string& region) override {
    const Slots::Held held(slots_);
    return inner_->ShowAppInstance(ctx, key, appKey, region);
  }
  Result<void> UpdateApp(const Context& ctx, const sdk::UpdateAppInput& input) override {
    const Slots::Held held(slots_);
    return inner_->UpdateApp(ctx, input);
  }
  Result<void> UpdateAppInstance(const Context& ctx, const sdk::UpdateAppInstanceInput& input) override {
    const Slots::Held held(slots_);
    return inner_->UpdateAppInstance(ctx, input);
  }

 private:
  std::shared_ptr<UlvaneClientInterface> inner_;
  Slots slots_;
};

// What a step running alongside the others brought back, taken in when the run waits for it.
struct AlongsideCalls {
  // Position in the step list; it finds the step again at the join and decides which of several
  // failures comes first.
  std::size_t index = 0;
  std::vector<ActionResult> retired;                // RetireInstances, one per target
  std::vector<std::optional<InstanceBackup>> read;  // ReadAhead, one per target
  // Stays empty when no thread could be started and the calls ran in place, so the join checks for
  // that.
  std::jthread thread;
  // Set once the calls are over; `failed` is written before it.
  std::atomic<bool> over{false};
  // Not atomic, so another thread may read it only after it has seen `over` as true.
  bool failed = false;
};

// A failed step: the error as the step's own line says it, and as the run returns it.
struct StepFailure {
  Error raw;
  Error wrapped;
};
using StepResult = std::optional<StepFailure>;

// Carries out single steps for ExecuteSteps. It holds references to the plan, the document and the
// journal, which must all outlive it. The const call methods only talk to the platform and return
// what they got; the other methods write the journal and belong to the thread that walks the list.
class Run {
 public:
  Run(const Context& ctx, const ActionRunner& runner, const DeploymentPlan& plan,
      const config::UlvaneConfig& document, const std::string& manifest, ExecutionResult& result)
      : ctx_(ctx), runner_(runner), plan_(plan), document_(document), manifest_(manifest), result_(result) {}

  // Sets position and wave before the step runs, because the results made inside are stamped with
  // them.
  StepResult Do(const Step& step, std::size_t index) {
    index_ = index;
    wave_ = step.Wave;
    // A Log step is left out here since body() logs the same text; otherwise it would appear
    // twice.
    if (!step.Announce.empty() && step.Kind != StepKind::Log) runner_.Log(step.Announce);
    StepResult r = body(step);
    if (!r && !step.Done.empty()) runner_.Log(step.Done);
    return r;
  }

  // The platform calls of a step that runs alongside the others: they touch no part of the
  // journal, so they may run on their own thread while the run goes on.
  void CallAlongside(const Step& step, AlongsideCalls& out) const {
    // Writes to `out` alone. The method is const, so it cannot change index_ or ahead_, which the
    // walking thread uses meanwhile.
    if (step.Kind == StepKind::ReadAhead) {
      out.read = readAheadCalls(step);
    } else {
      out.retired = retireCalls(step);
      out.failed = std::ranges::any_of(out.retired, [](const ActionResult& r) { return !r.Success; });
    }
    // Must stay the last statement: the walking thread takes a true value as leave to read
    // `failed`.
    out.over = true;
  }
  void AnnounceAlongside(const Step& step) const {
    if (!step.Announce.empty()) runner_.Log(step.Announce);
  }
  // Takes in what such a step brought back, as if it had just run.
  StepResult TakeIn(const Step& step, AlongsideCalls& calls) {
    // Other steps may have run since this one started, so its own position and wave are put back
    // before anything is stamped.
    index_ = calls.index;
    wave_ = step.Wave;
    StepResult r;
    if (step.Kind == StepKind::ReadAhead) {
      for (std::size_t k = 0; k < calls.read.size() && k < step.Targets.size(); ++k) {
        // A read that failed leaves no entry, and the backup step then reads that instance itself.
        if (calls.read[k]) ahead_.emplace_back(step.Targets[k], std::move(*calls.read[k]));
      }
    } else {
      r = retireRecord(step, std::move(calls.retired));
    }
    if (!r && !step.Done.empty()) runner_.Log(step.Done);
    return r;
  }

 private:
  // Sends the step to its handler by kind. An empty result means that the run may go on; a failure
  // is judged by settle in ExecuteSteps.
  StepResult body(const Step& step) {
    switch (step.Kind) {
      case StepKind::Log:
        runner_.Log(step.Announce);
        return std::nullopt;
      case StepKind::CreateApp:
        return createApp(step);
      case StepKind::BackupApp:
        return backupApp(step);
      case StepKind::DeleteApp:
        return deleteApp(step);
      case StepKind::CreateInstances:
        return instances(step, ActionType::Create);
      case StepKind::DeleteInstances:
        return instances(step, ActionType::Delete);
      case StepKind::BackupInstances:
        return backupInstances(step);
      case StepKind::WaitHealthy:
        return waitHealthy(step);
      case StepKind::RetireInstances:
        return retireInstances(step);
      case StepKind::RetireApp:
        return retireApp(step);
      case StepKind::Pause:
        return pause(step);
      case StepKind::Hold:
        return hold(step);
      case StepKind::ReadAhead:
        // Only ever run alongside; in place each backup step reads its own.
        return std::nullopt;
    }
    return std::nullopt;
  }

  static StepResult failed(Error raw, Error wrapped) {
    return StepFailure{std::move(raw), std::move(wrapped)};
  }

  // Builds a result for work that has none from the runner, already stamped with position and
  // wave.
  ActionResult outcome(ActionType type, std::string target) const {
    ActionResult r;
    r.Type = type;
    r.Target = std::move(target);
    r.Step = index_;
    r.Wave = wave_;
    return r;
  }

  // Adds position and wave to a result from the runner. The report compares the position with
  // UndoFrom, so an unstamped action would count as undone.
  ActionResult stamped(ActionResult r) const {
    r.Step = index_;
    r.Wave = wave_;
    return r;
  }

  // Works on a copy of the region's app action with the type forced to Create. A failure of
  // unknown outcome is entered twice: among the failures and among the unknown outcomes.
  StepResult createApp(const Step& step) {
    AppAction create = plan_.AppActionIn(step.Region);
    create.Type = ActionType::Create;
    ActionResult r = stamped(runner_.executeAppActionWithRetry(ctx_, create, document_, manifest_));
    r.Region = step.Region;
    if (!r.Success) {
      // Copied out first, because `r` is moved into the journal before the error is used again.
      const Error raw = *r.Error;
      if (r.OutcomeUnknown) result_.UnknownOutcomes.push_back(r);
      result_.FailedActions.push_back(std::move(r));
      return failed(raw, Wrap(raw, "failed to create app"));
    }
    result_.CompletedActions.push_back(std::move(r));
    return std::nullopt;
  }

  // A failed backup is entered as a failed deletion although none was sent, because the deletion
  // is what it prevents.
  StepResult backupApp(const Step& step) {
    Result<AppBackup> backup = runner_.backupAppWithRetry(ctx_, plan_.AppActionIn(step.Region), document_);
    if (!backup) {
      runner_.Logf("Failed to backup app before deletion: {}", backup.error());
      ActionResult r = outcome(ActionType::Delete, desiredApp(plan_, step.Region).Name);
      r.Region = step.Region;
      r.Error = backup.error();
      result_.FailedActions.push_back(std::move(r));
      return failed(backup.error(), Wrap(backup.error(), "failed to backup app before deletion"));
    }
    result_.DeletedAppBackup = std::move(*backup);
    if (!step.EachDone.empty()) runner_.Log(step.EachDone + desiredApp(plan_, step.Region).Name);
    return std::nullopt;
  }

  // Sends a single request through DeleteAppOnce.
  StepResult deleteApp(const Step& step) {
    const AppState& app = desiredApp(plan_, step.Region);
    ActionResult deletion = outcome(ActionType::Delete, app.Name);
    deletion.Region = step.Region;
    if (auto r = runner_.DeleteAppOnce(ctx_, appKey(app), app.Region); !r) {
      deletion.Error = r.error();
      // Its answer may have been lost after the platform deleted it: the undo reads it back.
      deletion.OutcomeUnknown = MayHaveBeenCarriedOut(r.error());
      // Copied here before the next line moves the result away.
      if (deletion.OutcomeUnknown) result_.UnknownOutcomes.push_back(deletion);
      result_.FailedActions.push_back(std::move(deletion));
      return failed(r.error(), Wrap(r.error(), "failed to delete app"));
    }
    deletion.Success = true;
    deletion.Details = fmt::format("Deleted app {}", app.Name);
    result_.CompletedActions.push_back(std::move(deletion));
    return std::nullopt;
  }

  // Every success in list order and the first failure in list order, which fails the step;
  // every failure of unknown outcome is kept for the undo.
  StepResult record(std::vector<ActionResult>& results, const Step& step, std::string_view verb,
                    const std::function<void(const ActionResult&, const StepTarget&)>& onSuccess,
                    const std::function<void(const StepTarget&)>& onFailure) {
    // Only the first failure enters FailedActions. With the outcomes success, failure, success,
    // failure, results 0 and 2 are completed and result 1 fails the step; result 3 shows up only
    // through onFailure and, if its outcome is unknown, in UnknownOutcomes.
    std::optional<StepFailure> first;
    for (std::size_t k = 0; k < results.size(); ++k) {
      // Results and targets are matched by position, so the runner's list must have the same order
      // and length as the step's targets.
      const StepTarget& t = step.Targets[k];
      ActionResult r = stamped(std::move(results[k]));
      // An old instance is mapped to the plan's target on its cloudlet; the report groups by this
      // index.
      r.InstanceIndex = t.Version ? oldOf(plan_, t).TargetIndex : t.Instance;
      r.OldVersion = t.Version;
      r.OldInstance = t.OldInstance;
      if (r.Success) {
        if (!step.EachDone.empty()) runner_.Log(step.EachDone + r.Target);
        // Runs before the move below, while `r` is still whole.
        if (onSuccess) onSuccess(r, t);
        result_.CompletedActions.push_back(std::move(r));
        continue;
      }
      if (onFailure) onFailure(t);
      if (r.OutcomeUnknown) result_.UnknownOutcomes.push_back(r);
      if (!first) {
        // Built before the result is moved away. It needs a set Error in each failed result.
        first = StepFailure{*r.Error, Wrapf(*r.Error, "failed to {} instance {}: {}", verb, r.Target)};
        result_.FailedActions.push_back(std::move(r));
      }
    }
    return first;
  }

  // Creates or deletes all targets of the step; `verb` names the work in the logs and in the
  // step's error.
  StepResult instances(const Step& step, ActionType type) {
    std::vector<InstanceAction> list;
    for (const StepTarget& t : step.Targets) list.push_back(actionOf(plan_, t, type));
    const std::string_view verb = type == ActionType::Create ? "create" : "delete";
    std::vector<ActionResult> results = runner_.executeInstanceActionsWithRetry(ctx_, list, verb, document_);
    return record(results, step, verb, nullptr, nullptr);
  }

  // Takes the targets one after the other and stops at the first failure; backups already taken
  // stay in the journal.
  StepResult backupInstances(const Step& step) {
    static const config::UlvaneConfig kNoDocument;
    for (const StepTarget& t : step.Targets) {
      const InstanceAction a = actionOf(plan_, t, ActionType::Delete);
      const Clock::time_point started = Clock::now();
      // Only a starting value, which one of the two branches below always replaces.
      Result<InstanceBackup> backup = Fail("not read ahead");
      if (auto it = std::ranges::find_if(ahead_, [&](const auto& e) { return e.first == t; });
          it != ahead_.end()) {
        backup = std::move(it->second);
        // Erased once used, so a backup read ahead serves one target only. The value was moved out
        // the line before, as the iterator is invalid from here on.
        ahead_.erase(it);
      } else {
        backup = runner_.backupInstanceWithRetry(ctx_, a, kNoDocument);
      }
      if (!backup) {
        // What cannot be restored is not deleted: the run ends before the deletion.
        runner_.Logf("Failed to backup instance {} before deletion: {}", a.InstanceName, backup.error());
        ActionResult r = outcome(ActionType::Delete, a.InstanceName);
        r.Error = backup.error();
        r.Duration = Clock::now() - started;
        r.InstanceIndex = t.Version ? oldOf(plan_, t).TargetIndex : t.Instance;
        r.OldVersion = t.Version;
        r.OldInstance = t.OldInstance;
        result_.FailedActions.push_back(std::move(r));
        return failed(
            backup.error(),
            Wrapf(backup.error(), "failed to backup instance {} before deletion: {}", a.InstanceName));
      }
      // The backup is tied to its place in the plan here, whether it was read ahead or just now.
      backup->InstanceIndex = t.Version ? oldOf(plan_, t).TargetIndex : t.Instance;
      result_.DeletedInstancesBackup.push_back(std::move(*backup));
      if (!step.EachDone.empty()) runner_.Log(step.EachDone + a.InstanceName);
    }
    return std::nullopt;
  }

  // Looks at planned instances only, by t.Instance. Organization, app name and version come from
  // the app of the first target's region, while each health target keeps its own region.
  StepResult waitHealthy(const Step& step) {
    const AppState& app = desiredApp(plan_);
    std::vector<HealthTarget> targets;
    for (const StepTarget& t : step.Targets) {
      const InstanceAction& a = plan_.InstanceActions.at(t.Instance);
      targets.push_back(
          HealthTarget{.Key = sdk::AppInstanceKey{.Organization = app.Organization,
                                                  .Name = a.InstanceName,
                                                  .CloudletKey = {.Organization = a.Target.CloudletOrg,
                                                                  .Name = a.Target.CloudletName}},
                       .App = appKey(app),
                       .Region = a.Target.Region});
    }
    // Gets the runner's client, so in a run with a client the health checks draw on the same slots
    // as the other calls.
    const HealthChecker checker(runner_.ClientPtr(), runner_.Config(), runner_.Profile(), runner_.Logger());
    if (auto r = checker.WaitAllReady(ctx_, targets, runner_.InFlight()); !r)
      return failed(r.error(), Wrap(r.error(), "health check failed"));
    return std::nullopt;
  }

  // One attempt each, at most InFlight() at once; a read that fails is left to the backup step.
  std::vector<std::optional<InstanceBackup>> readAheadCalls(const Step& step) const {
    static const config::UlvaneConfig kNoDocument;
    // One empty slot per target, sized in advance, so that calls running at once write to separate
    // elements.
    std::vector<std::optional<InstanceBackup>> out(step.Targets.size());
    ForEachAtMost(step.Targets.size(), runner_.InFlight(), [&](std::size_t k) {
      const StepTarget& t = step.Targets[k];
      // After a stop the remaining reads are skipped and their slots stay empty, which looks the
      // same as a failed read.
      if (ctx_.Err()) return;
      Result<InstanceBackup> backup =
          runner_.backupInstance(ctx_, actionOf(plan_, t, ActionType::Delete), kNoDocument);
      if (backup) out[k] = std::move(*backup);
    });
    return out;
  }

  // Makes the calls of a retirement without entering them, so that it can run beside other steps;
  // retireRecord does the entering.
  std::vector<ActionResult> retireCalls(const Step& step) const {
    std::vector<InstanceAction> list;
    for (const StepTarget& t : step.Targets) list.push_back(actionOf(plan_, t, ActionType::Delete));
    static const config::UlvaneConfig kNoDocument;
    return runner_.executeInstanceActionsWithRetry(ctx_, list, "delete", kNoDocument);
  }

  // In place the two halves simply follow each other; alongside, other steps may run between them.
  StepResult retireInstances(const Step& step) { return retireRecord(step, retireCalls(step)); }

  StepResult retireRecord(const Step& step, std::vector<ActionResult> results) {
    // Where a failure keeps the run's outcome, the report must say what happened: a retirement
    // whose answer was lost is read back now (no undo will).
    if (step.Keeps) {
      // Has to come before record(), which sorts the results into completed and failed and would
      // otherwise go by the unsettled state.
      for (std::size_t k = 0; k < results.size(); ++k) {
        ActionResult& r = results[k];
        if (r.Success || !r.OutcomeUnknown) continue;
        const OtherInstance& old = oldOf(plan_, step.Targets[k]);
        Result<bool> there = runner_.StillThere(ctx_, old.Instance.Key, old.Region);
        // When the read-back fails as well, nothing is learned: the result stays failed and its
        // outcome unknown.
        if (!there) continue;
        r.OutcomeUnknown = false;
        if (*there) {
          runner_.Logf("{} on {} is still there: its deletion was not carried out", r.Target,
                       old.Instance.Key.CloudletKey.Name);
          // Stays a failure and is listed as remaining, but no longer as unknown.
          continue;
        }
        runner_.Logf("{} on {} is gone: its deletion was carried out although its answer was lost", r.Target,
                     old.Instance.Key.CloudletKey.Name);
        // Turned into a success, so that record() lists the instance as retired and completed.
        r.Success = true;
        r.Error.reset();
      }
    }
    StepResult r = record(
        results, step, "retire",
        [&](const ActionResult&, const StepTarget& t) {
          const OtherInstance& old = oldOf(plan_, t);
          runner_.Logf("Retired instance {} on {}:{}", old.Instance.Key.Name,
                       old.Instance.Key.CloudletKey.Organization, old.Instance.Key.CloudletKey.Name);
          // Retired and Remaining are what the run tells about the old version; each target of the
          // step ends up in one of the two.
          result_.Retired.push_back(instanceNote(old));
        },
        [&](const StepTarget& t) { result_.Remaining.push_back(instanceNote(oldOf(plan_, t))); });
    return r;
  }

  StepResult retireApp(const Step& step) {
    const OtherVersion& v = plan_.Lineage.Versions.at(*step.Version);
    const std::string& version = v.App.Key.Version;
    // Reads the notes left by earlier retirements, so those must have been taken in before this
    // step runs. Version and region must both match: an instance left in one region does not hold
    // back the app of another.
    const bool leftHere = std::ranges::any_of(result_.Remaining, [&](const ResourceNote& n) {
      return n.Resource == "instance" && n.Version == version && n.Region == v.Region;
    });
    // Not a failure of this step, since the instance that remains was already reported by its own.
    if (leftHere) {
      runner_.Logf("Keeping application {} version {}: some of its instances remain", v.App.Key.Name,
                   version);
      result_.Remaining.push_back(appNote(v));
      return std::nullopt;
    }
    const Clock::time_point started = Clock::now();
    Result<void> r = runner_.DeleteAppRetried(ctx_, v.App.Key, v.Region);
    ActionResult done = outcome(ActionType::Delete, v.App.Key.Name);
    done.Success = r.has_value();
    if (!r) done.Error = r.error();
    done.Duration = Clock::now() - started;
    done.Details = fmt::format("Retired app {} version {}", v.App.Key.Name, version);
    done.OldVersion = step.Version;
    if (r) {
      runner_.Logf("Retired application {} version {}", v.App.Key.Name, version);
      result_.Retired.push_back(appNote(v));
      result_.CompletedActions.push_back(std::move(done));
      return std::nullopt;
    }
    // A refused app is noted as remaining and as a failed action: the first is for the summary,
    // the second carries the error.
    result_.Remaining.push_back(appNote(v));
    result_.FailedActions.push_back(std::move(done));
    return failed(r.error(),
                  Wrapf(r.error(), "failed to retire app {} version {}: {}", v.App.Key.Name, version));
  }

  StepResult pause(const Step& step) {
    runner_.Logf("Waiting {} for namespace termination to complete...", step.Pause);
    const Activity waiting(runner_.Config().Activities,
                           fmt::format("waiting {} for namespace termination", step.Pause));
    // An interrupted wait fails the step; the same error serves for the log line and for the run.
    if (auto waited = SleepFor(ctx_, step.Pause); !waited) return failed(waited.error(), waited.error());
    return std::nullopt;
  }

  // Shown on the live line, interruptible as any wait.
  StepResult hold(const Step& step) {
    const Activity waiting(runner_.Config().Activities,
                           step.Activity.empty() ? step.Announce : step.Activity);
    // A configured RolloutSleep takes the place of the ordinary wait and must honour the context
    // in the same way, since its error ends the hold.
    const auto& sleep = runner_.Config().RolloutSleep;
    Result<void> waited = sleep ? sleep(ctx_, step.Pause) : SleepFor(ctx_, step.Pause);
    if (!waited) return failed(waited.error(), waited.error());
    return std::nullopt;
  }

  const Context& ctx_;
  const ActionRunner& runner_;
  const DeploymentPlan& plan_;
  const config::UlvaneConfig& document_;
  const std::string& manifest_;
  ExecutionResult& result_;
  // Position and wave of the step at hand, set by Do and TakeIn and copied into each result.
  std::size_t index_ = 0;
  int wave_ = 0;
  // Backups read ahead of their BackupInstances step.
  std::vector<std::pair<StepTarget, InstanceBackup>> ahead_;
};

// Tells the observer which wave of the rollout the run is in, and records each wave it went into.
class WaveTracker {
 public:
  // Keeps plain pointers into the runner's configuration, so the runner must outlive the tracker.
  // Without an observer the waves are still recorded in the result.
  WaveTracker(const ActionRunner& runner, const DeploymentPlan& plan, ExecutionResult& result)
      : observer_(runner.Config().Activities.get()), plan_(plan), result_(result) {
    if (runner.Config().Rollout) rollout_ = &*runner.Config().Rollout;
  }

  // Step `index`, of wave `wave` (0: none), is next.
  void Next(int wave, std::size_t index) {
    // Steps of the same wave change nothing. For steps of waves 1, 1, 0, 2 wave 1 starts at step 0
    // and ends at step 2, and wave 2 starts at step 3.
    if (wave == current_) return;
    End(WaveEnd::Passed);
    if (wave <= 0) return;
    current_ = wave;
    // Entered as passed from the start; End writes the real ending over it.
    result_.Waves.push_back(WaveRecord{.Wave = wave, .FirstStep = index, .End = WaveEnd::Passed});
    if (observer_) observer_->WaveStarted(note(wave));
  }

  // The wave in progress ended so.
  void End(WaveEnd end) {
    // Without a wave in progress there is no record to close, and back() on an empty list would be
    // undefined.
    if (current_ <= 0) return;
    result_.Waves.back().End = end;
    if (observer_) {
      observer_->WaveEnded(note(current_), end == WaveEnd::Passed   ? "passed"
                                           : end == WaveEnd::Failed ? "failed"
                                                                    : "stopped");
    }
    current_ = 0;
  }

 private:
  WaveNote note(int wave) const {
    WaveNote n{.Wave = wave, .Waves = 0, .Regions = {}, .Cloudlets = {}};
    // Without a rollout plan, or with a wave number beyond it, the note carries the number alone
    // and a total of 0.
    if (!rollout_ || wave > static_cast<int>(rollout_->Waves.size())) return n;
    n.Waves = static_cast<int>(rollout_->Waves.size());
    // Waves are counted from 1 and the list from 0. The check above keeps the upper end in range,
    // and Next and End keep out numbers below 1.
    const config::WavePlan& w = rollout_->Waves[static_cast<std::size_t>(wave - 1)];
    n.Regions = w.Regions;
    for (std::size_t i : w.Targets) {
      // Positions the plan does not have are left out rather than read past the end.
      if (i >= plan_.InstanceActions.size()) continue;
      const config::InfraTemplate& t = plan_.InstanceActions[i].Target;
      n.Cloudlets.push_back(WaveNote::Cloudlet{.Organization = t.CloudletOrg, .Name = t.CloudletName});
    }
    return n;
  }

  // Not owned, and null when no observer is configured, so each use checks it.
  ActivityObserver* observer_;
  const DeploymentPlan& plan_;
  ExecutionResult& result_;
  const config::RolloutPlan* rollout_ = nullptr;
  // 0 while no wave is in progress, the same value as a step outside any wave.
  int current_ = 0;
};

// The kinds before which a stop is checked in the main loop; other kinds meet a stop inside their
// own calls and waits.
bool retires(StepKind k) {
  return k == StepKind::RetireInstances || k == StepKind::RetireApp;
}

}  // namespace

// Runs the steps in order and ends in one of three ways: a failure with the position to undo from,
// a failure that keeps the new version, or success. It undoes nothing itself; UndoFrom and the
// journal are there for the caller.
Outcome<ExecutionResult> ExecuteSteps(const Context& ctx, const StrategyEntry& strategy,
                                      const std::vector<Step>& steps, const ActionRunner& given,
                                      const DeploymentPlan& plan, const config::UlvaneConfig& document,
                                      const std::string& manifestContent) {
  const Clock::time_point start = Clock::now();
  // Steps that run alongside each other share one bound of calls in flight.
  const bool parallel = given.InFlight() > 1;
  // Wraps the client so that all calls of the run share InFlight() slots. A runner without a
  // client is used as it is.
  const ActionRunner runner =
      given.ClientPtr()
          ? given.WithClient(std::make_shared<BoundedClient>(given.ClientPtr(), given.InFlight()))
          : given;
  runner.Logf("Starting {} deployment strategy for: {}", strategy.Name, plan.ConfigName);
  ExecutionResult result;
  // The result only points to the plan, so the plan must outlive it; CloudletReport follows this
  // pointer later.
  result.Plan = &plan;
  Run run(ctx, runner, plan, document, manifestContent, result);
  WaveTracker waves(runner, plan, result);
  std::optional<Error> kept;  // the first failure of a step that keeps what is done
  std::optional<std::size_t> failedAt;
  std::optional<StepFailure> failure;
  // The checkpoint in force at each step: a failure there undoes from it on.
  std::vector<std::size_t> undoFrom(steps.size(), 0);
  // With six steps and checkpoints at 2 and 4 this gives 0, 0, 2, 2, 4, 4, so a failure at step 3
  // is undone from step 2 on.
  for (std::size_t i = 0, from = 0; i < steps.size(); ++i) {
    if (steps[i].Checkpoint) from = i;
    undoFrom[i] = from;
  }
  // A failure ends the run unless its step keeps what is done; of several, the first in list order
  // is the run's.
  auto settle = [&](std::size_t i, StepResult f) {
    // Returns true only when the run has to end, so an empty outcome and a kept failure both give
    // false.
    if (!f) return false;
    const Step& step = steps[i];
    if (!step.FailedLine.empty()) runner.Logf("{}{}", step.FailedLine, f->raw);
    if (step.Keeps) {
      if (!kept) kept = f->wrapped;
      return false;
    }
    // Steps alongside report later than they stand in the list, so the lowest position wins and
    // not the first to arrive.
    if (!failedAt || i < *failedAt) {
      failedAt = i;
      failure = std::move(f);
    }
    return true;
  };
  // A list and not a vector, because each thread holds a reference to its entry and adding to a
  // list does not move the others.
  std::list<AlongsideCalls> alongside;
  // Waits for every step running alongside and takes in what each did, in list order.
  auto join = [&] {
    bool ended = false;
    for (AlongsideCalls& calls : alongside) {
      if (calls.thread.joinable()) calls.thread.join();
      // settle stands left of "||" on purpose: the other way round, TakeIn would be skipped after
      // the first failure and those outcomes would be missing from the journal.
      ended = settle(calls.index, run.TakeIn(steps[calls.index], calls)) || ended;
    }
    alongside.clear();
    return ended;
  };
  // A step alongside that has failed ends the run before the next step, not only where it is
  // waited for.
  auto failedAlongside = [&] {
    // `over` is tested first, and `failed` is read only once it is true.
    return std::ranges::any_of(alongside, [](const AlongsideCalls& c) { return c.over && c.failed; });
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    // After a kept failure only further steps that keep may run; the first one that does not ends
    // the loop.
    if (kept && !step.Keeps) break;
    waves.Next(step.Wave, i);
    // Pauses and holds wait for the work alongside even without Joins, so their time starts only
    // after that work is done.
    const bool waits =
        step.Joins || step.Kind == StepKind::Pause || step.Kind == StepKind::Hold || failedAlongside();
    if (waits && join()) break;
    // A stop before a retirement ends the run: the old version stays as it is.
    if (auto stopped = ctx.Err(); stopped && retires(step.Kind) && !kept) {
      if (settle(i, StepFailure{*stopped, *stopped})) break;
      continue;
    }
    const bool besides =
        step.Kind == StepKind::ReadAhead || (step.Alongside && step.Kind == StepKind::RetireInstances);
    if (besides && parallel) {
      run.AnnounceAlongside(step);
      AlongsideCalls& calls = alongside.emplace_back();
      // Set before the thread starts, since the join finds the step and stamps the results by it.
      calls.index = i;
      // Captures by reference; the run, the step and the list entry all stay in place until the
      // join.
      auto body = [&run, &step, &calls] { run.CallAlongside(step, calls); };
      try {
        calls.thread = std::jthread(body);
      } catch (const std::system_error&) {
        body();  // no thread to spare: in place
      }
      continue;
    }
    if (step.Kind == StepKind::ReadAhead) continue;  // one at a time: each backup step reads its own
    StepResult f = run.Do(step, i);
    // What runs alongside is taken in before a failure is: the undo needs all of it.
    if (f && !step.Keeps) join();
    // A kept failure gives false here and the loop goes on to the next step.
    if (settle(i, std::move(f))) break;
  }
  // Needed after a break as well as at the normal end: threads may still be running, and their
  // outcomes must be in the journal before the result is read or moved. The return value can be
  // dropped because settle has already noted any failure.
  join();
  result.Duration = Clock::now() - start;
  if (failedAt) {
    // A cancelled context marks the wave as stopped; any other cause marks it as failed.
    waves.End(ctx.Err() ? WaveEnd::Stopped : WaveEnd::Failed);
    result.UndoFrom = undoFrom[*failedAt];
    // settle sets `failure` together with failedAt, so it has a value here.
    result.Error = failure->wrapped;
    return Outcome<ExecutionResult>{std::move(result), failure->wrapped};
  }
  // A retirement that failed leaves its wave serving the new version: it passed.
  waves.End(WaveEnd::Passed);
  if (kept) {
    // The new version is healthy and serving: it stays, and a later run retires the rest.
    result.FailureSettled = true;
    runner.Logf("The new version is serving; {} old resource(s) remain", result.Remaining.size());
    Error err = Wrap(*kept, "the new version is serving, but retiring the old one failed");
    result.Error = err;
    return Outcome<ExecutionResult>{std::move(result), std::move(err)};
  }
  // Reached with no ending failure and no kept one.
  result.Success = result.FailedActions.empty();
  runner.Logf("{} deployment completed successfully in {}", title(strategy.Name), result.Duration);
  return Outcome<ExecutionResult>{std::move(result), std::nullopt};
}

// Gives one line per planned instance that had something done, in plan order, with its actions
// joined by commas. Those without an entry get no line.
std::vector<std::string> CloudletReport(const ExecutionResult& result) {
  // Stands in when the result has no plan: the list of targets is then empty, and so is the
  // report.
  static const DeploymentPlan kNoPlan;
  const DeploymentPlan& plan = result.Plan ? *result.Plan : kNoPlan;
  auto cloudletOf = [&](const ActionResult& a) -> std::optional<std::size_t> {
    // App actions carry no instance index and so stay out of the report, as does an index beyond
    // the plan.
    if (!a.InstanceIndex || *a.InstanceIndex >= plan.InstanceActions.size()) return std::nullopt;
    return a.InstanceIndex;
  };
  auto failedUndo = [&](const std::string& target, const config::InfraTemplate& t) {
    // Compares organization and cloudlet as well as the name, because instances on different
    // cloudlets may share one.
    return std::ranges::any_of(result.RollbackFailures, [&](const RollbackFailure& f) {
      return f.Target == target && f.Cloudlet && f.Cloudlet->Organization == t.CloudletOrg &&
             f.Cloudlet->Name == t.CloudletName;
    });
  };
  std::vector<std::vector<std::string>> done(plan.InstanceActions.size());
  for (const ActionResult& a : result.CompletedActions) {
    const std::optional<std::size_t> i = cloudletOf(a);
    if (!i || (a.Type != ActionType::Create && a.Type != ActionType::Delete)) continue;
    const config::InfraTemplate& t = plan.InstanceActions[*i].Target;
    const bool created = a.Type == ActionType::Create;
    std::string what = fmt::format("{} {}",
                                   created        ? "created"
                                   : a.OldVersion ? "retired"
                                                  : "deleted",
                                   a.Target);
    // Only steps from UndoFrom on were undone. With UndoFrom 4, a creation in step 2 gets no
    // suffix, while one in step 5 reads "(removed again)" or, if its undo failed, "(left in
    // place)". An action without a step counts as undone.
    if (result.RollbackAttempted && (!a.Step || *a.Step >= result.UndoFrom)) {
      const bool failed = failedUndo(a.Target, t);
      what += created ? (failed ? " (left in place)" : " (removed again)")
                      : (failed ? " (not restored)" : " (restored)");
    }
    done[*i].push_back(std::move(what));
  }
  // Added after the completed actions, so on each line the unanswered requests come last.
  for (const ActionResult& a : result.UnknownOutcomes) {
    if (const std::optional<std::size_t> i = cloudletOf(a)) {
      done[*i].push_back(fmt::format("{} of {} got no answer",
                                     a.Type == ActionType::Create ? "creation" : "deletion", a.Target));
    }
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < done.size(); ++i) {
    if (done[i].empty()) continue;
    const config::InfraTemplate& t = plan.InstanceActions[i].Target;
    out.push_back(fmt::format("{}:{}: {}", t.CloudletOrg, t.CloudletName, fmt::join(done[i], ", ")));
  }
  return out;
}

// Folds all undo failures into one error that gives their count and texts in list order. An empty
// list still yields an error, with a count of 0, so the caller decides whether there is one to
// report.
Error RollbackError(const std::vector<RollbackFailure>& failures) {
  std::vector<Error> errors;
  errors.reserve(failures.size());
  for (const RollbackFailure& f : failures) errors.push_back(f.Error);
  return Errorf("rollback encountered {} errors: {}", errors.size(), FormatErrors(errors));
}

}  // namespace ulvane::apply
