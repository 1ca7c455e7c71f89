#include "apply/rolling_strategy.hpp"

#include <algorithm>

#include "base/format.hpp"

namespace ulvane::apply {
namespace {

using std::chrono::seconds;

std::vector<std::size_t> ofType(const DeploymentPlan& plan, const std::vector<std::size_t>& batch,
                                std::initializer_list<ActionType> types) {
  std::vector<std::size_t> out;
  for (std::size_t i : batch) {
    if (std::ranges::find(types, plan.InstanceActions[i].Type) != types.end()) out.push_back(i);
  }
  return out;
}

std::vector<OldInstanceRef> oldOn(const DeploymentPlan& plan, const std::vector<std::size_t>& batch) {
  std::vector<OldInstanceRef> out;
  for (std::size_t i : batch) {
    for (const OldInstanceRef& ref : SideBySide::OldInstancesOn(plan, i)) out.push_back(ref);
  }
  return out;
}

}  // namespace

Result<void> RollingStrategy::Validate(const DeploymentPlan& plan) const {
  if (auto refusal = RefuseSameVersionAppChange(plan, kStrategyRolling)) return Fail(*refusal);
  return Ok();
}

std::vector<std::vector<std::size_t>> RollingStrategy::Batches(const DeploymentPlan& plan) const {
  const auto size = static_cast<std::size_t>(std::clamp(run_.Config().BatchSize, 1, kMaxBatch));
  std::vector<std::vector<std::size_t>> batches;
  std::vector<std::size_t> current;
  for (std::size_t i = 0; i < plan.InstanceActions.size(); ++i) {
    const bool changes =
        plan.InstanceActions[i].Type != ActionType::None || !SideBySide::OldInstancesOn(plan, i).empty();
    if (!changes) continue;
    current.push_back(i);
    if (current.size() == size) batches.push_back(std::exchange(current, {}));
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

std::vector<ExecutionStep> RollingStrategy::Steps(const DeploymentPlan& plan) const {
  std::vector<ExecutionStep> steps;
  if (plan.AppAction.Type == ActionType::Create) steps.push_back(ActionStep(1, ActionType::Create));
  int phase = 1;
  const auto& pause = run_.Profile().PauseAfterInstanceDeletion;
  for (const std::vector<std::size_t>& batch : Batches(plan)) {
    ++phase;
    const std::vector<std::size_t> updates = ofType(plan, batch, {ActionType::Update});
    for (std::size_t i : updates) steps.push_back(ActionStep(phase, ActionType::Delete, i));
    if (!updates.empty() && pause) steps.push_back(PauseStep(phase, *pause));
    const std::vector<std::size_t> created = ofType(plan, batch, {ActionType::Create, ActionType::Update});
    for (std::size_t i : created) steps.push_back(ActionStep(phase, ActionType::Create, i));
    for (std::size_t i : created) steps.push_back(WaitStep(phase, i));
    for (const OldInstanceRef& ref : oldOn(plan, batch)) {
      steps.push_back(RetireStep(phase, ref.Version,
                                 plan.Lineage.Versions[ref.Version].Instances[ref.Instance].TargetIndex,
                                 ref.Instance));
    }
  }
  ++phase;
  bool paused = false;
  for (std::size_t v = 0; v < plan.Lineage.Versions.size(); ++v) {
    if (plan.Lineage.Versions[v].InstancesElsewhere > 0) continue;
    if (!paused && pause && !plan.Lineage.Versions[v].Instances.empty()) {
      paused = true;
      steps.push_back(PauseStep(phase, *pause));
    }
    steps.push_back(RetireStep(phase, v));
  }
  return steps;
}

Duration RollingStrategy::EstimateDuration(const DeploymentPlan& plan) const {
  const StrategyConfig& c = run_.Config();
  Duration total{};
  if (plan.AppAction.Type == ActionType::Create) total += seconds(30);
  const std::vector<ExecutionStep> steps = Steps(plan);
  for (const std::vector<std::size_t>& batch : Batches(plan)) {
    const bool creates = !ofType(plan, batch, {ActionType::Create, ActionType::Update}).empty();
    if (creates) total += seconds(120) + c.HealthCheckTimeout;
    if (!oldOn(plan, batch).empty() || !ofType(plan, batch, {ActionType::Update}).empty())
      total += seconds(30);
  }
  for (const ExecutionStep& s : steps) {
    if (s.IsPause()) total += s.Pause;
    if (s.OldVersion && !s.OldInstance) total += seconds(30);
  }
  total += c.MaxRetries * c.RetryDelay;
  return total;
}

Outcome<ExecutionResult> RollingStrategy::Execute(const Context& ctx, const DeploymentPlan& plan,
                                                  const config::UlvaneConfig& document,
                                                  const std::string& manifestContent) const {
  const Clock::time_point start = Clock::now();
  run_.Logf("Starting rolling deployment strategy for: {}", plan.ConfigName);
  ExecutionResult result;
  result.Plan = &plan;
  auto end = [&](std::optional<Error> err) {
    result.Error = err;
    result.Success = !err;
    result.Duration = Clock::now() - start;
    return Outcome<ExecutionResult>{std::move(result), std::move(err)};
  };
  const std::size_t limit = static_cast<std::size_t>(std::clamp(run_.Config().BatchSize, 1, kMaxBatch));
  const bool newVersion = plan.AppAction.Type == ActionType::Create;

  if (auto r = run_.CreateApp(ctx, plan, document, manifestContent, result); !r) {
    run_.Undo(ctx, plan, document, manifestContent, result);
    return end(r.error());
  }
  const std::vector<std::vector<std::size_t>> batches = Batches(plan);
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const std::vector<std::size_t>& batch = batches[b];
    run_.Logf("Batch {}/{}: {} cloudlet(s)", b + 1, batches.size(), batch.size());
    const std::size_t batchStart = result.CompletedActions.size();
    // A new version undoes the whole run (every cloudlet gets its old instance back); an update
    // of the same version only this batch, for the earlier ones are healthy and serving.
    auto fail = [&](Error err) {
      run_.Logf("Batch {} failed: {}", b + 1, err);
      run_.Undo(ctx, plan, document, manifestContent, result, newVersion ? 0 : batchStart);
      return end(std::move(err));
    };
    const std::vector<std::size_t> updates = ofType(plan, batch, {ActionType::Update});
    if (!updates.empty()) {
      if (run_.Profile().BackupBeforeDelete) {
        if (auto r = run_.BackupInstances(ctx, plan, updates, result); !r) return fail(r.error());
      }
      if (auto r = run_.DeleteInstances(ctx, plan, updates, limit, document, result); !r)
        return fail(r.error());
      if (const auto& pause = run_.Profile().PauseAfterInstanceDeletion) {
        run_.Logf("Waiting {} for namespace termination to complete...", *pause);
        const Activity waiting(run_.Config().Activities,
                               fmt::format("waiting {} for namespace termination", *pause));
        if (auto waited = SleepFor(ctx, *pause); !waited) return fail(waited.error());
      }
    }
    const std::vector<std::size_t> created = ofType(plan, batch, {ActionType::Create, ActionType::Update});
    if (auto r = run_.CreateInstances(ctx, plan, created, limit, document, result); !r)
      return fail(r.error());
    if (auto r = run_.WaitHealthy(ctx, plan, created, limit); !r) return fail(r.error());
    if (auto stopped = ctx.Err()) return fail(*stopped);
    if (auto r = run_.RetireInstances(ctx, plan, oldOn(plan, batch), limit, run_.Profile().BackupBeforeDelete,
                                      result);
        !r) {
      return fail(r.error());
    }
  }
  if (auto r = run_.RetireApps(ctx, plan, result); !r) {
    // Every cloudlet runs the new version by now: it stays, and a later run retires the rest.
    result.FailureSettled = true;
    return end(Wrap(r.error(), "the new version is serving, but retiring the old one failed"));
  }
  run_.Logf("Rolling deployment completed successfully in {}", Clock::now() - start);
  return end(std::nullopt);
}

}  // namespace ulvane::apply
