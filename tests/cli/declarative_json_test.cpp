// --output json and --detailed-exitcode of apply and delete, as processes against the fake
// platform. Refusals are 4xx answers, which the engines do not retry, so nothing waits.
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/declarative_fixture.hpp"
#include "cli/render/plan_json.hpp"
#include "sdk/codec/json.hpp"

namespace ulvane::cli {
namespace {

using Args = std::vector<std::string>;

class DeclarativeJSONTest : public DeclarativeCommandTest {
 protected:
  Args args(const std::string& command, Args extra = {}) {
    Args out{command, "-f", deployment_};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }

  // Standard output of a JSON run: exactly one document on one line (the encoder escapes every
  // line break inside texts), read back.
  static RunDocument document(const ulvane::testing::ProcessResult& r) {
    EXPECT_TRUE(r.out.ends_with("}\n")) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    auto doc = sdk::DecodeJSON<RunDocument>(r.out, sdk::ApiVersion::V2);
    EXPECT_TRUE(doc) << (doc ? "" : doc.error().Message()) << "\n" << r.out;
    if (!doc) return RunDocument{};
    EXPECT_EQ(doc->formatVersion, 1);
    return *doc;
  }

  // The document with every measured duration set to 0, encoded again: a stable golden form.
  static std::string withoutDurations(RunDocument doc) {
    if (doc.result) {
      doc.result->durationSeconds = 0;
      for (auto* list : {&doc.result->completedActions, &doc.result->failedActions}) {
        for (auto& a : *list) a.durationSeconds = 0;
      }
    }
    return sdk::EncodeJSON(doc, sdk::ApiVersion::V2).value_or("?");
  }

  static std::vector<std::string> cloudlets(const std::vector<ActionOutcome>& actions) {
    std::vector<std::string> out;
    for (const auto& a : actions) {
      if (a.cloudlet) out.push_back(a.cloudlet->organization + "/" + a.cloudlet->name);
    }
    std::ranges::sort(out);
    return out;
  }
};

const std::string kApplyPlan =
    R"("plan":{"config_name":"web","summary":"Deployment plan for 'web':\n- CREATE application 'web'\n)"
    R"(  - Create new application\n- CREATE 2 instance(s) across 2 cloudlet(s)\nEstimated duration: 3m0s",)"
    R"("actions":[{"type":"CREATE","resource":"app","target":"web","cloudlet":null,"region":"EU",)"
    R"("changes":["Create new application"],"reason":"Application does not exist"},)"
    R"({"type":"CREATE","resource":"instance","target":"web-1.0-instance",)"
    R"("cloudlet":{"organization":"edge","name":"munich"},"region":"EU","changes":["Create new instance"],)"
    R"("reason":"Instance does not exist"},)"
    R"({"type":"CREATE","resource":"instance","target":"web-1.0-instance",)"
    R"("cloudlet":{"organization":"edge2","name":"berlin"},"region":"EU","changes":["Create new instance"],)"
    R"("reason":"Instance does not exist"}],)"
    R"("totals":{"actions":3,"create":3,"update":0,"delete":0},"estimated_duration_seconds":180,)"
    R"("execution":[{"phase":3,"type":"CREATE","resource":"app","target":"web","cloudlet":null,)"
    R"("region":"EU","planned":"CREATE","version":null,"pause_seconds":null},)"
    R"({"phase":4,"type":"CREATE","resource":"instance","target":"web-1.0-instance",)"
    R"("cloudlet":{"organization":"edge","name":"munich"},"region":"EU","planned":"CREATE",)"
    R"("version":null,"pause_seconds":null},)"
    R"({"phase":4,"type":"CREATE","resource":"instance","target":"web-1.0-instance",)"
    R"("cloudlet":{"organization":"edge2","name":"berlin"},"region":"EU","planned":"CREATE",)"
    R"("version":null,"pause_seconds":null}]})";
const std::string kDeletePlan =
    R"("plan":{"config_name":"web","summary":"Deletion plan for 'web':\n- DELETE 2 instance(s)\n)"
    R"(  Across 2 cloudlet(s)\n- DELETE application 'web' version 1.0\nEstimated duration: 13s",)"
    R"("actions":[{"type":"DELETE","resource":"instance","target":"web-1.0-instance",)"
    R"("cloudlet":{"organization":"edge","name":"munich"},"region":"EU","changes":[],"reason":""},)"
    R"({"type":"DELETE","resource":"instance","target":"web-1.0-instance",)"
    R"("cloudlet":{"organization":"edge2","name":"berlin"},"region":"EU","changes":[],"reason":""},)"
    R"({"type":"DELETE","resource":"app","target":"web:1.0","cloudlet":null,"region":"EU","changes":[],)"
    R"("reason":""}],"totals":{"actions":3,"create":0,"update":0,"delete":3},"estimated_duration_seconds":13,)"
    R"("execution":null})";

// A dry run prints the plan as the document, in both API versions; the text the console would
// show goes, unchanged, to standard error.
TEST_F(DeclarativeJSONTest, DryRunDocumentIsThePlan) {
  // Its note is part of that text: on standard output in text mode, on standard error here.
  const std::string cfg = WriteFile(".ulvane.yaml", "username: ops\n");
  struct Case {
    std::string command;
    bool deployed;
    std::string want;
  };
  const Case cases[] = {
      {"apply", false,
       R"({"format_version":1,"command":"apply","dry_run":true,"outcome":"dry_run",)" + kApplyPlan +
           R"(,"warnings":[],"result":null,"error":null})"},
      {"delete", true,
       R"({"format_version":1,"command":"delete","dry_run":true,"outcome":"dry_run",)" + kDeletePlan +
           R"(,"warnings":[],"result":null,"error":null})"},
  };
  for (const auto& c : cases) {
    for (const std::string version : {"v2", "v1"}) {
      const std::string what = c.command + " " + version;
      platform_.Clear();
      if (c.deployed) Deployed();
      auto text = Run(args(c.command, {"--dry-run", "--api-version", version}));
      auto json = Run(args(c.command, {"--dry-run", "--api-version", version, "--output", "json"}));
      EXPECT_EQ(json.exitCode, 0) << what;
      EXPECT_EQ(json.out, c.want + "\n") << what;
      document(json);
      // Standard error carries the text's standard output, and the strategy's name where the text
      // has it on standard error too.
      EXPECT_EQ(json.err, c.command == "apply"
                              ? std::regex_replace(text.out, std::regex("\n\n📋 "), "\n" + text.err + "\n📋 ")
                              : text.out)
          << what;
      EXPECT_TRUE(text.out.starts_with("Using config file: " + cfg + "\n")) << what;
      EXPECT_EQ(platform_.Changes(), 0u) << what;
    }
  }
}

// After an execution the document carries the result; each instance action names its cloudlet,
// although every instance of a deployment has the same name.
TEST_F(DeclarativeJSONTest, ExecutionDocumentCarriesTheResult) {
  auto applied = Run(args("apply", {"--auto-approve", "--output", "json"}));
  EXPECT_EQ(applied.exitCode, 0) << applied.err;
  EXPECT_EQ(
      withoutDurations(document(applied)),
      R"({"format_version":1,"command":"apply","dry_run":false,"outcome":"succeeded",)" + kApplyPlan +
          R"(,"warnings":[],"result":{"success":true,"duration_seconds":0,"completed_actions":[)"
          R"({"type":"CREATE","resource":"app","target":"web","cloudlet":null,"success":true,)"
          R"("duration_seconds":0,"error":null},)"
          R"({"type":"CREATE","resource":"instance","target":"web-1.0-instance",)"
          R"("cloudlet":{"organization":"edge","name":"munich"},"success":true,"duration_seconds":0,)"
          R"("error":null},)"
          R"({"type":"CREATE","resource":"instance","target":"web-1.0-instance",)"
          R"("cloudlet":{"organization":"edge2","name":"berlin"},"success":true,"duration_seconds":0,)"
          R"("error":null}],"failed_actions":[],"error":null,"rollback_performed":false,)"
          R"("rollback_success":false,"rollback_attempted":false,"rollback_failures":[],"retired":[],"restored":[],"remaining":[]},"error":null})");
  // The console text went to standard error: the results block, and the executor's log.
  EXPECT_NE(applied.err.find("\n🚀 Starting deployment...\n"), std::string::npos) << applied.err;
  EXPECT_NE(applied.err.find("\nCompleted actions:\n   ✅ CREATE web\n"), std::string::npos) << applied.err;
  EXPECT_NE(applied.err.find("[ResourceManager] Deployment completed successfully in "), std::string::npos);
  EXPECT_GT(document(applied).result->durationSeconds, 0);

  auto deleted = Run(args("delete", {"--auto-approve", "--output", "json"}));
  EXPECT_EQ(deleted.exitCode, 0) << deleted.err;
  EXPECT_EQ(withoutDurations(document(deleted)),
            R"({"format_version":1,"command":"delete","dry_run":false,"outcome":"succeeded",)" + kDeletePlan +
                R"(,"warnings":[],"result":{"success":true,"duration_seconds":0,"completed_actions":[)"
                R"({"type":"DELETE","resource":"instance","target":"web-1.0-instance",)"
                R"("cloudlet":{"organization":"edge","name":"munich"},"success":true,"duration_seconds":0,)"
                R"("error":null},)"
                R"({"type":"DELETE","resource":"instance","target":"web-1.0-instance",)"
                R"("cloudlet":{"organization":"edge2","name":"berlin"},"success":true,"duration_seconds":0,)"
                R"("error":null},)"
                R"({"type":"DELETE","resource":"app","target":"web:1.0","cloudlet":null,"success":true,)"
                R"("duration_seconds":0,"error":null}],"failed_actions":[],"error":null,)"
                R"("rollback_performed":false,"rollback_success":false,"rollback_attempted":false,)"
                R"("rollback_failures":[],"retired":[],"restored":[],"remaining":[]},"error":null})");
  EXPECT_TRUE(platform_.Apps().empty());
  EXPECT_TRUE(platform_.Instances().empty());
}

// Without --auto-approve the prompt goes to standard error and the answer is still read from
// standard input.
TEST_F(DeclarativeJSONTest, PromptOnStandardError) {
  auto declined = Run(args("apply", {"--output", "json"}), "no\n");
  EXPECT_EQ(declined.exitCode, 0);
  RunDocument doc = document(declined);
  EXPECT_EQ(doc.outcome, "cancelled");
  EXPECT_FALSE(doc.result);
  ASSERT_TRUE(doc.plan);
  EXPECT_EQ(doc.plan->totals.actions, 3);
  EXPECT_TRUE(declined.err.ends_with("Do you want to proceed? (yes/no): Deployment cancelled.\n"))
      << declined.err;
  EXPECT_EQ(platform_.Changes(), 0u);

  auto applied = Run(args("apply", {"--output", "json"}), "yes\n");
  EXPECT_EQ(applied.exitCode, 0) << applied.err;
  EXPECT_EQ(document(applied).outcome, "succeeded");
  EXPECT_NE(applied.err.find("Do you want to proceed? (yes/no): \n🚀 Starting deployment...\n"),
            std::string::npos)
      << applied.err;

  auto deleted = Run(args("delete", {"--output", "json"}), "yes\n");
  EXPECT_EQ(deleted.exitCode, 0) << deleted.err;
  EXPECT_EQ(document(deleted).outcome, "succeeded");
  EXPECT_NE(deleted.err.find("Do you want to proceed with deletion? (yes/no): "), std::string::npos);

  // A second run finds nothing to do.
  auto nothing = Run(args("delete", {"--output", "json"}), "yes\n");
  EXPECT_EQ(nothing.exitCode, 0);
  EXPECT_EQ(document(nothing).outcome, "no_changes");
}

// A failed execution: the result with its failed actions and the rollback, and the error the
// console reports, which ends standard error as it does in text mode.
TEST_F(DeclarativeJSONTest, FailedExecution) {
  platform_.Refuse("CreateAppInst", 400, "quota exceeded");
  auto applied = Run(args("apply", {"--auto-approve", "--output", "json"}));
  EXPECT_EQ(applied.exitCode, 1);
  RunDocument doc = document(applied);
  EXPECT_EQ(doc.outcome, "failed");
  ASSERT_TRUE(doc.result);
  ASSERT_TRUE(doc.error);
  EXPECT_TRUE(applied.err.ends_with("\nError: " + *doc.error + "\n")) << applied.err;
  EXPECT_TRUE(doc.error->starts_with("deployment failed: ")) << *doc.error;
  EXPECT_FALSE(doc.result->success);
  EXPECT_TRUE(doc.result->rollbackPerformed);
  EXPECT_TRUE(doc.result->rollbackAttempted);
  EXPECT_TRUE(doc.result->rollbackFailures.empty());
  ASSERT_FALSE(doc.result->failedActions.empty());
  for (const auto& a : doc.result->failedActions) {
    EXPECT_EQ(a.type, "CREATE");
    EXPECT_EQ(a.resource, "instance");
    EXPECT_TRUE(a.cloudlet);
    ASSERT_TRUE(a.error);
    EXPECT_NE(a.error->find("quota exceeded"), std::string::npos) << *a.error;
  }

  platform_.Clear();
  Deployed();
  platform_.Refuse("DeleteApp", 400, "busy");
  auto deleted = Run(args("delete", {"--auto-approve", "--output", "json"}));
  EXPECT_EQ(deleted.exitCode, 1);
  doc = document(deleted);
  EXPECT_EQ(doc.outcome, "failed");
  ASSERT_TRUE(doc.result && doc.error);
  EXPECT_TRUE(deleted.err.ends_with("\nError: " + *doc.error + "\n")) << deleted.err;
  EXPECT_EQ(cloudlets(doc.result->completedActions),
            (std::vector<std::string>{"edge/munich", "edge2/berlin"}));
  ASSERT_EQ(doc.result->failedActions.size(), 1u);
  EXPECT_EQ(doc.result->failedActions[0].resource, "app");
  EXPECT_EQ(doc.result->failedActions[0].target, "web:1.0");
  EXPECT_FALSE(doc.result->rollbackPerformed);
}

// A rollback that ran and failed says so: attempted, neither performed nor successful, and what it
// could not undo, in the document and in the failure report on standard error; both versions.
TEST_F(DeclarativeJSONTest, FailedRollbackListsWhatItCouldNotUndo) {
  for (const char* version : {"v1", "v2"}) {
    SCOPED_TRACE(version);
    platform_.Clear();
    platform_.Refuse("CreateAppInst", 400, "quota exceeded");
    platform_.Refuse("DeleteApp", 400, "app busy");
    auto applied = Run(args("apply", {"--auto-approve", "--output", "json", "--api-version", version}));
    EXPECT_EQ(applied.exitCode, 1);
    RunDocument doc = document(applied);
    ASSERT_TRUE(doc.result);
    EXPECT_TRUE(doc.result->rollbackAttempted);
    EXPECT_FALSE(doc.result->rollbackPerformed);
    EXPECT_FALSE(doc.result->rollbackSuccess);
    ASSERT_EQ(doc.result->rollbackFailures.size(), 1u);
    const RollbackProblem& p = doc.result->rollbackFailures[0];
    EXPECT_EQ(p.resource, "app");
    EXPECT_EQ(p.target, "web");
    EXPECT_FALSE(p.cloudlet);
    EXPECT_EQ(p.region, "EU");
    EXPECT_EQ(p.error, R"(failed to rollback web: API error: {"status_code":400,"messages":)"
                       R"(["DeleteApp failed with status 400","app busy"]})");
    EXPECT_NE(applied.err.find("\nRollback could not undo or restore 1 resource(s):\n   ❌ app web (EU): " +
                               p.error + "\nError: " + *doc.error + "\n"),
              std::string::npos)
        << applied.err;
    // The app the run created is still there, as the document says.
    EXPECT_EQ(platform_.Apps().size(), 1u);
    EXPECT_TRUE(platform_.Instances().empty());
  }
}

// A refused query fails the deletion planning: no plan, its warnings, the error, nothing deleted.
TEST_F(DeclarativeJSONTest, FailedDeletionPlanning) {
  Deployed();
  platform_.Refuse("ShowApp", 401, "login required");
  auto deleted = Run(args("delete", {"--auto-approve", "--output", "json"}));
  EXPECT_EQ(deleted.exitCode, 1);
  RunDocument doc = document(deleted);
  EXPECT_EQ(doc.outcome, "failed");
  EXPECT_FALSE(doc.plan);
  EXPECT_FALSE(doc.result);
  const std::string refusal =
      R"(API error: {"status_code":401,"messages":["ShowApp failed with status 401","login required"]})";
  EXPECT_EQ(doc.warnings, std::vector<std::string>{"Error querying app: " + refusal});
  EXPECT_EQ(doc.error, "failed to generate deletion plan: failed to query app: " + refusal);
  EXPECT_EQ(platform_.Changes(), 0u);
  EXPECT_EQ(platform_.Instances().size(), 2u);
}

// Failures before a plan exists still give exactly one document on standard output, with the
// error the console reports on standard error.
TEST_F(DeclarativeJSONTest, FailuresBeforeThePlan) {
  const std::string missing = (home_ / "missing.yaml").string();
  for (const std::string command : {"apply", "delete"}) {
    auto notFound = Run({command, "-f", missing, "--output", "json"});
    EXPECT_EQ(notFound.exitCode, 1) << command;
    RunDocument doc = document(notFound);
    EXPECT_EQ(doc.command, command);
    EXPECT_EQ(doc.outcome, "failed");
    EXPECT_FALSE(doc.plan);
    EXPECT_EQ(doc.error, "configuration file not found: " + missing);
    EXPECT_EQ(notFound.err, "Error: configuration file not found: " + missing + "\n");

    // The base-URL check comes after loading; its line goes to standard error as well.
    auto badURL = Ulvane(
        {command, "-f", deployment_, "--output", "json", "--base-url", "https://ops:S3cr3t@example.com"});
    EXPECT_EQ(badURL.exitCode, 1) << command;
    doc = document(badURL);
    const std::string line =
        "Error parsing baseURL: 'https://ops:xxxxx@example.com' with error: user and or password should not "
        "be "
        "set";
    EXPECT_EQ(doc.error, line);
    EXPECT_TRUE(badURL.err.ends_with("✅ Configuration loaded successfully: web\n" + line + "\n"))
        << badURL.err;
    EXPECT_EQ(badURL.out.find("S3cr3t"), std::string::npos);
    EXPECT_EQ(badURL.err.find("S3cr3t"), std::string::npos);

    auto empty = Run({command, "-f", "", "--output", "json"});
    EXPECT_EQ(empty.exitCode, 1);
    EXPECT_EQ(document(empty).error, "configuration file is required");
    EXPECT_TRUE(empty.err.starts_with("Error: configuration file is required\n")) << empty.err;

    // A usage error is the parser's report alone: nothing on standard output.
    auto usage = Run({command, "--output", "json"});
    EXPECT_EQ(usage.exitCode, 1);
    EXPECT_EQ(usage.out, "");
    EXPECT_TRUE(usage.err.starts_with("Error: --file is required\n")) << usage.err;
  }
  // A planning failure.
  platform_.Refuse("ShowApp", 403, "denied");
  auto planning = Run(args("apply", {"--dry-run", "--output", "json"}));
  EXPECT_EQ(planning.exitCode, 1);
  RunDocument doc = document(planning);
  EXPECT_FALSE(doc.plan);
  ASSERT_TRUE(doc.error);
  EXPECT_TRUE(doc.error->starts_with("failed to generate deployment plan: ")) << *doc.error;
  EXPECT_TRUE(planning.err.ends_with("Error: " + *doc.error + "\n")) << planning.err;
}

// --detailed-exitcode with --dry-run: 0 when there is nothing to do, 2 when there are actions, 1 on
// failure, in either output format.
TEST_F(DeclarativeJSONTest, DetailedExitCode) {
  struct Case {
    const char* what;
    std::string command;
    bool deployed;
    bool missingFile;
    int want;
  };
  const Case cases[] = {
      {"apply with actions", "apply", false, false, 2},
      {"apply with nothing to do", "apply", true, false, 0},
      {"delete with deletions", "delete", true, false, 2},
      {"delete with nothing found", "delete", false, false, 0},
      {"apply failing", "apply", false, true, 1},
      {"delete failing", "delete", true, true, 1},
  };
  for (const auto& c : cases) {
    for (const Args& format : {Args{}, Args{"--output", "json"}}) {
      platform_.Clear();
      if (c.deployed) {
        ASSERT_EQ(Run(args("apply", {"--auto-approve"})).exitCode, 0);
        server_.ClearRequests();
      }
      Args a = {c.command, "-f", c.missingFile ? (home_ / "missing.yaml").string() : deployment_, "--dry-run",
                "--detailed-exitcode"};
      a.insert(a.end(), format.begin(), format.end());
      auto r = Run(a);
      const std::string what = std::string(c.what) + (format.empty() ? "" : " (json)");
      EXPECT_EQ(r.exitCode, c.want) << what << "\n" << r.out << r.err;
      // Without the option a dry run ends with 0.
      a.erase(std::find(a.begin(), a.end(), "--detailed-exitcode"));
      EXPECT_EQ(Run(a).exitCode, c.missingFile ? 1 : 0) << what;
      EXPECT_EQ(platform_.Changes(), 0u) << what;
    }
  }
  // Only for dry runs.
  for (const std::string command : {"apply", "delete"}) {
    auto r = Run({command, "-f", deployment_, "--detailed-exitcode", "--auto-approve"});
    EXPECT_EQ(r.exitCode, 1) << command;
    EXPECT_EQ(r.out, "--detailed-exitcode requires --dry-run\n") << command;
    EXPECT_EQ(platform_.Changes(), 0u) << command;
  }
}

}  // namespace
}  // namespace ulvane::cli
