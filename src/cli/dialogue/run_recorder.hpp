#pragma once
// The record of one run of apply or delete: what its JSON document says and its exit status.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/error.hpp"
#include "cli/core/command.hpp"
#include "cli/render/output_format.hpp"
#include "cli/render/plan_json.hpp"
#include "config/secrets.hpp"

namespace ulvane::cli {

class RunEvents;

// "Error: MESSAGE" on `ctx.err`, after flushing what `ctx.out` holds so the two streams stay in
// order. Returns the exit status, 1.
int ReportCommandError(const CommandContext& ctx, const Error& err);

// Follows one run of apply or delete for its JSON document and its exit status. In text mode it
// only records; the dialogue and its texts are the same either way.
class RunRecorder {
 public:
  RunRecorder(std::string command, bool dryRun, OutputFormat format, bool detailedExitCode);

  // The context the dialogue runs in: `ctx` in text mode; in JSON mode one that writes all of its
  // text, prompts included, to standard error (answers are still read from `ctx.in`).
  CommandContext Dialogue(const CommandContext& ctx) const { return TextSide(ctx, format_); }

  void Planned(PlanDocument plan, std::vector<std::string> warnings);
  // Planning failed: the warnings it gave, without a plan.
  void PlanningFailed(std::vector<std::string> warnings);
  // The run stopped without executing: "dry_run", "no_changes" or "cancelled".
  void Stopped(std::string outcome);
  void Executed(RunResult result);
  // Records `message` as the run's error, which the dialogue has reported already.
  void Failed(std::string message);
  // Records `err` and reports it as ReportCommandError does; returns the exit status, 1.
  int Fail(const CommandContext& ctx, const Error& err);
  // Once `reason` gives an error, Fail() records and reports that error instead of its own: the
  // run was stopped for that reason (a deadline), and its own error is only the consequence.
  void StoppedBy(std::function<std::optional<Error>()> reason) { stoppedBy_ = std::move(reason); }
  // The secrets this run's texts are masked with: the dialogue adds the manifest's once it has
  // read it.
  const std::shared_ptr<config::SecretMask>& Secrets() const { return secrets_; }

  // Writes the document to `ctx.out` in JSON mode, then returns the exit status for the
  // dialogue's `status`: with --detailed-exitcode, a dry run that succeeded gives 2 when its plan
  // has actions and 0 when it has none; failures stay 1.
  int Finish(const CommandContext& ctx, int status);

  // The run's event stream (--events), told of the plan once it is recorded.
  void Attach(std::shared_ptr<RunEvents> events) { events_ = std::move(events); }
  const std::shared_ptr<RunEvents>& Events() const { return events_; }
  const RunDocument& Document() const { return doc_; }

 private:
  std::shared_ptr<RunEvents> events_;
  OutputFormat format_;
  bool detailedExitCode_;
  RunDocument doc_;
  std::function<std::optional<Error>()> stoppedBy_;
  std::shared_ptr<config::SecretMask> secrets_ = std::make_shared<config::SecretMask>();
};

// Adds --detailed-exitcode, which requires `dryRun` to be given as well.
CLI::Option* AddDetailedExitCodeOption(CLI::App& command, bool& value, CLI::Option* dryRun);

}  // namespace ulvane::cli
