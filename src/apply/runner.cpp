// The single platform calls of a run, the one retry loop, the backups and restores, and running
// a list of instance actions a few at once.
#include "apply/runner.hpp"

#include <algorithm>
#include <functional>

#include "config/unicode_text.hpp"
#include "sdk/codec/raw_json.hpp"
#include "sdk/errors.hpp"

namespace ulvane::apply {
namespace {

// Plans that did not come from the planner may lack a desired state (a "NONE" instance action
// passes validation without one); such actions then work with empty names instead of failing
// on a missing record.
const InstanceState& desiredOf(const InstanceAction& action) {
  // Static because the function returns a reference: a local empty record would be gone once the
  // call returned. Its first use may come from several threads at once, which C++ static
  // initialisation handles.
  static const InstanceState kEmpty;
  // With a desired state present, the reference points into `action` itself, so it must not be
  // kept longer than the action.
  return action.Desired ? *action.Desired : kEmpty;
}

const AppState& desiredOf(const AppAction& action) {
  static const AppState kEmpty;
  return action.Desired ? *action.Desired : kEmpty;
}

// Creation, deletion and backup all build their key here, so they address the same instance for
// the same action. The organization comes from the desired state and is empty without one; the
// rest comes from the action and its target.
sdk::AppInstanceKey instanceKey(const InstanceAction& action) {
  return sdk::AppInstanceKey{
      .Organization = desiredOf(action).Organization,
      .Name = action.InstanceName,
      .CloudletKey =
          sdk::CloudletKey{.Organization = action.Target.CloudletOrg, .Name = action.Target.CloudletName},
  };
}

// Lower case lets the type stand inside a sentence: a type printed as "CREATE" gives "Successfully
// created instance" once the caller appends the "d".
std::string lowered(ActionType t) {
  return config::ToLowerForCompare(String(t));
}

}  // namespace

// The order of the two checks matters. A 400 whose message says "being terminated" is retried when
// the flag is set, because the text is looked at before any status; with the flag off, the same
// error is final.
bool IsRetryableError(const std::optional<Error>& err, const EngineProfile& profile) {
  if (!err) return false;
  if (profile.RetryBeingTerminated &&
      config::ToLowerForCompare(err->Message()).find("being terminated") != std::string::npos) {
    return true;
  }
  // The whole chain is walked because the calls below wrap the client's error ("failed to create
  // instance") before the loop sees it. A 503 does not end the walk, so a 4xx deeper in the chain
  // still decides.
  for (std::optional<Error> e = err; e; e = e->Cause()) {
    if (const sdk::APIError* api = e->Payload<sdk::APIError>()) {
      if (api->StatusCode >= 400 && api->StatusCode <= 499) return false;
    }
  }
  // Reached by server errors such as 503 and by errors that carry no API status at all.
  return true;
}

ActionRunner::ActionRunner(std::shared_ptr<UlvaneClientInterface> client, StrategyConfig config,
                           EngineProfile profile, LoggerPtr logger, std::string logPrefix)
    : client_(std::move(client)),
      config_(std::move(config)),
      profile_(profile),
      logger_(std::move(logger)),
      prefix_(std::move(logPrefix)) {}

// Both special flags start off. withRetry sets AbsenceIsFinal from its argument and
// DeleteAppRetried turns on RetryBeingTerminated, each on its own copy.
RetryPolicy ActionRunner::ActionPolicy(std::string retrying, std::string failing) const {
  return RetryPolicy{.MaxRetries = config_.MaxRetries,
                     .Delay = config_.RetryDelay,
                     .Retrying = std::move(retrying),
                     .Failing = std::move(failing),
                     .AbsenceIsFinal = false,
                     .RetryBeingTerminated = false};
}

// Runs on the caller's thread and returns only when the loop is over, so `attempt` may capture the
// caller's locals by reference. Err is set for each ending but Done, which lets callers
// dereference it after checking Ended.
Attempts ActionRunner::Retry(const Context& ctx, const RetryPolicy& policy, const Activity* activity,
                             const std::function<Result<void>()>& attempt) const {
  const Clock::time_point start = Clock::now();
  Attempts out;
  // A negative setting counts as no retries. Without the clamp, -1 would skip the loop body and
  // return the default Done, a success without a single attempt.
  const int maxRetries = std::max(policy.MaxRetries, 0);
  const bool quiet = policy.Retrying.empty();
  EngineProfile rule = profile_;
  // The policy can only widen the profile's rule, never narrow it. The change is made on a copy,
  // since the runner is shared between threads.
  rule.RetryBeingTerminated = rule.RetryBeingTerminated || policy.RetryBeingTerminated;
  for (int n = 0; n <= maxRetries; ++n) {
    if (n > 0) {
      // The two counts differ on purpose: the log numbers retries, the activity numbers attempts.
      // With MaxRetries 5, the first retry logs "attempt 1/5" and the activity is told 2 of 6.
      if (!quiet) Logf("Retrying {} (attempt {}/{})", policy.Retrying, n, maxRetries);
      if (activity) activity->Retrying(n + 1, maxRetries + 1, policy.Delay);
      // The pause is where the loop itself notices that the context has ended. The context's error
      // then replaces the last attempt's, and Made does not count the attempt that was never
      // started.
      if (auto waited = SleepFor(ctx, policy.Delay); !waited) {
        out.Ended = Attempts::End::Stopped;
        out.Err = waited.error();
        break;
      }
    }
    ++out.Made;
    Result<void> done = attempt();
    if (done) {
      out.Ended = Attempts::End::Done;
      // Drops the error of an earlier failed attempt, so that a success on a later try carries
      // none.
      out.Err.reset();
      break;
    }
    out.Err = done.error();
    // The absence check stands beside the retry rule, so with AbsenceIsFinal a not-found error
    // ends the loop even if the rule would have allowed another attempt.
    if (!IsRetryableError(out.Err, rule) || (policy.AbsenceIsFinal && sdk::IsNotFound(*out.Err))) {
      if (!quiet) Logf("Failed to {}: {} (non-retryable error, giving up)", policy.Failing, *out.Err);
      out.Ended = Attempts::End::NonRetryable;
      break;
    }
    // Provisional: it stands only if no attempt is left. A later pass overwrites it with Done,
    // NonRetryable or Stopped.
    out.Ended = Attempts::End::Exhausted;
    // The last failure gets no "will retry" line. With MaxRetries 2, that line can follow attempts
    // 1 and 2 but not attempt 3.
    if (n < maxRetries && !quiet) Logf("Failed to {}: {} (will retry)", policy.Failing, *out.Err);
  }
  // Includes the pauses between attempts, not just the time spent in calls.
  out.Took = Clock::now() - start;
  return out;
}

std::vector<ActionResult> ActionRunner::executeInstanceActionsWithRetry(
    const Context& ctx, const std::vector<InstanceAction>& actions, std::string_view operation,
    const config::UlvaneConfig& document) const {
  // Sized before any work starts: the parallel calls assign to existing elements and never grow
  // the vector, and result i belongs to action i whatever finishes first.
  std::vector<ActionResult> results(actions.size());
  // Each slot is written by exactly one call.
  ForEachAtMost(actions.size(), InFlight(), [&](std::size_t i) {
    results[i] = executeInstanceActionWithRetry(ctx, actions[i], operation, document);
  });
  return results;
}

ActionResult ActionRunner::executeInstanceActionWithRetry(const Context& ctx, const InstanceAction& action,
                                                          std::string_view operation,
                                                          const config::UlvaneConfig& document) const {
  // Lives outside the attempt lambda so that it spans all attempts of this action. Once an attempt
  // may have been carried out unseen, the flag stays set, and a later refusal is judged in that
  // light.
  bool unanswered = false;
  const std::string_view doing = operation == "create"   ? "creating"
                                 : operation == "delete" ? "deleting"
                                                         : operation;
  const Activity activity(config_.Activities,
                          fmt::format("{} instance {} on {}:{}", doing, action.InstanceName,
                                      action.Target.CloudletOrg, action.Target.CloudletName));
  // The two phrases complete different log lines: "Retrying create for instance web" and "Failed
  // to create instance web". `operation` supplies wording only; the call made depends on the
  // action's type.
  ActionResult result = withRetry(
      ctx, fmt::format("{} for instance {}", operation, action.InstanceName),
      fmt::format("{} instance {}", operation, action.InstanceName), activity, [&]() -> Result<void> {
        if (action.Type == ActionType::Create) {
          // Stopped before the call: nothing goes out, so the outcome is known.
          if (auto stopped = ctx.Err()) return Fail(*stopped);
          const std::string owner = fmt::format("{} on {}:{}", action.InstanceName, action.Target.CloudletOrg,
                                                action.Target.CloudletName);
          return settleCreation(createInstance(ctx, document, action), unanswered, "Instance " + owner, owner,
                                [&] { return ReadBackInstance(*client_, ctx, document, action); });
        }
        if (action.Type == ActionType::Delete) {
          Result<void> r = deleteInstance(ctx, action);
          // Deletions are not read back here. If a first attempt may have been carried out and the
          // second is answered 404, the loop ends as non-retryable and the result is marked
          // OutcomeUnknown, leaving it to the caller to find out, for instance with StillThere.
          if (!r) unanswered = unanswered || MayHaveBeenCarriedOut(r.error());
          return r;
        }
        return Fail(Errorf("unsupported action type: {}", action.Type));
      });
  // withRetry fills only Success, Error and Duration; the fields that describe the action are
  // added here.
  result.Type = action.Type;
  result.Target = action.InstanceName;
  // A success settles the matter, so the flag counts only for a failed action.
  result.OutcomeUnknown = !result.Success && unanswered;
  if (result.Success)
    result.Details = fmt::format("Successfully {}d instance {}", lowered(action.Type), action.InstanceName);
  return result;
}

// Works like the creation branch for instances, with the app's own call and read-back. The
// action's type is only copied into the result: each attempt goes through updateApplication, which
// creates the app.
ActionResult ActionRunner::executeAppActionWithRetry(const Context& ctx, const AppAction& action,
                                                     const config::UlvaneConfig& document,
                                                     const std::string& manifestContent) const {
  bool unanswered = false;
  const AppState& desired = desiredOf(action);
  const Activity activity(
      config_.Activities,
      fmt::format("creating app {}/{} version {}", desired.Organization, desired.Name, desired.Version));
  ActionResult result = withRetry(ctx, "app update", "update app", activity, [&]() -> Result<void> {
    if (auto stopped = ctx.Err()) return Fail(*stopped);
    // The platform call runs while the arguments are evaluated, so settleCreation receives a
    // finished outcome. The read-back is passed as a function because it costs another call and is
    // needed only after a lost answer.
    return settleCreation(
        updateApplication(ctx, action, document, manifestContent), unanswered,
        fmt::format("Application {}/{} version {}", desired.Organization, desired.Name, desired.Version),
        fmt::format("app {} version {} in region {}", desired.Name, desired.Version, desired.Region),
        [&] { return ReadBackApp(*client_, ctx, action, manifestContent); });
  });
  result.Type = action.Type;
  result.Target = desiredOf(action).Name;
  result.OutcomeUnknown = !result.Success && unanswered;
  if (result.Success) result.Details = fmt::format("Successfully updated application {}", result.Target);
  return result;
}

ActionResult ActionRunner::withRetry(const Context& ctx, std::string_view retrying, std::string_view failing,
                                     const Activity& activity, const std::function<Result<void>()>& attempt,
                                     bool absenceIsFinal) const {
  RetryPolicy policy = ActionPolicy(std::string(retrying), std::string(failing));
  policy.AbsenceIsFinal = absenceIsFinal;
  // Translates the loop's ending into an action result; the log lines have already been written by
  // Retry.
  const Attempts tried = Retry(ctx, policy, &activity, attempt);
  ActionResult result;
  result.Success = tried.Ended == Attempts::End::Done;
  switch (tried.Ended) {
    case Attempts::End::Done:
      break;
    case Attempts::End::Stopped:
      // Passed on unwrapped, so the caller sees the context's own error rather than a failure of
      // the action.
      result.Error = tried.Err;
      break;
    case Attempts::End::NonRetryable:
      result.Error = Wrap(*tried.Err, "non-retryable error");
      break;
    case Attempts::End::Exhausted:
      // Counts attempts, not retries: MaxRetries 5 reads "failed after 6 attempts". The clamp
      // mirrors the one in Retry, so a negative setting reads as 1.
      result.Error = Wrapf(*tried.Err, "failed after {} attempts: {}", std::max(policy.MaxRetries, 0) + 1);
      break;
  }
  result.Duration = tried.Took;
  return result;
}

// Example: attempt 1 ends without an answer, sets `unanswered` and is returned for a retry.
// Attempt 2 is refused with a 409, the read-back matches, and the creation counts as done. Without
// this step the 409, a client error, would end the loop as a failure although the resource was
// created. `what` must not be empty, since its first letter is split off for a message.
Result<void> ActionRunner::settleCreation(Result<void> attempt, bool& unanswered, std::string_view what,
                                          std::string_view owner,
                                          const std::function<Result<ReadBack>()>& readBack) const {
  if (attempt) return attempt;
  const Error err = attempt.error();
  // Taken before the flag is updated, so that the current error is not mistaken for an earlier
  // attempt without an answer.
  const bool earlierUnanswered = unanswered;
  unanswered = unanswered || MayHaveBeenCarriedOut(err);
  // Ordinary failures leave here unchanged, with `unanswered` brought up to date for the next
  // attempt.
  if (!ExistsAfterLostAnswer(err, earlierUnanswered)) return attempt;
  Result<ReadBack> found = readBack();
  // The read's error is returned in place of the 409, which would stop the loop. The retry rule
  // then judges the read's error: a 503 leads to another attempt, a 403 ends the loop.
  if (!found) {
    // Not knowing whether the resource is this run's, the attempt may be repeated: the next one
    // is refused the same way and reads it back again.
    return Fail(Wrapf(found.error(), "failed to read back {} after a lost answer: {}",
                      config::ToLowerForCompare(what.substr(0, 1)) + std::string(what.substr(1))));
  }
  if (found->kind != ReadBack::Kind::Matches) {
    // An absent resource has nothing to compare, so it gets a fixed text instead of a list of
    // differences.
    const std::string differences =
        found->kind == ReadBack::Kind::Absent ? std::string("not found when read back") : found->differences;
    Logf("{} exists but not as this run asked ({}): it is not this run's creation", what, differences);
    // The 409 stays in the chain: a client error, so the loop does not repeat the attempt.
    return Fail(Wrapf(err, "{} was changed by someone else during this run ({}): {}", owner, differences));
  }
  Logf(
      "{} exists as this run asked: the platform carried out an earlier attempt whose answer was lost; "
      "counted as created",
      what);
  return Ok();
}

Result<void> ActionRunner::createInstance(const Context& ctx, const config::UlvaneConfig& document,
                                          const InstanceAction& action) const {
  const InstanceState& desired = desiredOf(action);
  sdk::NewAppInstanceInput input;
  input.Region = action.Target.Region;
  input.AppInst.Key = instanceKey(action);
  // The app key mixes two sources: the organization comes from the desired state, the name and
  // version from the document.
  input.AppInst.AppKey = sdk::AppKey{.Organization = desired.Organization,
                                     .Name = document.Metadata.Name,
                                     .Version = document.Metadata.AppVersion};
  input.AppInst.Flavor.Name = action.Target.FlavorName;
  if (auto r = client_->CreateAppInstance(ctx, input); !r)
    return Fail(Wrap(r.error(), "failed to create instance"));
  Logf("Successfully created instance: {} on {}:{}", action.InstanceName, action.Target.CloudletOrg,
       action.Target.CloudletName);
  return Ok();
}

// Passes the wrapped client error on as it is; whether to repeat and whether the outcome is in
// doubt are decided by the caller.
Result<void> ActionRunner::deleteInstance(const Context& ctx, const InstanceAction& action) const {
  if (auto r = client_->DeleteAppInstance(ctx, instanceKey(action), action.Target.Region); !r)
    return Fail(Wrap(r.error(), "failed to delete instance"));
  return Ok();
}

Result<void> ActionRunner::updateApplication(const Context& ctx, const AppAction& action,
                                             const config::UlvaneConfig& document,
                                             const std::string& manifestContent) const {
  const AppState& desired = desiredOf(action);
  sdk::NewAppInput input;
  input.Region = desired.Region;
  sdk::App& app = input.App;
  app.Key =
      sdk::AppKey{.Organization = desired.Organization, .Name = desired.Name, .Version = desired.Version};
  app.Deployment = document.GetDeploymentType();
  app.ImageType = "ImageTypeDocker";
  app.ImagePath = document.GetImagePath();
  app.AllowServerless = true;
  // Only the first template entry supplies the app's default flavor. Without entries the name
  // keeps its default value; instances name their own flavor in createInstance.
  if (!document.Spec.InfraTemplate.empty())
    app.DefaultFlavor.Name = document.Spec.InfraTemplate.front().FlavorName;
  app.ServerlessConfig = sdk::RawJSON::EmptyObject();
  // The same content is handed to ReadBackApp by executeAppActionWithRetry, so a read-back is held
  // against what was sent here.
  app.DeploymentManifest = manifestContent;
  app.DeploymentGenerator = "kubernetes-basic";
  // Without a network section the connections keep their default value; a section with an empty
  // list assigns an empty list of rules.
  if (document.Spec.Network) {
    std::vector<sdk::SecurityRule> rules;
    rules.reserve(document.Spec.Network->OutboundConnections.size());
    for (const config::OutboundConnection& c : document.Spec.Network->OutboundConnections) {
      rules.push_back(sdk::SecurityRule{.PortRangeMax = c.PortRangeMax,
                                        .PortRangeMin = c.PortRangeMin,
                                        .Protocol = c.Protocol,
                                        .RemoteCIDR = c.RemoteCIDR});
    }
    app.RequiredOutboundConnections = std::move(rules);
  }
  if (auto r = client_->CreateApp(ctx, input); !r)
    return Fail(Wrap(r.error(), "failed to create application"));
  Logf("Successfully created application: {}/{} version {}", desired.Organization, desired.Name,
       desired.Version);
  return Ok();
}

template <typename Backup>
Result<Backup> ActionRunner::readWithRetry(const Context& ctx, std::string_view retrying,
                                           std::string_view failing, const Activity& activity,
                                           const std::function<Result<Backup>()>& read) const {
  // The loop's attempts return no value, so the record is carried out through this variable. It is
  // filled only by a successful read, which ends the loop; if it is still empty afterwards,
  // `outcome` holds an error.
  std::optional<Backup> backup;
  ActionResult outcome = withRetry(
      ctx, retrying, failing, activity,
      [&]() -> Result<void> {
        Result<Backup> b = read();
        if (!b) return Fail(b.error());
        backup = std::move(*b);
        return Ok();
      },
      /*absenceIsFinal=*/true);
  if (!backup) return Fail(*outcome.Error);
  return std::move(*backup);
}

Result<AppBackup> ActionRunner::backupAppWithRetry(const Context& ctx, const AppAction& action,
                                                   const config::UlvaneConfig& document) const {
  const AppState& desired = desiredOf(action);
  const Activity activity(
      config_.Activities,
      fmt::format("backing up app {}/{} version {}", desired.Organization, desired.Name, desired.Version));
  // The template argument must be spelled out: the compiler cannot deduce it from a lambda passed
  // for a std::function parameter.
  return readWithRetry<AppBackup>(ctx, "app backup", "back up app", activity,
                                  [&] { return backupApp(ctx, action, document); });
}

Result<InstanceBackup> ActionRunner::backupInstanceWithRetry(const Context& ctx, const InstanceAction& action,
                                                             const config::UlvaneConfig& document) const {
  const Activity activity(config_.Activities,
                          fmt::format("backing up instance {} on {}:{}", action.InstanceName,
                                      action.Target.CloudletOrg, action.Target.CloudletName));
  return readWithRetry<InstanceBackup>(ctx, fmt::format("backup of instance {}", action.InstanceName),
                                       fmt::format("back up instance {}", action.InstanceName), activity,
                                       [&] { return backupInstance(ctx, action, document); });
}

Result<AppBackup> ActionRunner::backupApp(const Context& ctx, const AppAction& action,
                                          const config::UlvaneConfig& /*document*/) const {
  const AppState& desired = desiredOf(action);
  sdk::AppKey key{.Organization = desired.Organization, .Name = desired.Name, .Version = desired.Version};
  Result<sdk::App> app = client_->ShowApp(ctx, key, desired.Region);
  if (!app) return Fail(Wrap(app.error(), "failed to fetch app for backup"));
  // The region is stored beside the record because RestoreApp takes it as a separate argument.
  AppBackup backup{.App = std::move(*app), .Region = desired.Region, .ManifestContent = {}};
  // Read from `backup.App`, not from `app`, whose contents were moved away on the line before.
  backup.ManifestContent = backup.App.DeploymentManifest;
  return backup;
}

Result<InstanceBackup> ActionRunner::backupInstance(const Context& ctx, const InstanceAction& action,
                                                    const config::UlvaneConfig& /*document*/) const {
  // Only the app's name is given, with organization and version left empty; the full instance key
  // and the region go along as separate arguments.
  sdk::AppKey appKey{.Organization = {}, .Name = desiredOf(action).AppName, .Version = {}};
  Result<sdk::AppInstance> inst =
      client_->ShowAppInstance(ctx, instanceKey(action), appKey, action.Target.Region);
  if (!inst) return Fail(Wrap(inst.error(), "failed to fetch instance for backup"));
  return InstanceBackup{.Instance = std::move(*inst), .Region = action.Target.Region, .InstanceIndex = {}};
}

// For callers that want a single try: no log line is written and the client's error comes back
// unwrapped.
Result<void> ActionRunner::DeleteAppOnce(const Context& ctx, const sdk::AppKey& key,
                                         const std::string& region) const {
  const Activity activity(config_.Activities, fmt::format("deleting app {}/{} version {}", key.Organization,
                                                          key.Name, key.Version));
  return client_->DeleteApp(ctx, key, region);
}

Result<void> ActionRunner::DeleteAppRetried(const Context& ctx, const sdk::AppKey& key,
                                            const std::string& region) const {
  const Activity activity(config_.Activities, fmt::format("deleting app {}/{} version {}", key.Organization,
                                                          key.Name, key.Version));
  RetryPolicy policy = ActionPolicy(fmt::format("deletion of app {} version {}", key.Name, key.Version),
                                    fmt::format("delete app {} version {}", key.Name, key.Version));
  // Its instances were deleted just before: the platform may still be tearing them down.
  policy.RetryBeingTerminated = true;
  // With the flag set, a 4xx refusal that says "being terminated" is tried again after the pause,
  // while other 4xx answers still end the loop on the first occurrence.
  const Attempts tried = Retry(ctx, policy, &activity, [&] { return client_->DeleteApp(ctx, key, region); });
  switch (tried.Ended) {
    case Attempts::End::Done:
      return Ok();
    case Attempts::End::Stopped:
      return Fail(*tried.Err);
    case Attempts::End::NonRetryable:
      return Fail(Wrap(*tried.Err, "non-retryable error"));
    case Attempts::End::Exhausted:
      break;
  }
  return Fail(Wrapf(*tried.Err, "failed after {} attempts: {}", std::max(policy.MaxRetries, 0) + 1));
}

// Unlike settleCreation, a failed read and a mismatch both simply yield false. The caller then
// keeps the original refusal as its error, and the read's own error is not reported.
bool ActionRunner::restoredAfterLostAnswer(const Error& err, bool earlierUnanswered, std::string_view name,
                                           const std::function<Result<ReadBack>()>& readBack) const {
  if (!ExistsAfterLostAnswer(err, earlierUnanswered)) return false;
  Result<ReadBack> found = readBack();
  if (!found || found->kind != ReadBack::Kind::Matches) return false;
  Logf("{} exists as its backup holds it: the platform carried out a restore whose answer was lost", name);
  return true;
}

Result<void> ActionRunner::RestoreApp(const Context& ctx, const sdk::App& old,
                                      const std::string& region) const {
  Logf("Restoring app: {}/{} version {}", old.Key.Organization, old.Key.Name, old.Key.Version);
  // Checked before anything is sent, so a missing client becomes an ordinary restore error instead
  // of a null dereference.
  if (!client_) return Fail(Wrap(Error("Ulvane client is not configured"), "failed to restore app"));
  // The request is built field by field, so only the fields named here are restored. A new app
  // field that a backup should bring back must be added here too.
  sdk::NewAppInput input;
  input.Region = region;
  input.App.Key = old.Key;
  input.App.Deployment = old.Deployment;
  input.App.ImageType = old.ImageType;
  input.App.ImagePath = old.ImagePath;
  input.App.AllowServerless = old.AllowServerless;
  input.App.DefaultFlavor = old.DefaultFlavor;
  input.App.ServerlessConfig = old.ServerlessConfig;
  input.App.DeploymentManifest = old.DeploymentManifest;
  input.App.DeploymentGenerator = old.DeploymentGenerator;
  input.App.RequiredOutboundConnections = old.RequiredOutboundConnections;
  const Activity activity(
      config_.Activities,
      fmt::format("restoring app {}/{} version {}", old.Key.Organization, old.Key.Name, old.Key.Version));
  if (auto r = client_->CreateApp(ctx, input); !r) {
    // A restore of an app is a single attempt, so there is no earlier one to have gone unanswered:
    // hence the fixed false, which leaves the decision to this error alone.
    if (!restoredAfterLostAnswer(r.error(), false, old.Key.Name,
                                 [&] { return ReadBackApp(*client_, ctx, old, region); })) {
      return Fail(Wrap(r.error(), "failed to restore app"));
    }
  }
  Logf("Successfully restored app: {}", old.Key.Name);
  return Ok();
}

Result<void> ActionRunner::RestoreInstance(const Context& ctx, const sdk::AppInstance& old,
                                           const std::string& region) const {
  const std::string& name = old.Key.Name;
  Logf("Restoring instance: {} on {}:{}", name, old.Key.CloudletKey.Organization, old.Key.CloudletKey.Name);
  sdk::NewAppInstanceInput input;
  input.Region = region;
  input.AppInst.Key = old.Key;
  input.AppInst.AppKey = old.AppKey;
  input.AppInst.Flavor = old.Flavor;
  // Stands ahead of the loop so that a missing client fails at once instead of being retried with
  // pauses.
  if (!client_) return Fail(Wrap(Error("Ulvane client is not configured"), "failed to restore instance"));
  const Activity activity(config_.Activities,
                          fmt::format("restoring instance {} on {}:{}", name,
                                      old.Key.CloudletKey.Organization, old.Key.CloudletKey.Name));
  const RetryPolicy policy{.MaxRetries = profile_.RestoreMaxRetries,
                           .Delay = profile_.RestoreRetryDelay,
                           .Retrying = fmt::format("instance restore {}", name),
                           .Failing = fmt::format("restore instance {}", name),
                           .AbsenceIsFinal = false,
                           .RetryBeingTerminated = false};
  bool unanswered = false;
  // No activity is passed, so the pauses are not reported to it; the one created above still
  // covers the whole restore.
  const Attempts tried = Retry(ctx, policy, nullptr, [&]() -> Result<void> {
    Result<void> r = client_->CreateAppInstance(ctx, input);
    // The read-back is tried only when the creation failed. It sees `unanswered` as earlier
    // attempts left it, because the flag is updated further down; moving that update up would
    // count the current error as an earlier one.
    if (r || restoredAfterLostAnswer(r.error(), unanswered, name,
                                     [&] { return ReadBackInstance(*client_, ctx, old, region); })) {
      return Ok();
    }
    unanswered = unanswered || MayHaveBeenCarriedOut(r.error());
    // An "already exists" refusal that could not be confirmed as this restore's work returns here
    // as the 4xx it is, and so ends the loop.
    return r;
  });
  switch (tried.Ended) {
    case Attempts::End::Done:
      Logf("Successfully restored instance: {}", name);
      return Ok();
    case Attempts::End::Stopped:
      return Fail(*tried.Err);
    case Attempts::End::NonRetryable:
      return Fail(Wrap(*tried.Err, "failed to restore instance"));
    case Attempts::End::Exhausted:
      break;
  }
  // The number follows the restore policy, not the actions' setting: RestoreMaxRetries 3 reads
  // "after 4 attempts".
  return Fail(Wrapf(*tried.Err, "failed to restore instance after {} attempts: {}",
                    std::max(policy.MaxRetries, 0) + 1));
}

// One read without retries. Only a not-found error counts as gone; other errors are handed back,
// so that an unreachable platform is not taken for a completed deletion.
Result<bool> ActionRunner::StillThere(const Context& ctx, const sdk::AppInstanceKey& key,
                                      const std::string& region) const {
  Result<sdk::AppInstance> shown =
      client_->ShowAppInstance(ctx, key, sdk::AppKey{.Organization = {}, .Name = {}, .Version = {}}, region);
  if (shown) return true;
  if (sdk::IsNotFound(shown.error())) return false;
  return Fail(shown.error());
}

// The same three-way answer for an app, found by its full key and region.
Result<bool> ActionRunner::StillThere(const Context& ctx, const sdk::AppKey& key,
                                      const std::string& region) const {
  Result<sdk::App> shown = client_->ShowApp(ctx, key, region);
  if (shown) return true;
  if (sdk::IsNotFound(shown.error())) return false;
  return Fail(shown.error());
}

}  // namespace ulvane::apply
