#include "apply/blue_green_strategy.hpp"

#include <algorithm>

#include "base/format.hpp"

namespace ulvane::apply {
namespace {

using std::chrono::seconds;

std::vector<std::size_t> creations(const DeploymentPlan& plan) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < plan.InstanceActions.size(); ++i) {
    if (plan.InstanceActions[i].Type == ActionType::Create) out.push_back(i);
  }
  return out;
}

Duration::rep rounds(std::size_t n) {
  return static_cast<Duration::rep>((n + kMaxParallelInstanceActions - 1) / kMaxParallelInstanceActions);
}

}  // namespace

Result<void> BlueGreenStrategy::Validate(const DeploymentPlan& plan) const {
  if (auto refusal = RefuseSameVersionAppChange(plan, kStrategyBlueGreen)) return Fail(*refusal);
  for (const InstanceAction& a : plan.InstanceActions) {
    if (a.Type != ActionType::Update) continue;
    return Fail(Errorf(
        "instance {} on {}:{} has changed ({}) but keeps its version: the blue-green strategy needs a new "
        "appVersion to start beside the running one; raise appVersion in the file, or choose "
        "deploymentStrategy: rolling or recreate",
        a.InstanceName, a.Target.CloudletOrg, a.Target.CloudletName, FormatList(a.Changes)));
  }
  return Ok();
}

std::vector<ExecutionStep> BlueGreenStrategy::Steps(const DeploymentPlan& plan) const {
  std::vector<ExecutionStep> steps;
  if (plan.AppAction.Type == ActionType::Create) steps.push_back(ActionStep(1, ActionType::Create));
  const std::vector<std::size_t> created = creations(plan);
  for (std::size_t i : created) steps.push_back(ActionStep(2, ActionType::Create, i));
  for (std::size_t i : created) steps.push_back(WaitStep(3, i));
  const std::vector<OldInstanceRef> old = SideBySide::OldInstances(plan);
  for (const OldInstanceRef& ref : old) {
    steps.push_back(RetireStep(4, ref.Version,
                               plan.Lineage.Versions[ref.Version].Instances[ref.Instance].TargetIndex,
                               ref.Instance));
  }
  bool paused = false;
  for (std::size_t v = 0; v < plan.Lineage.Versions.size(); ++v) {
    if (plan.Lineage.Versions[v].InstancesElsewhere > 0) continue;
    const auto& pause = run_.Profile().PauseAfterInstanceDeletion;
    if (!paused && pause && !plan.Lineage.Versions[v].Instances.empty()) {
      paused = true;
      steps.push_back(PauseStep(5, *pause));
    }
    steps.push_back(RetireStep(5, v));
  }
  return steps;
}

Duration BlueGreenStrategy::EstimateDuration(const DeploymentPlan& plan) const {
  const StrategyConfig& c = run_.Config();
  Duration total{};
  if (plan.AppAction.Type == ActionType::Create) total += seconds(30);
  const std::size_t created = creations(plan).size();
  total += rounds(created) * Duration(seconds(120));
  if (created > 0) total += c.HealthCheckTimeout;
  total += rounds(SideBySide::OldInstances(plan).size()) * Duration(seconds(30));
  for (const ExecutionStep& s : Steps(plan)) {
    if (s.Phase == 5) total += s.IsPause() ? s.Pause : Duration(seconds(30));
  }
  total += c.MaxRetries * c.RetryDelay;
  return total;
}

Outcome<ExecutionResult> BlueGreenStrategy::Execute(const Context& ctx, const DeploymentPlan& plan,
                                                    const config::UlvaneConfig& document,
                                                    const std::string& manifestContent) const {
  const Clock::time_point start = Clock::now();
  run_.Logf("Starting blue-green deployment strategy for: {}", plan.ConfigName);
  ExecutionResult result;
  result.Plan = &plan;
  auto end = [&](std::optional<Error> err) {
    result.Error = err;
    result.Success = !err;
    result.Duration = Clock::now() - start;
    return Outcome<ExecutionResult>{std::move(result), std::move(err)};
  };
  // Before the retirement every failure leaves the old version as it was.
  auto undo = [&](Error err) {
    run_.Logf("Deployment failed before the old version was touched: {}", err);
    run_.Undo(ctx, plan, document, manifestContent, result);
    return end(std::move(err));
  };

  if (auto r = run_.CreateApp(ctx, plan, document, manifestContent, result); !r) return undo(r.error());
  const std::vector<std::size_t> created = creations(plan);
  run_.Logf("Phase 2: Creating {} new instances", created.size());
  if (auto r = run_.CreateInstances(ctx, plan, created, kMaxParallelInstanceActions, document, result); !r)
    return undo(r.error());
  run_.Logf("Phase 3: Waiting for {} new instances to be Ready", created.size());
  if (auto r = run_.WaitHealthy(ctx, plan, created, kMaxParallelInstanceActions); !r) return undo(r.error());
  if (auto stopped = ctx.Err()) return undo(*stopped);

  const std::vector<OldInstanceRef> old = SideBySide::OldInstances(plan);
  run_.Logf("Phase 4: Retiring {} instances of the old version(s)", old.size());
  std::optional<Error> retirement;
  if (auto r = run_.RetireInstances(ctx, plan, old, kMaxParallelInstanceActions, false, result); !r)
    retirement = r.error();
  run_.Logf("Phase 5: Retiring old applications");
  if (auto r = run_.RetireApps(ctx, plan, result); !r && !retirement) retirement = r.error();
  if (retirement) {
    // The new version is healthy and serving: it stays, and a later run retires the rest.
    result.FailureSettled = true;
    run_.Logf("The new version is serving; {} old resource(s) remain", result.Remaining.size());
    return end(Wrap(*retirement, "the new version is serving, but retiring the old one failed"));
  }
  run_.Logf("Blue-green deployment completed successfully in {}", Clock::now() - start);
  return end(std::nullopt);
}

}  // namespace ulvane::apply
