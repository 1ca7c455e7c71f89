/*
 * Gathers what one apply or delete run did into a single document and derives the exit status from
 * it. The dialogue reports each stage as it happens, and a later call overwrites the outcome an
 * earlier one set. Finish comes last, because it prints whatever has been gathered by then.
 */
#include "cli/dialogue/run_recorder.hpp"

#include "cli/core/hints.hpp"
#include "cli/dialogue/run_events.hpp"

namespace ulvane::cli {

int ReportCommandError(const CommandContext& ctx, const Error& err) {
  ctx.out.flush();
  ctx.err << "Error: " << err.Message() << "\n";
  HintAfterFailure(ctx.settings, err, ctx.err);
  ctx.err.flush();
  return 1;
}

RunRecorder::RunRecorder(std::string command, bool dryRun, OutputFormat format, bool detailedExitCode)
    : format_(format), detailedExitCode_(detailedExitCode) {
  doc_.command = std::move(command);
  doc_.dryRun = dryRun;
}

void RunRecorder::Planned(PlanDocument plan, std::vector<std::string> warnings) {
  doc_.plan = std::move(plan);
  doc_.warnings = std::move(warnings);
  // The document is filled in first, since the event stream is handed the document and not the
  // plan alone.
  if (events_) events_->Planned(doc_);
}

void RunRecorder::PlanningFailed(std::vector<std::string> warnings) {
  doc_.plan.reset();
  doc_.warnings = std::move(warnings);
}

void RunRecorder::Stopped(std::string outcome) {
  doc_.outcome = std::move(outcome);
}

void RunRecorder::Executed(RunResult result) {
  doc_.outcome = result.success ? "succeeded" : "failed";
  doc_.result = std::move(result);
}

void RunRecorder::Failed(std::string message) {
  doc_.outcome = "failed";
  doc_.error = std::move(message);
}

int RunRecorder::Fail(const CommandContext& ctx, const Error& err) {
  // The reason is asked for at the moment of failure, so a deadline that passes mid-run is still
  // seen.
  if (stoppedBy_) {
    if (std::optional<Error> reason = stoppedBy_()) {
      Failed(reason->Message());
      return ReportCommandError(ctx, *reason);
    }
  }
  Failed(err.Message());
  return ReportCommandError(ctx, err);
}

int RunRecorder::Finish(const CommandContext& ctx, int status) {
  // A recorded error has set the outcome already; otherwise a non-zero status replaces even
  // "cancelled" with "failed".
  if (status != 0 && !doc_.error) doc_.outcome = "failed";
  if (format_ == OutputFormat::JSON) WriteRunDocument(ctx.out, doc_);
  if (status != 0 || !detailedExitCode_ || !doc_.dryRun) return status;
  // With 3 planned actions this gives 2; with 0 actions or no plan, 0.
  return doc_.plan && doc_.plan->totals.actions > 0 ? 2 : 0;
}

CLI::Option* AddDetailedExitCodeOption(CLI::App& command, bool& value, CLI::Option* dryRun) {
  return command
      .add_flag("--detailed-exitcode", value, "exit status 0: nothing to do, 2: changes, 1: failure")
      ->needs(dryRun);
}

}  // namespace ulvane::cli
