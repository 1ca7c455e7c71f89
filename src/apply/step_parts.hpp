#pragma once
// What several strategies' entries share: the old versions' targets, the health rule applied to
// the plan, the refusal of an app change under the same version, and an estimate read off the
// steps.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apply/registry.hpp"
#include "apply/steps.hpp"

namespace ulvane::apply {

// Every old version's instance on the plan's cloudlets, version by version; on plan position
// `instance` only.
std::vector<StepTarget> OldTargets(const DeploymentPlan& plan);
std::vector<StepTarget> OldTargetsOn(const DeploymentPlan& plan, std::size_t instance);

// The plan positions of these action types, in plan order (of `among` only, when given).
std::vector<std::size_t> PositionsOf(const DeploymentPlan& plan, std::initializer_list<ActionType> types,
                                     const std::optional<std::vector<std::size_t>>& among = std::nullopt);

// The regions whose app action is one of `types`, as app steps name them: "" for a plan over one
// region; for a plan over several, each such region that holds one of the plan's targets, in the
// order the regions first appear.
std::vector<std::string> AppRegionsOf(const DeploymentPlan& plan, std::initializer_list<ActionType> types);

// The positions a health wait covers before anything is retired: the run's creations and every
// instance of the file's version the planner found not Ready (whoever created it).
std::vector<std::size_t> MustBeReady(const DeploymentPlan& plan, const std::vector<std::size_t>& among);

// The retirement of each old app that has no instance left elsewhere, and a line for each that
// keeps instances on other cloudlets; all Keeps unless `keeps` is false.
void AddAppRetirements(const DeploymentPlan& plan, int phase, std::vector<Step>& steps, bool keeps);

// The app changed but kept its version, which the platform cannot hold twice, so no update of it
// avoids an outage.
std::optional<Error> RefuseSameVersionAppChange(const DeploymentPlan& plan, std::string_view strategy);

// 30 s for each app step, 120 s per round of kMaxInFlight creations, 30 s per round of
// deletions, the health timeout for each wait, the pauses, MaxRetries × RetryDelay.
Duration EstimateFromSteps(const DeploymentPlan& plan, const std::vector<Step>& steps, const StepSettings& s);

// The recreate strategy's warning for each other version it leaves running on the file's
// cloudlets.
std::vector<std::string> OtherVersionWarnings(const DeploymentPlan& plan, std::string_view file);

}  // namespace ulvane::apply

namespace ulvane::apply {

// The plan's warning of blue-green (`rolling` false) or rolling, read off their steps; none for an
// empty step list.
std::vector<std::string> SideBySideWarnings(const DeploymentPlan& plan, const std::vector<Step>& steps,
                                            const StepSettings& s, bool rolling);

}  // namespace ulvane::apply
