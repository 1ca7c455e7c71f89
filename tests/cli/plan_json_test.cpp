// The JSON document of apply and delete, built from the engines' records.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/plan_json.hpp"
#include "sdk/codec/json.hpp"

namespace ulvane::cli {
namespace {

using namespace std::chrono_literals;

apply::InstanceAction instanceAction(apply::ActionType type, std::string org, std::string cloudlet) {
  apply::InstanceAction a;
  a.Type = type;
  a.Target = config::InfraTemplate{"EU", std::move(org), std::move(cloudlet), "m4.small"};
  a.InstanceName = "web-1.0-instance";
  a.Desired = apply::InstanceState{};
  a.Reason = type == apply::ActionType::None ? "Instance is up to date" : "Instance does not exist";
  return a;
}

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
  plan.TotalActions = 2;
  plan.EstimatedDuration = 8min + 50s;
  return plan;
}

TEST(PlanJSON, ApplyPlanGolden) {
  RunDocument doc;
  doc.command = "apply";
  doc.dryRun = true;
  doc.outcome = "dry_run";
  doc.plan = ApplyPlanDocument(applyPlan());
  doc.warnings = {"Error querying app: boom"};
  std::ostringstream out;
  WriteRunDocument(out, doc);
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
            R"("totals":{"actions":2,"create":1,"update":1,"delete":0},"estimated_duration_seconds":530},)"
            R"("warnings":["Error querying app: boom"],"result":null,"error":null})"
            "\n");
  // Read back, it is the same document.
  auto back = sdk::DecodeJSON<RunDocument>(out.str(), sdk::ApiVersion::V2);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_TRUE(back->plan);
  EXPECT_EQ(back->plan->actions.size(), 3u);
  EXPECT_EQ(back->plan->actions[0].changes, doc.plan->actions[0].changes);
}

TEST(PlanJSON, ApplyResultNamesTheCloudletOfEachInstance) {
  const apply::DeploymentPlan plan = applyPlan();
  apply::ExecutionResult result;
  result.Plan = &plan;
  result.Success = false;
  result.Duration = 1500ms;
  apply::ActionResult done;
  done.Type = apply::ActionType::Update;
  done.Target = "web";
  done.Success = true;
  done.Duration = 250ms;
  apply::ActionResult failed;
  failed.Type = apply::ActionType::Create;
  failed.Target = "web-1.0-instance";
  failed.Error = Error("quota exceeded");
  failed.Duration = 1s;
  failed.InstanceIndex = 1;
  result.CompletedActions = {done};
  result.FailedActions = {failed};
  result.Error = Error("instance phase failed");
  result.RollbackPerformed = true;
  result.RollbackSuccess = true;

  auto json = sdk::EncodeJSON(ApplyRunResult(result, plan), sdk::ApiVersion::V2);
  ASSERT_TRUE(json);
  EXPECT_EQ(
      *json,
      R"({"success":false,"duration_seconds":1.5,"completed_actions":[{"type":"UPDATE","resource":"app",)"
      R"("target":"web","cloudlet":null,"success":true,"duration_seconds":0.25,"error":null}],)"
      R"("failed_actions":[{"type":"CREATE","resource":"instance","target":"web-1.0-instance",)"
      R"("cloudlet":{"organization":"edge","name":"berlin"},"success":false,"duration_seconds":1,)"
      R"("error":"quota exceeded"}],"error":"instance phase failed","rollback_performed":true,)"
      R"("rollback_success":true})");

  // A position outside the plan names no cloudlet rather than a wrong one.
  result.FailedActions[0].InstanceIndex = 7;
  EXPECT_EQ(ApplyRunResult(result, plan).failedActions[0].cloudlet, std::nullopt);
}

}  // namespace
}  // namespace ulvane::cli
