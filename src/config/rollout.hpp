#pragma once
// The waves a change reaches the targets in, drawn from the targets and spec.rollout. Pure and
// thread-safe: the same file always gives the same waves, so a run that stopped after a wave
// and the run that goes on agree on which cloudlets each wave holds.
//
// The rules, in order:
//   - a wave of cloudlets takes the targets of those cloudlet names, wherever it stands; those
//     targets are kept from every other wave;
//   - count takes the next N targets in file order that no earlier wave took; percent does the
//     same with N = percent of all targets, rounded up; regions takes what is left of its
//     regions. A wave that is given more than is left takes what is left;
//   - the targets no wave selects form a last wave;
//   - without waves, each region is a wave, in the order the regions first appear; a file whose
//     targets are in one region is one wave.
// The targets of a wave stay in file order.
#include <cstddef>
#include <optional>  // before base/error.hpp, which uses it without including it
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "config/types.hpp"

namespace ulvane::config {

enum class PauseKind {
  None,    // the next wave starts at once
  Timed,   // waits WavePlan::PauseFor, then goes on
  Manual,  // the run ends; apply run again goes on
};

enum class FailureRule {
  Stop,      // the failed wave is undone; the earlier waves keep the new version
  Rollback,  // every wave is undone
};

struct WavePlan {
  std::vector<std::size_t> Targets;  // indices into spec.infraTemplate, in file order
  std::vector<std::string> Regions;  // the regions of its targets, in the order they first appear
  PauseKind Pause = PauseKind::None;
  Duration PauseFor{};  // for PauseKind::Timed
  Duration Bake{};      // how long its new instances must stay healthy
  // Its entry of spec.rollout.waves; none for the last wave of what no wave selects and for the
  // waves of regions drawn without waves.
  std::optional<std::size_t> Declared;
};

struct RolloutPlan {
  std::vector<WavePlan> Waves;  // at least one for at least one target
  FailureRule OnFailure = FailureRule::Stop;
};

// The waves of `targets` under `rollout` (none: no rollout key). Fails on the first broken rule,
// with where it stands in the file:
//   "waves[1] validation failed: line 14, column 18: percent must be between 1 and 100 (is 0)"
// Unknown keys of a wave, no selector or two, an empty list, a count below 1, a percent outside
// 1-100, a cloudlet or region no target has, a cloudlet named twice, a wave left with nothing to
// take, a pause or bake that is no duration, a pause after the last wave, an onFailure other than
// stop and rollback.
Result<RolloutPlan> PartitionWaves(const std::vector<InfraTemplate>& targets,
                                   const std::optional<Rollout>& rollout);

// PartitionWaves of a spec that passed validation: never fails.
RolloutPlan WavesOf(const Spec& spec);

}  // namespace ulvane::config
