#include "apply/preview.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "apply/registry.hpp"
#include "apply/waves.hpp"

namespace ulvane::apply {
namespace {

std::string refusalWarning(const Error& err) {
  return fmt::format("{}: this plan cannot be carried out; apply stops before it asks", err.Message());
}

}  // namespace

ExecutionPreview PreviewExecution(const DeploymentPlan& plan, const config::UlvaneConfig& document,
                                  const EngineProfile& profile, const StrategyConfig& config,
                                  std::string_view file) {
  ExecutionPreview preview;
  auto found = FindStrategy(document.Spec.GetDeploymentStrategy());
  if (!found) {
    // The manager runs no strategy for an empty plan.
    if (plan.IsEmpty()) return preview;
    preview.Refusal = found.error();
    preview.Warnings.push_back(refusalWarning(found.error()));
    return preview;
  }
  const StrategyEntry& entry = **found;
  const StepSettings settings{.Profile = profile, .Config = config};
  if (plan.IsEmpty()) {
    preview.Warnings = entry.Warnings(plan, {}, settings, file);
    return preview;
  }
  std::optional<Error> refusal = entry.Refusal(plan);
  if (!refusal) refusal = WaveRefusal(entry, plan, settings);
  if (refusal) {
    preview.Warnings = entry.Warnings(plan, {}, settings, file);
    preview.Refusal = *refusal;
    preview.Warnings.push_back(refusalWarning(*refusal));
    return preview;
  }
  WaveRun waves = StepsInWaves(entry, plan, settings);
  preview.Plan = std::move(waves.Steps);
  preview.WaveLines = std::move(waves.Lines);
  preview.Rollout = std::move(waves.Rollout);
  preview.WavesDone = waves.FirstWave;
  if (waves.PausedAfter) preview.Paused = PausedLine(waves, plan);
  preview.PausedAfter = waves.PausedAfter;
  preview.Steps = Flatten(preview.Plan);
  std::vector<std::string> warnings = entry.Warnings(plan, preview.Plan, settings, file);
  preview.Warnings.insert(preview.Warnings.end(), warnings.begin(), warnings.end());
  preview.Estimate = StepsEstimate(entry, plan, preview.Plan, settings);
  return preview;
}

FinalPlan FinishPlan(std::shared_ptr<const DeploymentPlan> planned, const config::UlvaneConfig& document,
                     const EngineProfile& profile, const StrategyConfig& config, std::string_view file) {
  FinalPlan out{.Plan = std::move(planned), .Preview = {}};
  out.Preview = PreviewExecution(*out.Plan, document, profile, config, file);
  if (out.Preview.Estimate) {
    auto adjusted = std::make_shared<DeploymentPlan>(*out.Plan);
    adjusted->EstimatedDuration = *out.Preview.Estimate;
    adjusted->Summary = adjusted->GenerateSummary();
    out.Plan = std::move(adjusted);
  }
  return out;
}

}  // namespace ulvane::apply
