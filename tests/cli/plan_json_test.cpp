// The JSON document of apply and delete, built from the engines' records.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/dialogue/run_recorder.hpp"
#include "sdk/codec/json.hpp"

namespace ulvane::cli {
namespace {

using namespace std::chrono_literals;

// Builds plans and results by hand and checks the JSON documents that apply and delete make of
// them. applyPlan() is the common starting point, and tests change their own copy of it.
// ApplyPlanDocument, ApplyRunResult and DeletionRunResult convert the engines' records; most
// results are then encoded and compared as exact text, so a renamed or reordered key fails. The
// last test takes RunRecorder through a run in order: dialogue, plan, stop or execution, and
// Finish, which returns the exit status.
apply::InstanceAction instanceAction(apply::ActionType type, std::string org, std::string cloudlet) {
  apply::InstanceAction a;
  a.Type = type;
  a.Target = config::InfraTemplate{"EU", std::move(org), std::move(cloudlet), "m4.small"};
  // Organization and cloudlet are all that tell two instance actions apart here, since the name
  // below is the same for both. That is why the documents have to name the cloudlet.
  a.InstanceName = "web-1.0-instance";
  a.Desired = apply::InstanceState{};
  a.Reason = type == apply::ActionType::None ? "Instance is up to date" : "Instance does not exist";
  return a;
}

// A plan with an app to update, an instance to create on munich and one on berlin that is up to
// date. The order matters: results refer to the instances by position, munich being 0 and berlin
// 1.
apply::DeploymentPlan applyPlan() {
  apply::DeploymentPlan plan;
  plan.ConfigName = "web";
  plan.AppAction.Type = apply::ActionType::Update;
  apply::AppState desired;
  desired.Name = "web";
  desired.Version = "1.0";
  desired.Organization = "acme";
  desired.Region = "EU";
  plan.AppAction.Desired = desired;
  plan.AppAction.Changes = {"Manifest changed: <a> → <b>"};
  plan.AppAction.Reason = "Application configuration changed";
  plan.InstanceActions = {instanceAction(apply::ActionType::Create, "edge", "munich"),
                          instanceAction(apply::ActionType::None, "edge", "berlin")};
  plan.Summary = "Deployment plan for 'web':\n- UPDATE application 'web'";
  // The update and the create; the action of type None is not counted.
  plan.TotalActions = 2;
  // 8 * 60 + 50 = 530, the estimated_duration_seconds of the golden text.
  plan.EstimatedDuration = 8min + 50s;
  return plan;
}

// Targets in two regions: one app action per region, and every outcome names its region; over
// one region the outcomes stay as they were (the plan's actions name it).
TEST(PlanJSON, SeveralRegionsCarryTheRegionOfEveryActionAndOutcome) {
  apply::DeploymentPlan plan = applyPlan();
  plan.AppAction.Type = apply::ActionType::Create;
  apply::AppAction us = plan.AppAction;
  // Changes the copy alone, so the plan's own app action stays in EU.
  us.Desired->Region = "US";
  plan.InstanceActions[1].Target.Region = "US";
  // Copied before OtherRegionApps is filled but after berlin moved to US. The two plans differ in
  // OtherRegionApps alone, so that field, not the instances' targets, decides whether outcomes
  // name a region.
  const apply::DeploymentPlan oneRegion = plan;
  plan.OtherRegionApps = {us};

  const PlanDocument doc = ApplyPlanDocument(plan, apply::ExecutionPreview{});
  // Two app actions come first, the one for EU ahead of the one for US, then the two instances;
  // index 3 is therefore berlin.
  ASSERT_EQ(doc.actions.size(), 4u);
  EXPECT_EQ(doc.actions[0].resource + " " + doc.actions[0].region, "app EU");
  EXPECT_EQ(doc.actions[1].resource + " " + doc.actions[1].region, "app US");
  EXPECT_EQ(doc.actions[3].region, "US");

  apply::ExecutionResult result;
  apply::ActionResult app;
  app.Type = apply::ActionType::Create;
  app.Target = "web";
  app.Region = "US";
  apply::ActionResult inst;
  inst.Type = apply::ActionType::Create;
  inst.Target = "web-1.0-instance";
  // Position 1 is berlin, whose target is now US. The result sets no region of its own, so the
  // "US" expected below has to come from the plan.
  inst.InstanceIndex = 1;
  result.CompletedActions = {app, inst};
  const RunResult several = ApplyRunResult(result, plan);
  ASSERT_EQ(several.completedActions.size(), 2u);
  EXPECT_EQ(several.completedActions[0].region, "US");
  EXPECT_EQ(several.completedActions[1].region, "US");
  // Without a region of its own, an app outcome falls back to that of the plan's main app action,
  // EU.
  app.Region.clear();
  result.CompletedActions = {app, inst};
  EXPECT_EQ(ApplyRunResult(result, plan).completedActions[0].region, "EU") << "the first region's app";
  // The same result against the plan without other regions: every outcome leaves its region empty.
  for (const ActionOutcome& o : ApplyRunResult(result, oneRegion).completedActions) EXPECT_EQ(o.region, "");
}

TEST(PlanJSON, ApplyPlanGolden) {
  RunDocument doc;
  doc.command = "apply";
  doc.dryRun = true;
  doc.outcome = "dry_run";
  const apply::DeploymentPlan plan = applyPlan();
  // The preview uses the version 2 profile, which puts the 5 second pause after the instance
  // deletion.
  doc.plan = ApplyPlanDocument(
      plan, apply::PreviewExecution(plan, config::UlvaneConfig{}, apply::EngineProfile::V2()));
  doc.warnings = {"Error querying app: boom"};
  std::ostringstream out;
  WriteRunDocument(out, doc);
  // Berlin is planned as NONE but is still deleted and created again, because the app under it is
  // replaced; `planned` keeps the plan's type beside the step's own. Munich has no DELETE step, as
  // it does not exist yet. Values that do not apply are written as null instead of being left out,
  // and the document is one line with a line break at its end.
  EXPECT_EQ(out.str(),
            R"({"format_version":1,"command":"apply","dry_run":true,"outcome":"dry_run","plan":{)"
            R"("config_name":"web","summary":"Deployment plan for 'web':\n- UPDATE application 'web'",)"
            R"("actions":[{"type":"UPDATE","resource":"app","target":"web","cloudlet":null,"region":"EU",)"
            R"("changes":["Manifest changed: \u003ca\u003e → \u003cb\u003e"],)"
            R"("reason":"Application configuration changed"},)"
            R"({"type":"CREATE","resource":"instance","target":"web-1.0-instance",)"
            R"("cloudlet":{"organization":"edge","name":"munich"},"region":"EU","changes":[],)"
            R"("reason":"Instance does not exist"},)"
            R"({"type":"NONE","resource":"instance","target":"web-1.0-instance",)"
            R"("cloudlet":{"organization":"edge","name":"berlin"},"region":"EU","changes":[],)"
            R"("reason":"Instance is up to date"}],)"
            R"("totals":{"actions":2,"create":1,"update":1,"delete":0},"estimated_duration_seconds":530,)"
            R"("execution":[{"phase":1,"type":"DELETE","resource":"instance","target":"web-1.0-instance",)"
            R"("cloudlet":{"organization":"edge","name":"berlin"},"region":"EU","planned":"NONE",)"
            R"("version":null,"pause_seconds":null},)"
            R"({"phase":1,"type":"PAUSE","resource":null,"target":null,"cloudlet":null,"region":null,)"
            R"("planned":null,"version":null,"pause_seconds":5},)"
            R"({"phase":2,"type":"DELETE","resource":"app","target":"web","cloudlet":null,"region":"EU",)"
            R"("planned":"UPDATE","version":null,"pause_seconds":null},)"
            R"({"phase":3,"type":"CREATE","resource":"app","target":"web","cloudlet":null,"region":"EU",)"
            R"("planned":"UPDATE","version":null,"pause_seconds":null},)"
            R"({"phase":4,"type":"CREATE","resource":"instance","target":"web-1.0-instance",)"
            R"("cloudlet":{"organization":"edge","name":"munich"},"region":"EU","planned":"CREATE",)"
            R"("version":null,"pause_seconds":null},)"
            R"({"phase":4,"type":"CREATE","resource":"instance","target":"web-1.0-instance",)"
            R"("cloudlet":{"organization":"edge","name":"berlin"},"region":"EU","planned":"NONE",)"
            R"("version":null,"pause_seconds":null}]},)"
            R"("warnings":["Error querying app: boom"],"result":null,"error":null})"
            "\n");
  // Read back, it is the same document.
  auto back = sdk::DecodeJSON<RunDocument>(out.str(), sdk::ApiVersion::V2);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_TRUE(back->plan);
  EXPECT_EQ(back->plan->actions.size(), 3u);
  // The escaped brackets decode to the original characters, so the change text survives the round
  // trip.
  EXPECT_EQ(back->plan->actions[0].changes, doc.plan->actions[0].changes);
  ASSERT_TRUE(back->plan->execution);
  // Delete berlin, pause, delete the app, create the app, create munich, create berlin.
  EXPECT_EQ(back->plan->execution->size(), 6u);
}

TEST(PlanJSON, ApplyResultNamesTheCloudletOfEachInstance) {
  const apply::DeploymentPlan plan = applyPlan();
  apply::ExecutionResult result;
  // A plain pointer to the local plan, which is declared first and so outlives the result.
  result.Plan = &plan;
  result.Success = false;
  // Durations are written as seconds, with a fraction only where needed: 1500ms gives 1.5, 250ms
  // gives 0.25 and 1s gives 1.
  result.Duration = 1500ms;
  apply::ActionResult done;
  // No InstanceIndex is set, and the outcome comes out as resource "app" with a null cloudlet.
  done.Type = apply::ActionType::Update;
  done.Target = "web";
  done.Success = true;
  done.Duration = 250ms;
  apply::ActionResult failed;
  failed.Type = apply::ActionType::Create;
  failed.Target = "web-1.0-instance";
  failed.Error = Error("quota exceeded");
  failed.Duration = 1s;
  // Picks berlin. Munich has the same instance name, so a lookup by name could not tell which of
  // the two failed.
  failed.InstanceIndex = 1;
  result.CompletedActions = {done};
  result.FailedActions = {failed};
  result.Error = Error("instance phase failed");
  // A rollback that ran and could not restore one instance.
  result.RollbackAttempted = true;
  // Rollback failures carry their own cloudlet instead of a position, so paris is named although
  // the plan has no such target. An empty Reason leaves the key out, while the last entry writes
  // it.
  result.RollbackFailures = {apply::RollbackFailure{.Resource = "instance",
                                                    .Target = "web-1.0-instance",
                                                    .Cloudlet = sdk::CloudletKey{"edge", "munich"},
                                                    .Region = "EU",
                                                    .Error = Error("failed to restore instance"),
                                                    .Reason = {}},
                             apply::RollbackFailure{.Resource = "app",
                                                    .Target = "web",
                                                    .Cloudlet = std::nullopt,
                                                    .Region = "EU",
                                                    .Error = Error("failed to rollback web"),
                                                    .Reason = {}},
                             apply::RollbackFailure{.Resource = "instance",
                                                    .Target = "web-1.0-instance",
                                                    .Cloudlet = sdk::CloudletKey{"edge", "paris"},
                                                    .Region = "EU",
                                                    .Error = Error("outcome unknown: not read"),
                                                    .Reason = std::string(apply::kReasonOutcomeUnknown)}};

  auto json = sdk::EncodeJSON(ApplyRunResult(result, plan), sdk::ApiVersion::V2);
  ASSERT_TRUE(json);
  EXPECT_EQ(
      *json,
      R"({"success":false,"duration_seconds":1.5,"completed_actions":[{"type":"UPDATE","resource":"app",)"
      R"("target":"web","cloudlet":null,"success":true,"duration_seconds":0.25,"error":null}],)"
      R"("failed_actions":[{"type":"CREATE","resource":"instance","target":"web-1.0-instance",)"
      R"("cloudlet":{"organization":"edge","name":"berlin"},"success":false,"duration_seconds":1,)"
      R"("error":"quota exceeded"}],"error":"instance phase failed","rollback_performed":false,)"
      R"("rollback_success":false,"rollback_attempted":true,"rollback_failures":[{"resource":"instance",)"
      R"("target":"web-1.0-instance","cloudlet":{"organization":"edge","name":"munich"},"region":"EU",)"
      R"("error":"failed to restore instance"},{"resource":"app","target":"web","cloudlet":null,)"
      R"("region":"EU","error":"failed to rollback web"},{"resource":"instance","target":"web-1.0-instance",)"
      R"("cloudlet":{"organization":"edge","name":"paris"},"region":"EU","error":"outcome unknown: not read",)"
      R"("reason":"outcome unknown"}],"retired":[],"restored":[],"remaining":[]})");

  // A position outside the plan names no cloudlet rather than a wrong one.
  result.FailedActions[0].InstanceIndex = 7;
  // The plan has two instance actions, so position 7 must be caught before the list is read.
  EXPECT_EQ(ApplyRunResult(result, plan).failedActions[0].cloudlet, std::nullopt);
}

// Deletions in parallel end in any order, and every instance has the same name: each outcome
// names its own cloudlet, never the one at its position in the plan. A deletion settled by
// reading it back says how.
TEST(PlanJSON, DeletionResultNamesTheCloudletOfEachOutcome) {
  // Builds one instance outcome. The cloudlet is stored in the outcome itself, so its place in the
  // result's lists carries no meaning.
  auto instance = [](std::string cloudlet, bool success, std::optional<Error> err, std::string settled) {
    deletion::DeletionActionResult a;
    a.Type = "instance";
    a.Target = "web-1.0-instance";
    a.Success = success;
    a.Error = std::move(err);
    a.Duration = 500ms;
    a.Cloudlet = sdk::CloudletKey{"edge", std::move(cloudlet)};
    // Set on each outcome, yet the expected text has no region key for them.
    a.Region = "EU";
    // An empty value leaves the key out: only paris, settled as "deleted", has it in the expected
    // text.
    a.Settled = std::move(settled);
    return a;
  };
  deletion::DeletionResult result;
  result.Success = false;
  result.Duration = 2s;
  // Planned munich, paris, rome: rome ended first, then paris (its answer lost, then read back as
  // gone); munich was refused.
  result.CompletedActions = {instance("rome", true, std::nullopt, ""),
                             instance("paris", true, std::nullopt, "deleted")};
  result.FailedActions = {instance("munich", false, Error("refused"), "")};
  result.Error = Error("failed to delete instance web-1.0-instance: refused");
  // Takes no plan, unlike ApplyRunResult: everything it writes comes from the outcomes.
  auto json = sdk::EncodeJSON(DeletionRunResult(result), sdk::ApiVersion::V2);
  ASSERT_TRUE(json);
  // The record's Type, "instance", becomes `resource`, and `type` is DELETE for each outcome. The
  // completed ones keep the order in which they ended, rome before paris.
  EXPECT_EQ(
      *json,
      R"({"success":false,"duration_seconds":2,"completed_actions":[{"type":"DELETE","resource":"instance",)"
      R"("target":"web-1.0-instance","cloudlet":{"organization":"edge","name":"rome"},"success":true,)"
      R"("duration_seconds":0.5,"error":null},{"type":"DELETE","resource":"instance",)"
      R"("target":"web-1.0-instance","cloudlet":{"organization":"edge","name":"paris"},"success":true,)"
      R"("duration_seconds":0.5,"error":null,"settled":"deleted"}],"failed_actions":[{"type":"DELETE",)"
      R"("resource":"instance","target":"web-1.0-instance","cloudlet":{"organization":"edge",)"
      R"("name":"munich"},"success":false,"duration_seconds":0.5,"error":"refused"}],)"
      R"("error":"failed to delete instance web-1.0-instance: refused","rollback_performed":false,)"
      R"("rollback_success":false,"rollback_attempted":false,"rollback_failures":[],"retired":[],)"
      R"("restored":[],"remaining":[]})");
}

// The exit status: --detailed-exitcode turns a dry run that succeeded into 0 (nothing to do) or 2
// (actions), leaves failures at 1, and changes nothing for other runs. The document is written
// only in JSON mode, and every failure shows in it.
TEST(PlanJSON, RecorderStatusAndDocument) {
  struct Case {
    const char* what;
    bool dryRun, detailed;
    int actions;  // -1: no plan
    int status;   // of the dialogue
    int want;
  };
  // Only a detailed dry run with status 0 and at least one action changes the status, from 0 to 2.
  // With 2 actions and status 1 the result stays 1, so a failure is not mistaken for pending
  // changes.
  const Case cases[] = {
      {"plain run", false, false, 2, 0, 0},
      {"dry run", true, false, 2, 0, 0},
      {"detailed, actions", true, true, 2, 0, 2},
      {"detailed, nothing to do", true, true, 0, 0, 0},
      {"detailed, failed planning", true, true, -1, 1, 1},
      {"detailed, failure after planning", true, true, 2, 1, 1},
  };
  for (const auto& c : cases) {
    // Both formats run every case, as the exit status must not depend on how the output is
    // written.
    for (OutputFormat format : {OutputFormat::Text, OutputFormat::JSON}) {
      // New streams for each round, since the checks below compare their whole content.
      std::ostringstream out, err;
      std::istringstream in;
      const Settings settings;
      const GlobalOptions globals;
      const CommandContext ctx{settings, globals, out, err, in};
      RunRecorder rec("delete", c.dryRun, format, c.detailed);
      // The dialogue of JSON mode writes its text to standard error.
      rec.Dialogue(ctx).out << "text";
      // A count of -1 stands for planning that failed: neither a plan nor an ending is recorded,
      // and Finish has to cope with the status alone.
      if (c.actions >= 0) {
        PlanDocument plan;
        // Only the total is set and the list of actions stays empty, so the status 2 expected
        // above follows from this count.
        plan.totals.actions = c.actions;
        rec.Planned(plan, {});
        // A recorded plan is followed by one ending: a dry run stops, any other run reports a
        // result.
        if (c.dryRun) {
          rec.Stopped("dry_run");
        } else {
          RunResult result;
          result.success = true;
          rec.Executed(result);
        }
      }
      EXPECT_EQ(rec.Finish(ctx, c.status), c.want) << c.what;
      if (format == OutputFormat::Text) {
        // Finish adds nothing in text mode; only the dialogue is there.
        EXPECT_EQ(out.str(), "text") << c.what;
        continue;
      }
      EXPECT_EQ(err.str(), "text") << c.what;
      // Decoding all of standard output also shows that no dialogue text got mixed into it.
      auto doc = sdk::DecodeJSON<RunDocument>(out.str(), sdk::ApiVersion::V2);
      ASSERT_TRUE(doc) << out.str();
      EXPECT_EQ(doc->command, "delete");
      EXPECT_EQ(doc->dryRun, c.dryRun);
      // In the case of a failure after planning, Stopped("dry_run") was already recorded, yet the
      // non-zero status wins and the outcome reads "failed".
      EXPECT_EQ(doc->outcome, c.status != 0 ? "failed" : c.dryRun ? "dry_run" : "succeeded") << c.what;
      // A plan that was recorded stays in the document even when the run then fails.
      EXPECT_EQ(doc->plan.has_value(), c.actions >= 0) << c.what;
    }
  }
}

}  // namespace
}  // namespace ulvane::cli
