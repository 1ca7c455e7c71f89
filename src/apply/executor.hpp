#pragma once
// The executor: carries out any strategy's step list with one action runner, and the undo
// journal that puts back what a failed run changed.
//
// The result is the journal: every outcome in CompletedActions (and the failed ones whose outcome
// is unknown in UnknownOutcomes) carries the step it belongs to, the backups read before each
// deletion are kept beside them. Undo walks it step by step, newest first, with one rule:
//   - a creation of the run is deleted (newest first within its step); one of unknown outcome is
//     read back first and deleted only when it exists as the run asked;
//   - a deletion of the run is restored from its backup, or for an old version's instance from
//     the planner's record of it; with nothing to restore it from it is a rollback failure; one of
//     unknown outcome is read back first (gone: restored; there: nothing to do; unreadable: an
//     "outcome unknown" failure);
//   - when a restored instance shares its cloudlet with an instance of the run that the undo
//     deletes later, the undo waits until the restored one is Ready and keeps the run's instance
//     when it does not become so: no cloudlet loses its serving instance to an undo.
#include <string>
#include <vector>

#include "apply/registry.hpp"
#include "apply/runner.hpp"
#include "apply/steps.hpp"
#include "apply/types.hpp"

namespace ulvane::apply {

// Runs `steps` in order. CompletedActions in the order the steps ran them; a failed step records
// its first failure (in list order) in FailedActions, and every success and every failure of
// unknown outcome of its list. A failure ends the run unless the step Keeps what is done; the
// error names the step ("failed to create instance %s: %w", ...).
Outcome<ExecutionResult> ExecuteSteps(const Context& ctx, const StrategyEntry& strategy,
                                      const std::vector<Step>& steps, const ActionRunner& runner,
                                      const DeploymentPlan& plan, const config::UlvaneConfig& document,
                                      const std::string& manifestContent);

// What an undo reads back the failed outcomes of unknown outcome with; absent: nothing (each such
// outcome is then an "outcome unknown" failure).
struct UndoReader {
  const config::UlvaneConfig* Document = nullptr;
  const std::string* ManifestContent = nullptr;
};

// Undoes `result` from UndoFrom on, with `runner` (its log prefix and policies). Returns what
// could not be put back; fills Restored and trims Retired of what came back.
std::vector<RollbackFailure> UndoJournal(const Context& ctx, const ActionRunner& runner,
                                         ExecutionResult& result, const std::optional<UndoReader>& reader);

// What a failed run did on each cloudlet it touched, one line each in plan order, for the report
// (the run's own texts name no cloudlet): "ORG:NAME: created X (removed again), deleted Y
// (restored)". After a rollback each change says whether it was put back; what the rollback could
// not put back says so, and so does anything of unknown outcome.
std::vector<std::string> CloudletReport(const ExecutionResult& result);

// "rollback encountered %d errors: %v".
Error RollbackError(const std::vector<RollbackFailure>& failures);

}  // namespace ulvane::apply
