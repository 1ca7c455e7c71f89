/*
 * Builds plain Step values and turns a step list into per-target records for display. The builders
 * set only the kind, the phase and what the step works on; flags such as Keeps, Joins and Wave
 * stay at their defaults until the caller sets them.
 */
#include "apply/steps.hpp"

namespace ulvane::apply {

std::vector<ExecutionStep> Flatten(const std::vector<Step>& steps) {
  std::vector<ExecutionStep> out;
  for (const Step& s : steps) {
    ExecutionStep e;
    e.Phase = s.Phase;
    e.Wave = s.Wave;
    switch (s.Kind) {
      case StepKind::Log:
      case StepKind::BackupApp:
      case StepKind::BackupInstances:
      case StepKind::ReadAhead:
        break;
      case StepKind::CreateApp:
      case StepKind::DeleteApp:
        e.Type = s.Kind == StepKind::CreateApp ? ActionType::Create : ActionType::Delete;
        e.Region = s.Region;
        out.push_back(e);
        break;
      case StepKind::RetireApp:
        e.Type = ActionType::Delete;
        // OldInstance stays empty, which tells an app's retirement from an instance's.
        e.OldVersion = s.Version;
        out.push_back(e);
        break;
      case StepKind::Pause:
      case StepKind::Hold:
        // Type stays None and Wait false, the pair by which IsPause() knows a pause.
        e.Pause = s.Pause;
        out.push_back(e);
        break;
      case StepKind::CreateInstances:
      case StepKind::DeleteInstances:
      case StepKind::WaitHealthy:
      case StepKind::RetireInstances:
        for (const StepTarget& t : s.Targets) {
          // Each target starts from a copy holding the step's phase and wave; a step without
          // targets leaves no record.
          ExecutionStep one = e;
          one.InstanceIndex = t.Instance;
          // A wait also has Type None, so without this flag it would read as a pause.
          one.Wait = s.Kind == StepKind::WaitHealthy;
          if (s.Kind == StepKind::CreateInstances) one.Type = ActionType::Create;
          if (s.Kind == StepKind::DeleteInstances || s.Kind == StepKind::RetireInstances)
            one.Type = ActionType::Delete;
          one.OldVersion = t.Version;
          one.OldInstance = t.OldInstance;
          out.push_back(one);
        }
        break;
    }
  }
  return out;
}

Step LogStep(int phase, std::string line) {
  Step s;
  s.Kind = StepKind::Log;
  s.Phase = phase;
  s.Announce = std::move(line);
  return s;
}

Step InstanceStep(StepKind kind, int phase, std::vector<StepTarget> targets) {
  Step s;
  s.Kind = kind;
  s.Phase = phase;
  s.Targets = std::move(targets);
  return s;
}

Step PauseStep(int phase, Duration pause) {
  Step s;
  s.Kind = StepKind::Pause;
  s.Phase = phase;
  s.Pause = pause;
  return s;
}

// Version and OldInstance stay empty, which marks the targets as the file's own instances.
std::vector<StepTarget> PlanTargets(const std::vector<std::size_t>& positions) {
  std::vector<StepTarget> out;
  out.reserve(positions.size());
  for (std::size_t i : positions) out.push_back(StepTarget{.Instance = i, .Version = {}, .OldInstance = {}});
  return out;
}

}  // namespace ulvane::apply
