#include "apply/waves.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "apply/step_parts.hpp"
#include "base/format.hpp"

namespace ulvane::apply {
namespace {

constexpr std::size_t kNamesShown = 5;

// Something to do on that cloudlet: a change of the file's instance, or for a strategy that
// retires other versions an instance of the file's version to wait for or another version's
// instance.
bool hasWork(const StrategyEntry& entry, const DeploymentPlan& plan, std::size_t i) {
  if (i >= plan.InstanceActions.size()) return false;
  if (plan.InstanceActions[i].Type != ActionType::None) return true;
  // Recreate neither waits for instances it did not create nor retires other versions.
  if (!entry.RetiresOtherVersions) return false;
  return !MustBeReady(plan, {i}).empty() || !OldTargetsOn(plan, i).empty();
}

bool waveHasWork(const StrategyEntry& entry, const DeploymentPlan& plan, const config::WavePlan& wave) {
  return std::ranges::any_of(wave.Targets, [&](std::size_t i) { return hasWork(entry, plan, i); });
}

// The plan of one wave, as the strategy is to see it: the wave's instance actions only, and the
// other versions' instances on its cloudlets. `positions[k]` is the plan position of the wave's
// k-th action, `oldIndex[v][j]` the plan's index of the wave's instance j of version v: the
// steps built for the wave are turned back into steps of the plan with them.
DeploymentPlan waveOf(const DeploymentPlan& plan, const config::WavePlan& wave,
                      std::vector<std::size_t>& positions, std::vector<std::vector<std::size_t>>& oldIndex) {
  constexpr std::size_t kOutside = static_cast<std::size_t>(-1);
  DeploymentPlan sub = plan;
  sub.InstanceActions.clear();
  positions.clear();
  std::vector<std::size_t> inWave(plan.InstanceActions.size(), kOutside);
  for (std::size_t i : wave.Targets) {
    if (i >= plan.InstanceActions.size()) continue;
    inWave[i] = sub.InstanceActions.size();
    sub.InstanceActions.push_back(plan.InstanceActions[i]);
    positions.push_back(i);
  }
  oldIndex.assign(plan.Lineage.Versions.size(), {});
  for (std::size_t v = 0; v < plan.Lineage.Versions.size(); ++v) {
    std::vector<OtherInstance> kept;
    const std::vector<OtherInstance>& all = plan.Lineage.Versions[v].Instances;
    for (std::size_t j = 0; j < all.size(); ++j) {
      if (all[j].TargetIndex >= inWave.size() || inWave[all[j].TargetIndex] == kOutside) continue;
      OtherInstance o = all[j];
      o.TargetIndex = inWave[o.TargetIndex];
      kept.push_back(std::move(o));
      oldIndex[v].push_back(j);
    }
    sub.Lineage.Versions[v].Instances = std::move(kept);
  }
  return sub;
}

void toPlanTargets(std::vector<Step>& steps, const std::vector<std::size_t>& positions,
                   const std::vector<std::vector<std::size_t>>& oldIndex) {
  for (Step& step : steps) {
    for (StepTarget& t : step.Targets) {
      if (t.Instance < positions.size()) t.Instance = positions[t.Instance];
      if (!t.Version || !t.OldInstance) continue;
      if (*t.Version < oldIndex.size() && *t.OldInstance < oldIndex[*t.Version].size())
        t.OldInstance = oldIndex[*t.Version][*t.OldInstance];
    }
  }
}

// An old version's app is retired in the wave `retireIn` gives its region (the last wave there):
// before it, its instances in the later waves of that region still serve. The heading line of the
// retirements goes with the last of them.
void keepAppRetirements(std::vector<Step>& steps, const DeploymentPlan& plan,
                        const std::function<bool(const std::string&)>& retiresHere) {
  std::erase_if(steps, [&](const Step& s) {
    const bool appLine = s.Kind == StepKind::RetireApp || (s.Kind == StepKind::Log && s.Version);
    if (!appLine) return false;
    return !s.Version || *s.Version >= plan.Lineage.Versions.size() ||
           !retiresHere(plan.Lineage.Versions[*s.Version].Region);
  });
  while (!steps.empty() && steps.back().Kind == StepKind::Log && !steps.back().Version) steps.pop_back();
}

std::string namesOf(const DeploymentPlan& plan, const config::WavePlan& wave) {
  std::vector<std::string> names;
  for (std::size_t i : wave.Targets) {
    if (names.size() == kNamesShown) break;
    if (i < plan.InstanceActions.size()) names.push_back(plan.InstanceActions[i].Target.CloudletName);
  }
  std::string out = fmt::format("{}", fmt::join(names, ", "));
  if (wave.Targets.size() > names.size())
    out += fmt::format(" and {} more", wave.Targets.size() - names.size());
  return out;
}

std::string waveLine(const DeploymentPlan& plan, const config::RolloutPlan& rollout, std::size_t k) {
  const config::WavePlan& wave = rollout.Waves[k];
  std::string line = fmt::format("Wave {} of {}: {} cloudlet(s) in {} ({})", k + 1, rollout.Waves.size(),
                                 wave.Targets.size(), fmt::join(wave.Regions, ", "), namesOf(plan, wave));
  if (wave.Bake > Duration::zero()) line += fmt::format("; healthy for {}", FormatDuration(wave.Bake));
  if (k + 1 < rollout.Waves.size()) {
    if (wave.Pause == config::PauseKind::Manual) line += "; then a pause until apply is run again";
    if (wave.Pause == config::PauseKind::Timed)
      line += fmt::format("; then a pause of {}", FormatDuration(wave.PauseFor));
  }
  return line;
}

int lastPhase(const std::vector<Step>& steps) {
  int phase = 0;
  for (const Step& s : steps) phase = std::max(phase, s.Phase);
  return phase;
}

}  // namespace

WaveRun StepsInWaves(const StrategyEntry& entry, const DeploymentPlan& plan, const StepSettings& s) {
  WaveRun run;
  const std::optional<config::RolloutPlan>& rollout = s.Config.Rollout;
  if (!rollout || rollout->Waves.size() <= 1) {
    run.Steps = entry.Steps(plan, s);
    run.TargetsThrough = plan.InstanceActions.size();
    return run;
  }
  const std::size_t n = rollout->Waves.size();
  run.Waves = n;
  run.Rollout = rollout;
  for (std::size_t k = 0; k < n; ++k) run.Lines.push_back(waveLine(plan, *rollout, k));

  std::size_t first = 0;
  while (first < n && !waveHasWork(entry, plan, rollout->Waves[first])) ++first;
  if (first == n) {
    // Every cloudlet already runs the file's version: what is left is the strategy's own (an
    // app to update or retire), in one go.
    run.Lines.push_back(fmt::format("waves 1-{} done", n));
    run.FirstWave = n;
    run.Steps = entry.Steps(plan, s);
    run.TargetsThrough = plan.InstanceActions.size();
    return run;
  }
  if (first > 0)
    run.Lines.push_back(fmt::format("waves 1-{} done; continuing with wave {}", first, first + 1));
  run.FirstWave = first;
  std::size_t end = first;
  while (end + 1 < n && rollout->Waves[end].Pause != config::PauseKind::Manual) ++end;
  if (end + 1 < n) run.PausedAfter = end;
  for (std::size_t k = 0; k <= end; ++k) run.TargetsThrough += rollout->Waves[k].Targets.size();

  // The wave each region's old apps are retired in: its last wave, or the first that runs when
  // its waves were all done before. A plan over one region retires them in the last wave.
  const auto retireWave = [&](const std::string& region) {
    if (!plan.MultiRegion()) return n - 1;
    std::size_t at = 0;
    for (std::size_t k = 0; k < n; ++k) {
      for (std::size_t i : rollout->Waves[k].Targets) {
        if (i < plan.InstanceActions.size() && plan.InstanceActions[i].Target.Region == region) at = k;
      }
    }
    return std::max(at, first);
  };
  const auto retiresIn = [&](std::size_t k) {
    return std::ranges::any_of(plan.Lineage.Versions,
                               [&](const OtherVersion& v) { return retireWave(v.Region) == k; });
  };
  // The new app of a region is created before the first wave that runs there, once.
  std::vector<std::string> created;
  bool appDone = false;
  for (std::size_t k = first; k <= end; ++k) {
    const config::WavePlan& wave = rollout->Waves[k];
    const bool last = k + 1 == n;
    if (!last && !waveHasWork(entry, plan, wave) && !retiresIn(k)) continue;
    std::vector<std::size_t> positions;
    std::vector<std::vector<std::size_t>> oldIndex;
    std::vector<Step> ws = entry.Steps(waveOf(plan, wave, positions, oldIndex), s);
    if (plan.MultiRegion()) {
      std::erase_if(ws, [&](const Step& x) {
        return x.Kind == StepKind::CreateApp && std::ranges::find(created, x.Region) != created.end();
      });
      for (const Step& x : ws) {
        if (x.Kind == StepKind::CreateApp) created.push_back(x.Region);
      }
    } else {
      if (appDone) std::erase_if(ws, [](const Step& x) { return x.Kind == StepKind::CreateApp; });
      appDone = true;
    }
    toPlanTargets(ws, positions, oldIndex);
    keepAppRetirements(ws, plan, [&](const std::string& region) { return retireWave(region) == k; });
    const int base = lastPhase(run.Steps);
    for (Step& step : ws) {
      step.Phase += base;
      // onFailure: rollback undoes every wave; the strategy's own checkpoints would keep some.
      if (rollout->OnFailure == config::FailureRule::Rollback) step.Checkpoint = false;
    }
    const int phase = ws.empty() ? base + 1 : ws.front().Phase;
    Step heading = LogStep(phase, fmt::format("Wave {}/{}: {} cloudlet(s)", k + 1, n, wave.Targets.size()));
    // onFailure: stop undoes the failed wave only: the earlier ones keep the new version.
    heading.Checkpoint = rollout->OnFailure == config::FailureRule::Stop && k > first;
    ws.insert(ws.begin(), std::move(heading));
    for (Step& step : ws) step.Wave = static_cast<int>(k + 1);
    if (wave.Bake > Duration::zero()) {
      auto wait =
          std::find_if(ws.rbegin(), ws.rend(), [](const Step& x) { return x.Kind == StepKind::WaitHealthy; });
      const auto at = wait == ws.rend() ? ws.end() : wait.base();
      const int bakePhase = at == ws.begin() ? phase : std::prev(at)->Phase;
      Step bake = PauseStep(bakePhase, wave.Bake);
      bake.Kind = StepKind::Hold;
      bake.Announce = fmt::format("Wave {}: staying healthy for {}", k + 1, FormatDuration(wave.Bake));
      bake.Activity =
          fmt::format("waiting {} to see the new instances stay healthy", FormatDuration(wave.Bake));
      Step check = InstanceStep(StepKind::WaitHealthy, bakePhase, PlanTargets(wave.Targets));
      check.Done = fmt::format("Wave {} passed: healthy after {}", k + 1, FormatDuration(wave.Bake));
      check.FailedLine = fmt::format("Wave {} failed after its bake: ", k + 1);
      bake.Wave = check.Wave = static_cast<int>(k + 1);
      const auto pos = ws.insert(at, std::move(bake));
      ws.insert(std::next(pos), std::move(check));
    }
    if (!last && k < end && wave.Pause == config::PauseKind::Timed) {
      Step pause = PauseStep(lastPhase(ws), wave.PauseFor);
      pause.Wave = static_cast<int>(k + 1);
      pause.Kind = StepKind::Hold;
      pause.Announce =
          fmt::format("Wave {}: pausing {} before wave {}", k + 1, FormatDuration(wave.PauseFor), k + 2);
      pause.Activity = fmt::format("waiting {} before wave {}", FormatDuration(wave.PauseFor), k + 2);
      ws.push_back(std::move(pause));
    }
    run.Steps.insert(run.Steps.end(), std::make_move_iterator(ws.begin()), std::make_move_iterator(ws.end()));
  }
  return run;
}

std::optional<Error> WaveRefusal(const StrategyEntry& entry, const DeploymentPlan& plan,
                                 const StepSettings& s) {
  const std::optional<config::RolloutPlan>& rollout = s.Config.Rollout;
  // Several regions go region by region even in one wave: an app re-created in each would be a
  // delete and a create per region inside one step list.
  const bool waves = (rollout && rollout->Waves.size() > 1) || plan.MultiRegion();
  if (!waves || entry.RetiresOtherVersions) return std::nullopt;
  const std::vector<const AppAction*> apps = plan.AppActions();
  const auto recreated = std::ranges::find_if(apps, [](const AppAction* a) {
    return a->Type == ActionType::Update || a->Type == ActionType::Delete;
  });
  if (recreated == apps.end()) return std::nullopt;
  const AppAction& app = **recreated;
  const std::string name = app.Desired ? app.Desired->Name : plan.ConfigName;
  const std::string version = app.Desired ? app.Desired->Version : "";
  return Errorf(
      "the {} strategy re-creates application {} version {}, which takes every instance down at once: it "
      "cannot be carried out in waves; remove spec.rollout.waves, or raise appVersion and choose blue-green "
      "or rolling",
      entry.Name, name, version);
}

RolloutProgress ProgressOf(const StrategyEntry& entry, const DeploymentPlan& plan,
                           const config::RolloutPlan& rollout) {
  RolloutProgress out;
  out.Waves = rollout.Waves.size();
  for (std::size_t k = 0; k < rollout.Waves.size(); ++k) {
    out.WaveDone.push_back(!waveHasWork(entry, plan, rollout.Waves[k]));
    out.Lines.push_back(waveLine(plan, rollout, k));
  }
  while (out.Done < out.Waves && out.WaveDone[out.Done]) ++out.Done;
  if (out.Done > 0 && out.Done < out.Waves && rollout.Waves[out.Done - 1].Pause == config::PauseKind::Manual)
    out.PausedAfter = out.Done - 1;
  return out;
}

std::optional<Duration> StepsEstimate(const StrategyEntry& entry, const DeploymentPlan& plan,
                                      const std::vector<Step>& steps, const StepSettings& s) {
  if (entry.ReplacesPlanEstimate) return entry.Estimate(plan, steps, s);
  const std::optional<config::RolloutPlan>& rollout = s.Config.Rollout;
  if (rollout && rollout->Waves.size() > 1) return EstimateFromSteps(plan, steps, s);
  return std::nullopt;
}

namespace {

// The version of the app the cloudlet of plan position `i` served before the run: the file's when
// its instance was there already, else another version's; "" none.
std::string versionBefore(const DeploymentPlan& plan, std::size_t i) {
  const InstanceAction& a = plan.InstanceActions[i];
  if (a.Current && a.Current->Exists) return a.Current->AppVersion;
  for (const OtherVersion& v : plan.Lineage.Versions) {
    for (const OtherInstance& o : v.Instances) {
      if (o.TargetIndex == i) return v.App.Key.Version;
    }
  }
  return "";
}

}  // namespace

std::string_view String(WaveState state) {
  switch (state) {
    case WaveState::DoneEarlier:
      return "done before this run";
    case WaveState::Passed:
      return "passed";
    case WaveState::Failed:
      return "failed";
    case WaveState::Stopped:
      return "stopped";
    case WaveState::NotRun:
      break;
  }
  return "not run";
}

std::vector<WaveResult> WaveResults(const config::RolloutPlan& rollout, std::size_t wavesDone,
                                    const ExecutionResult& result) {
  static const DeploymentPlan kNoPlan;
  const DeploymentPlan& plan = result.Plan ? *result.Plan : kNoPlan;
  const std::string version = plan.AppAction.Desired ? plan.AppAction.Desired->Version : "";
  auto unsettled = [&](std::size_t i) {
    const config::InfraTemplate& t = plan.InstanceActions[i].Target;
    return std::ranges::any_of(result.RollbackFailures, [&](const RollbackFailure& f) {
      return f.Cloudlet && f.Cloudlet->Organization == t.CloudletOrg && f.Cloudlet->Name == t.CloudletName;
    });
  };
  // An old version's instance there was retired: the new one serves.
  auto retiredOn = [&](std::size_t i, int wave) {
    return std::ranges::any_of(result.CompletedActions, [&](const ActionResult& a) {
      return a.Wave == wave && a.OldVersion && a.InstanceIndex == i && a.Type == ActionType::Delete;
    });
  };
  auto createdOn = [&](std::size_t i, int wave) {
    return std::ranges::any_of(result.CompletedActions, [&](const ActionResult& a) {
      return a.Wave == wave && !a.OldVersion && a.InstanceIndex == i && a.Type == ActionType::Create;
    });
  };
  std::vector<WaveResult> out;
  for (std::size_t k = 0; k < rollout.Waves.size(); ++k) {
    WaveResult w;
    w.Wave = k + 1;
    const int wave = static_cast<int>(k + 1);
    const auto ran = std::ranges::find(result.Waves, wave, &WaveRecord::Wave);
    if (k < wavesDone) {
      w.State = WaveState::DoneEarlier;
    } else if (ran != result.Waves.end()) {
      w.State = ran->End == WaveEnd::Passed   ? WaveState::Passed
                : ran->End == WaveEnd::Failed ? WaveState::Failed
                                              : WaveState::Stopped;
      w.RolledBack = result.RollbackAttempted && ran->FirstStep >= result.UndoFrom;
      // The first wave of a run undone from its very first step.
      if (result.RollbackAttempted && w.State != WaveState::Passed) w.RolledBack = true;
    }
    for (std::size_t i : rollout.Waves[k].Targets) {
      if (i >= plan.InstanceActions.size()) continue;
      w.Targets.push_back(i);
      std::optional<std::string> now;
      switch (w.State) {
        case WaveState::DoneEarlier:
          now = version;
          break;
        case WaveState::NotRun:
          now = versionBefore(plan, i);
          break;
        case WaveState::Passed:
        case WaveState::Failed:
        case WaveState::Stopped:
          if (w.RolledBack) {
            if (!unsettled(i)) now = versionBefore(plan, i);
          } else if (w.State == WaveState::Passed || retiredOn(i, wave) ||
                     (createdOn(i, wave) && versionBefore(plan, i).empty())) {
            now = version;
          } else {
            now = versionBefore(plan, i);
          }
          break;
      }
      w.Versions.push_back(std::move(now));
    }
    out.push_back(std::move(w));
  }
  return out;
}

std::string PausedLine(const WaveRun& run, const DeploymentPlan& plan) {
  const std::string version = plan.AppAction.Desired ? plan.AppAction.Desired->Version : "";
  return fmt::format("Paused after wave {} of {}: {} of {} cloudlets on {}; run apply again to continue",
                     run.PausedAfter.value_or(0) + 1, run.Waves, run.TargetsThrough,
                     plan.InstanceActions.size(), version);
}

}  // namespace ulvane::apply
