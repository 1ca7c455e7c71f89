// Single actions of the recreate strategy: the platform requests, the retry loops, the backups,
// and running a list of instance actions a few at once.
#include <algorithm>
#include <functional>

#include "apply/read_back.hpp"
#include "apply/recreate_strategy.hpp"
#include "base/bounded_work.hpp"
#include "config/unicode_text.hpp"
#include "sdk/codec/raw_json.hpp"
#include "sdk/errors.hpp"

namespace ulvane::apply {
namespace {

// Plans that did not come from the planner may lack a desired state (a "NONE" instance action
// passes validation without one); such actions then work with empty names instead of failing
// on a missing record.
const InstanceState& desiredOf(const InstanceAction& action) {
  // Static because the function hands out a reference: a local record would be gone before the
  // caller reads its names.
  static const InstanceState kEmpty;
  // Both arms are const lvalues of one type, so no record is copied. The reference points into the
  // action and holds only as long as the action does.
  return action.Desired ? *action.Desired : kEmpty;
}

const AppState& desiredOf(const AppAction& action) {
  static const AppState kEmpty;
  return action.Desired ? *action.Desired : kEmpty;
}

// Creation, deletion and backup build their key here, so all three address the same instance. The
// organization comes from the desired state and the cloudlet from the target; without a desired
// state the organization is empty.
sdk::AppInstanceKey instanceKey(const InstanceAction& action) {
  return sdk::AppInstanceKey{
      .Organization = desiredOf(action).Organization,
      .Name = action.InstanceName,
      .CloudletKey =
          sdk::CloudletKey{.Organization = action.Target.CloudletOrg, .Name = action.Target.CloudletName},
  };
}

// Callers append a "d" to the result, so "CREATE" ends up as "created" in the success text.
std::string lowered(ActionType t) {
  return config::ToLowerForCompare(String(t));
}

}  // namespace

// Decides whether withRetry may go on. No error gives false, a status from 400 to 499 anywhere in
// the chain of causes gives false, and the rest gives true: a wrapped 403 is final, while a 503 or
// an error without a status is tried again.
bool IsRetryableError(const std::optional<Error>& err, const EngineProfile& profile) {
  if (!err) return false;
  // Comes before the status scan: such a refusal may carry a status in the 400 range, and the scan
  // would then call it final although waiting can clear it.
  if (profile.RetryBeingTerminated &&
      config::ToLowerForCompare(err->Message()).find("being terminated") != std::string::npos) {
    return true;
  }
  // The client's error arrives wrapped, for example by createInstance, so the status is looked for
  // at each level and not only on the outermost error.
  for (std::optional<Error> e = err; e; e = e->Cause()) {
    if (const sdk::APIError* api = e->Payload<sdk::APIError>()) {
      // Both ends count: 400 and 499 are final, 399 and 500 are not.
      if (api->StatusCode >= 400 && api->StatusCode <= 499) return false;
    }
  }
  return true;
}

// Runs the whole list and returns one result per action, with result i belonging to action i. A
// failed action does not stop the others; the caller has to look through the results. An empty
// list gives an empty result.
std::vector<ActionResult> RecreateStrategy::executeInstanceActionsWithRetry(
    const Context& ctx, const std::vector<InstanceAction>& actions, std::string_view operation,
    const config::UlvaneConfig& document) const {
  // Sized before the first call starts, because the calls below write by index: growing the vector
  // while they run would move the slots they write to.
  std::vector<ActionResult> results(actions.size());
  // With parallel work switched off, or with a single action, the calls run on this thread in list
  // order.
  if (!config_.ParallelOperations || actions.size() < 2) {
    for (std::size_t i = 0; i < actions.size(); ++i)
      results[i] = executeInstanceActionWithRetry(ctx, actions[i], operation, document);
    return results;
  }

  // At most five at once however long the list is; each slot is written by exactly one call.
  ForEachAtMost(actions.size(), kMaxParallelInstanceActions, [&](std::size_t i) {
    results[i] = executeInstanceActionWithRetry(ctx, actions[i], operation, document);
  });
  return results;
}

// Runs one action to its final outcome. `operation` only words the log and the activity;
// action.Type chooses the request. withRetry fills in success, error and duration, and the lines
// after it add what the report needs to name the action.
ActionResult RecreateStrategy::executeInstanceActionWithRetry(const Context& ctx,
                                                              const InstanceAction& action,
                                                              std::string_view operation,
                                                              const config::UlvaneConfig& document) const {
  // Declared outside the attempt so that it lasts over all of them: an answer lost in attempt 1
  // must still be known when attempt 2 is refused.
  bool unanswered = false;
  const std::string_view doing = operation == "create"   ? "creating"
                                 : operation == "delete" ? "deleting"
                                                         : operation;
  // Lives until the method returns, so it covers the waits between attempts as well; withRetry
  // tells it about each retry.
  const Activity activity(config_.Activities,
                          fmt::format("{} instance {} on {}:{}", doing, action.InstanceName,
                                      action.Target.CloudletOrg, action.Target.CloudletName));
  ActionResult result = withRetry(
      ctx, fmt::format("{} for instance {}", operation, action.InstanceName),
      fmt::format("{} instance {}", operation, action.InstanceName), activity, [&]() -> Result<void> {
        if (action.Type == ActionType::Create) {
          // Stopped before the call: nothing goes out, so the outcome is known.
          if (auto stopped = ctx.Err()) return Fail(*stopped);
          // A refused creation may mean that an earlier attempt did succeed. settleCreation
          // decides that, and calls the read-back only when the error calls for it.
          return settleCreation(createInstance(ctx, document, action), unanswered,
                                fmt::format("Instance {} on {}:{}", action.InstanceName,
                                            action.Target.CloudletOrg, action.Target.CloudletName),
                                [&] { return ReadBackInstance(*client_, ctx, document, action); });
        }
        // A deletion goes straight to withRetry, without the settling step and without touching
        // `unanswered`.
        if (action.Type == ActionType::Delete) return deleteInstance(ctx, action);
        return Fail(Errorf("unsupported action type: {}", action.Type));
      });
  result.Type = action.Type;
  result.Target = action.InstanceName;
  // Holds for a creation when one of its attempts may have been carried out and none was
  // confirmed. A later clear refusal does not take this back, since `unanswered` is never reset.
  result.OutcomeUnknown = !result.Success && action.Type == ActionType::Create && unanswered;
  if (result.Success)
    result.Details = fmt::format("Successfully {}d instance {}", lowered(action.Type), action.InstanceName);
  return result;
}

// Same pattern as for an instance, but the attempt sends a creation whatever action.Type says; the
// type is only copied into the result.
ActionResult RecreateStrategy::executeAppActionWithRetry(const Context& ctx, const AppAction& action,
                                                         const config::UlvaneConfig& document,
                                                         const std::string& manifestContent) const {
  bool unanswered = false;
  const AppState& desired = desiredOf(action);
  const Activity activity(
      config_.Activities,
      fmt::format("creating app {}/{} version {}", desired.Organization, desired.Name, desired.Version));
  ActionResult result = withRetry(ctx, "app update", "update app", activity, [&]() -> Result<void> {
    // Checked anew before each attempt. A stop found here returns ahead of settleCreation, so a
    // request that was never sent cannot set `unanswered`.
    if (auto stopped = ctx.Err()) return Fail(*stopped);
    return settleCreation(
        updateApplication(ctx, action, document, manifestContent), unanswered,
        fmt::format("Application {}/{} version {}", desired.Organization, desired.Name, desired.Version),
        [&] { return ReadBackApp(*client_, ctx, action, manifestContent); });
  });
  result.Type = action.Type;
  result.Target = desiredOf(action).Name;
  // Needs no check of the type, unlike the instance case: each attempt here is a creation.
  result.OutcomeUnknown = !result.Success && unanswered;
  if (result.Success) result.Details = fmt::format("Successfully updated application {}", result.Target);
  return result;
}

// Repeats `attempt` until it succeeds, fails for good, the wait is interrupted or the attempts run
// out. On return either Success is true or Error is set, and callers rely on that when they
// dereference Error.
ActionResult RecreateStrategy::withRetry(const Context& ctx, std::string_view retrying,
                                         std::string_view failing, const Activity& activity,
                                         const std::function<Result<void>()>& attempt,
                                         bool absenceIsFinal) const {
  const Clock::time_point start = Clock::now();
  ActionResult result;
  // A negative setting counts as 0, so the loop runs at least once and lastErr is set whenever no
  // attempt succeeded.
  const int maxRetries = std::max(config_.MaxRetries, 0);
  std::optional<Error> lastErr;
  // `n` counts retries, not attempts: with MaxRetries 3 it runs from 0 to 3, which makes four
  // attempts.
  for (int n = 0; n <= maxRetries; ++n) {
    if (n > 0) {
      logf("Retrying {} (attempt {}/{})", retrying, n, maxRetries);
      // The activity counts attempts where the log counts retries: for the first of three retries
      // the log says 1/3 and the activity gets 2 of 4.
      activity.Retrying(n + 1, maxRetries + 1, config_.RetryDelay);
      // An interrupted wait ends the loop with the interruption as the error; the failure of the
      // last attempt is then found only in the log.
      if (auto waited = SleepFor(ctx, config_.RetryDelay); !waited) {
        result.Error = waited.error();
        break;
      }
    }
    Result<void> done = attempt();
    if (done) {
      result.Success = true;
      break;
    }
    lastErr = done.error();
    // With absenceIsFinal, "not found" ends the loop at once: a backup reads something that should
    // exist, and waiting would not bring it back.
    if (!IsRetryableError(lastErr, profile_) || (absenceIsFinal && sdk::IsNotFound(*lastErr))) {
      logf("Failed to {}: {} (non-retryable error, giving up)", failing, *lastErr);
      result.Error = Wrap(*lastErr, "non-retryable error");
      break;
    }
    // Left out after the last attempt, because no retry follows it.
    if (n < maxRetries) logf("Failed to {}: {} (will retry)", failing, *lastErr);
  }
  // Neither success nor error means that all attempts were used up. With MaxRetries 3 the text
  // says "failed after 4 attempts".
  if (!result.Success && !result.Error)
    result.Error = Wrapf(*lastErr, "failed after {} attempts: {}", maxRetries + 1);
  // Spans the waits between attempts as well as the calls.
  result.Duration = Clock::now() - start;
  return result;
}

// Turns a refused creation into a success when the resource turns out to be this run's own. Say
// attempt 1 gets no answer and sets `unanswered`, and attempt 2 is refused because the resource
// exists: the read-back then decides, and a match gives Ok. Other errors go back unchanged for
// withRetry to judge.
Result<void> RecreateStrategy::settleCreation(Result<void> attempt, bool& unanswered, std::string_view what,
                                              const std::function<Result<ReadBack>()>& readBack) const {
  if (attempt) return attempt;
  const Error err = attempt.error();
  // Saved before this attempt's own error is added, since the check below asks whether an earlier
  // attempt went unanswered, not this one.
  const bool earlierUnanswered = unanswered;
  // Only ever goes from false to true; the caller reads it after the last attempt to set
  // OutcomeUnknown.
  unanswered = unanswered || MayHaveBeenCarriedOut(err);
  if (!ExistsAfterLostAnswer(err, earlierUnanswered)) return attempt;
  Result<ReadBack> found = readBack();
  if (!found) {
    // Not knowing whether the resource is this run's, the attempt may be repeated: the next one
    // is refused the same way and reads it back again.
    return Fail(Wrapf(found.error(), "failed to read back {} after a lost answer: {}",
                      config::ToLowerForCompare(what.substr(0, 1)) + std::string(what.substr(1))));
  }
  if (found->kind != ReadBack::Kind::Matches) {
    const std::string differences =
        found->kind == ReadBack::Kind::Absent ? std::string("not found when read back") : found->differences;
    logf("{} exists but not as this run asked ({}): it is not this run's creation", what, differences);
    // Hands back the platform's refusal itself, so withRetry judges it by its own status.
    return attempt;
  }
  logf(
      "{} exists as this run asked: the platform carried out an earlier attempt whose answer was lost; "
      "counted as created",
      what);
  return Ok();
}

// Sends one creation request. The app key mixes two sources: the organization from the desired
// state, the name and version from the document.
Result<void> RecreateStrategy::createInstance(const Context& ctx, const config::UlvaneConfig& document,
                                              const InstanceAction& action) const {
  const InstanceState& desired = desiredOf(action);
  sdk::NewAppInstanceInput input;
  input.Region = action.Target.Region;
  input.AppInst.Key = instanceKey(action);
  input.AppInst.AppKey = sdk::AppKey{.Organization = desired.Organization,
                                     .Name = document.Metadata.Name,
                                     .Version = document.Metadata.AppVersion};
  // Taken from the target and not from the desired state, so the flavor is there even for an
  // action without one.
  input.AppInst.Flavor.Name = action.Target.FlavorName;
  if (auto r = client_->CreateAppInstance(ctx, input); !r)
    return Fail(Wrap(r.error(), "failed to create instance"));
  logf("Successfully created instance: {} on {}:{}", action.InstanceName, action.Target.CloudletOrg,
       action.Target.CloudletName);
  return Ok();
}

// One deletion request; repeating it is up to withRetry.
Result<void> RecreateStrategy::deleteInstance(const Context& ctx, const InstanceAction& action) const {
  if (auto r = client_->DeleteAppInstance(ctx, instanceKey(action), action.Target.Region); !r)
    return Fail(Wrap(r.error(), "failed to delete instance"));
  return Ok();
}

// Despite its name it sends a creation. Key and region come from the desired state, the content
// from the document, and the manifest is passed in ready-made.
Result<void> RecreateStrategy::updateApplication(const Context& ctx, const AppAction& action,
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
  // Only the first template gives the app its default flavor; with no templates the field keeps
  // its initial value.
  if (!document.Spec.InfraTemplate.empty())
    app.DefaultFlavor.Name = document.Spec.InfraTemplate.front().FlavorName;
  app.ServerlessConfig = sdk::RawJSON::EmptyObject();
  app.DeploymentManifest = manifestContent;
  app.DeploymentGenerator = "kubernetes-basic";
  // A missing network section leaves the field untouched, while a section without connections
  // assigns an empty list.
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
  logf("Successfully created application: {}/{} version {}", desired.Organization, desired.Name,
       desired.Version);
  return Ok();
}

// Fits a read that returns a value into withRetry, which only knows success or failure: the
// closure stores the value in `backup` and reports the bare outcome.
template <typename Backup>
Result<Backup> RecreateStrategy::readWithRetry(const Context& ctx, std::string_view retrying,
                                               std::string_view failing, const Activity& activity,
                                               const std::function<Result<Backup>()>& read) const {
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
  // An empty `backup` means that no read succeeded, and withRetry then has set Error, so the
  // dereference holds.
  if (!backup) return Fail(*outcome.Error);
  return std::move(*backup);
}

// Retries the read of backupApp. The app's record comes from plan.AppAction.
Result<AppBackup> RecreateStrategy::backupAppWithRetry(const Context& ctx, const DeploymentPlan& plan,
                                                       const config::UlvaneConfig& document) const {
  const AppState& desired = desiredOf(plan.AppAction);
  const Activity activity(
      config_.Activities,
      fmt::format("backing up app {}/{} version {}", desired.Organization, desired.Name, desired.Version));
  return readWithRetry<AppBackup>(ctx, "app backup", "back up app", activity,
                                  [&] { return backupApp(ctx, plan, document); });
}

// The instance's name goes into both log texts, which tells the backups of several instances
// apart.
Result<InstanceBackup> RecreateStrategy::backupInstanceWithRetry(const Context& ctx,
                                                                 const InstanceAction& action,
                                                                 const config::UlvaneConfig& document) const {
  const Activity activity(config_.Activities,
                          fmt::format("backing up instance {} on {}:{}", action.InstanceName,
                                      action.Target.CloudletOrg, action.Target.CloudletName));
  return readWithRetry<InstanceBackup>(ctx, fmt::format("backup of instance {}", action.InstanceName),
                                       fmt::format("back up instance {}", action.InstanceName), activity,
                                       [&] { return backupInstance(ctx, action, document); });
}

Result<AppBackup> RecreateStrategy::backupApp(const Context& ctx, const DeploymentPlan& plan,
                                              const config::UlvaneConfig& /*document*/) const {
  const AppState& desired = desiredOf(plan.AppAction);
  sdk::AppKey key{.Organization = desired.Organization, .Name = desired.Name, .Version = desired.Version};
  Result<sdk::App> app = client_->ShowApp(ctx, key, desired.Region);
  if (!app) return Fail(Wrap(app.error(), "failed to fetch app for backup"));
  AppBackup backup{.App = std::move(*app), .Region = desired.Region, .ManifestContent = {}};
  // Copied from backup.App, because `app` was moved from in the line above.
  backup.ManifestContent = backup.App.DeploymentManifest;
  return backup;
}

Result<InstanceBackup> RecreateStrategy::backupInstance(const Context& ctx, const InstanceAction& action,
                                                        const config::UlvaneConfig& /*document*/) const {
  // Only the app's name is filled in; the instance key carries the organization and the cloudlet.
  sdk::AppKey appKey{.Organization = {}, .Name = desiredOf(action).AppName, .Version = {}};
  Result<sdk::AppInstance> inst =
      client_->ShowAppInstance(ctx, instanceKey(action), appKey, action.Target.Region);
  if (!inst) return Fail(Wrap(inst.error(), "failed to fetch instance for backup"));
  // The index into the plan stays empty here, as this method sees a single action and not its
  // place in the plan.
  return InstanceBackup{.Instance = std::move(*inst), .Region = action.Target.Region, .InstanceIndex = {}};
}

}  // namespace ulvane::apply
