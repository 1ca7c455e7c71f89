#pragma once
// A strategy's steps over the waves of the file's rollout (config/rollout.hpp): each wave is the
// strategy's own step list for that wave's cloudlets, one wave after the other, with the wave's
// gate (its instances healthy, and still healthy after its bake) and its pause after it.
//   - The new app is created before the first wave; old apps are retired after the last one.
//   - onFailure: stop makes each wave a checkpoint (a failure undoes that wave only, the earlier
//     ones keep the new version); rollback undoes every wave.
//   - Resume from the platform: a wave whose cloudlets already run the file's version (nothing to
//     create, wait for or retire there) is done, and the run starts with the first wave that is
//     not.
//   - pause: manual ends the step list after its wave: the run ends there, and the next apply goes
//     on from what the platform holds.
// No rollout, or one wave: the strategy's steps exactly as without waves.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "apply/registry.hpp"
#include "apply/steps.hpp"
#include "apply/types.hpp"

namespace ulvane::apply {

struct WaveRun {
  std::vector<Step> Steps;
  std::size_t Waves = 1;                   // in the file's rollout
  std::size_t FirstWave = 0;               // the waves before it are done
  std::optional<std::size_t> PausedAfter;  // the run ends after this wave (pause: manual)
  // The targets (plan positions) of the waves up to and including the last one this run
  // carries out.
  std::size_t TargetsThrough = 0;
  // The plan's lines about the waves: one per wave, and where the run starts; none without waves.
  std::vector<std::string> Lines;
  // The waves drawn; none without waves.
  std::optional<config::RolloutPlan> Rollout;
};

// The steps `entry` runs for `plan` in the waves of `s.Config.Rollout`. Pure.
WaveRun StepsInWaves(const StrategyEntry& entry, const DeploymentPlan& plan, const StepSettings& s);

// Why the plan cannot be carried out in waves: recreate with an app that is re-created, which
// takes every instance down at once. None: it can (or there are no waves).
std::optional<Error> WaveRefusal(const StrategyEntry& entry, const DeploymentPlan& plan,
                                 const StepSettings& s);

// How far the file's rollout stands on the platform, read off `plan` with the other versions in
// its Lineage, by the rule StepsInWaves resumes with: a wave is done when nothing is left to do
// on its cloudlets. Pure.
struct RolloutProgress {
  std::size_t Waves = 1;
  std::size_t Done = 0;                    // the leading waves that are done
  std::vector<bool> WaveDone;              // each wave, done or not
  std::optional<std::size_t> PausedAfter;  // the last of the Done waves ends in pause: manual
  std::vector<std::string> Lines;          // the plan's line of each wave
};
RolloutProgress ProgressOf(const StrategyEntry& entry, const DeploymentPlan& plan,
                           const config::RolloutPlan& rollout);

// The estimate that stands for the planner's: the strategy's own where it has one; in waves, read
// off the steps (each wave's rounds and health waits, its bake and its pause) for any strategy;
// none: the planner's stands.
std::optional<Duration> StepsEstimate(const StrategyEntry& entry, const DeploymentPlan& plan,
                                      const std::vector<Step>& steps, const StepSettings& s);

// What became of a wave of the rollout in a run, for its report.
enum class WaveState { DoneEarlier, Passed, Failed, Stopped, NotRun };
struct WaveResult {
  std::size_t Wave = 0;  // from 1
  WaveState State = WaveState::NotRun;
  bool RolledBack = false;  // the rollback after the failure undid it
  std::vector<std::size_t> Targets;
  // Per target, the version of the app its cloudlet serves now: "" none; absent: not known (the
  // rollback could not put everything back there).
  std::vector<std::optional<std::string>> Versions;
};

// Every wave of `rollout`, the first `wavesDone` done before the run, the others as `result`
// (undo included) left them.
std::vector<WaveResult> WaveResults(const config::RolloutPlan& rollout, std::size_t wavesDone,
                                    const ExecutionResult& result);

// "passed", "failed", "stopped", "not run", "done before this run".
std::string_view String(WaveState state);

// "Paused after wave 1 of 3: 1 of 40 cloudlets on 1.1.0; run apply again to continue".
std::string PausedLine(const WaveRun& run, const DeploymentPlan& plan);

}  // namespace ulvane::apply
