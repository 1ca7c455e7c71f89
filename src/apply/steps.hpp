#pragma once
// The step model: a strategy turns a plan into an ordered list of steps, and one executor carries
// out any such list. A step is a plain value (it names its targets by their positions in the
// plan), so a list can be shown before it runs, saved, and compared with what ran.
//
//   plan ──strategy's builder──▶ [Step, Step, ...] ──executor──▶ platform calls
//                                       │                        │
//                                       ▼                        ▼
//                         preview, JSON execution, estimate   undo journal (the result)
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "apply/types.hpp"

namespace ulvane::apply {

enum class StepKind {
  Log,              // a line of narration only: no platform call
  CreateApp,        // the file's app, under the retry loop
  BackupApp,        // read the file's app before it is deleted
  DeleteApp,        // the file's app, one call (the recreate strategy's)
  CreateInstances,  // the file's instances on the targets, under the bound
  BackupInstances,  // read the targets' instances (the file's or an old version's) before deletion
  DeleteInstances,  // the file's instances on the targets, under the bound
  WaitHealthy,      // until every target's instance of the file's version is Ready
  RetireInstances,  // old versions' instances, under the bound
  RetireApp,        // an old version's app, once nothing of it is left
  Pause,            // a fixed wait
  Hold,             // a wait of the rollout (a wave's bake or pause): Announce says what it waits for
  ReadAhead,        // read the targets' old instances ahead of their BackupInstances step, alongside
                    // the steps after it, one attempt each; what it misses that step reads itself
};

// What a step works on: the plan's instance action Instance (its cloudlet), and for an old
// version's instance the plan's Lineage.Versions entry and its Instances entry.
struct StepTarget {
  std::size_t Instance = 0;
  std::optional<std::size_t> Version;
  std::optional<std::size_t> OldInstance;

  bool operator==(const StepTarget&) const = default;
};

struct Step {
  StepKind Kind = StepKind::Log;
  int Phase = 0;
  std::vector<StepTarget> Targets;     // instance steps; empty otherwise
  std::optional<std::size_t> Version;  // RetireApp: the Lineage.Versions entry
  // CreateApp, BackupApp, DeleteApp of a plan over several regions: the region of the app;
  // "" for a plan over one region.
  std::string Region;
  Duration Pause{};  // Pause
  // Narration, all optional: a line before the step, a line (text then target name) after each
  // target that succeeded, in list order, a line once the whole step succeeded, and a line (text
  // then error) when it failed.
  std::string Announce;
  std::string EachDone;
  std::string Done;
  std::string FailedLine;
  // Hold: what the wait is, while it lasts (the live line); empty: Announce.
  std::string Activity;
  // A failure of this step leaves what the run did in place (the new version serves): the run
  // goes on with the next such steps and ends with an error, undoing nothing.
  bool Keeps = false;
  // A failure after this step undoes only what was done from it on.
  bool Checkpoint = false;
  // The wave of the file's rollout it belongs to, from 1; 0 without waves.
  int Wave = 0;
  // The step's platform calls run alongside the steps after it (within the one bound of calls in
  // flight); its outcomes and narration are taken in, in list order, when the run waits for it:
  // before a step that Joins, a pause or hold, a failure's undo, and the end. A RetireInstances
  // step only; one operation at a time runs it in place.
  bool Alongside = false;
  // Starts only once every step running alongside has ended.
  bool Joins = false;

  bool operator==(const Step&) const = default;
};

// One platform change a step list makes, a health wait, or a pause, one target each: what the
// plan's preview and JSON document show. Reads and narration are left out.
struct ExecutionStep {
  int Phase = 0;
  ActionType Type = ActionType::None;        // Delete or Create; None for a pause or a wait
  std::optional<std::size_t> InstanceIndex;  // the plan's instance action; none: the app, or a pause
  Duration Pause{};                          // how long a pause lasts
  int Wave = 0;                              // the step's Wave
  std::string Region;                        // the app step's Region
  // A health wait for the instance InstanceIndex names.
  bool Wait = false;
  // A retirement: the plan's Lineage.Versions entry, and the instance of it (none: its app).
  std::optional<std::size_t> OldVersion;
  std::optional<std::size_t> OldInstance;

  bool IsPause() const { return Type == ActionType::None && !Wait; }
  bool operator==(const ExecutionStep&) const = default;
};

// The changes, waits and pauses of `steps`, one per target, in order.
std::vector<ExecutionStep> Flatten(const std::vector<Step>& steps);

// Builders of the common step shapes.
Step LogStep(int phase, std::string line);
Step InstanceStep(StepKind kind, int phase, std::vector<StepTarget> targets);
Step PauseStep(int phase, Duration pause);

// The plan positions as targets of the file's instances.
std::vector<StepTarget> PlanTargets(const std::vector<std::size_t>& positions);

}  // namespace ulvane::apply
