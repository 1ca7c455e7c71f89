// The delete command as a process against a fake platform on 127.0.0.1.
#include <gtest/gtest.h>

#include <tuple>

#include <fmt/format.h>

#include "cli/declarative_fixture.hpp"

namespace ulvane::cli {
namespace {

constexpr const char* kUnansweredNote =
    "No answer: standard input ended before a yes; nothing was changed. In a pipeline use --auto-approve\n";

using Args = std::vector<std::string>;

// Builds the expected dialogue from pieces that the tests join in the order the command prints
// them. Most tests compare the whole stream with such a text, so a surplus, missing or misplaced
// line fails them.
class DeleteCommandTest : public DeclarativeCommandTest {
 protected:
  // The extra flags go after the file option: deleteArgs({"--dry-run"}) gives delete -f PATH
  // --dry-run, with the fixture's deployment file as PATH.
  Args deleteArgs(Args extra = {}) {
    Args args{"delete", "-f", deployment_};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The path is the one given to -f, and 'web' is the name inside the document, so both must
  // follow the fixture's file.
  std::string loadingLines() const {
    return "📄 Loading configuration from: " + deployment_ + "\n✅ Configuration loaded successfully: web\n";
  }
  // Everything up to the resource count of the deployed app and its two instances.
  std::string planOfDeployment() const {
    // The parentheses matter: they ask for fifty '=' characters, while braces would take both
    // values as characters and give the two-character text "2=".
    const std::string rule(50, '=');
    return loadingLines() +
           "🔍 Analyzing current state and generating deletion plan...\n\n📋 Deletion Plan:\n" + rule +
           "\nDeletion plan for 'web':\n- DELETE 2 instance(s)\n  Across 2 cloudlet(s)\n"
           "- DELETE application 'web' version 1.0\nEstimated duration: 13s\n" +
           rule + "\n";
  }
  // Has no newline at its end. The piped answer is not echoed, so whatever the command prints next
  // follows on the same line: "Deletion cancelled." directly, the deletion report after its own
  // leading newline.
  static constexpr const char* kPrompt = "Do you want to proceed with deletion? (yes/no): ";
  // D stands where StableDurations puts a placeholder for the measured time, so compare this only
  // with output that went through it. The two instance lines are equal because the instances share
  // a name and differ in their cloudlet.
  static std::string deletedEverything() {
    return "\n🗑️  Starting deletion...\n\n✅ Deletion completed successfully in D\n\nDeleted "
           "resources:\n"
           "   ✅ instance web-1.0-instance\n   ✅ instance web-1.0-instance\n   ✅ app web:1.0\n";
  }
  // The order is part of the check: both instances go before the app, and each success is logged
  // before the next deletion starts. As the instance names are equal, a swap of the two instances
  // would not show here.
  static std::vector<std::string> deletionLog() {
    return {"Starting deletion: web",
            "Deleting instance: web-1.0-instance",
            "Successfully deleted instance: web-1.0-instance",
            "Deleting instance: web-1.0-instance",
            "Successfully deleted instance: web-1.0-instance",
            "Deleting app: web version 1.0",
            "Successfully deleted app: web",
            "Deletion completed successfully in D"};
  }
  // The elapsed time differs from run to run, so the closing line is replaced as a whole. What
  // follows the prefix is therefore not checked: a line ending in "12ms" and one ending in "1.5s"
  // both become D.
  static std::vector<std::string> stableLog(const std::string& err) {
    std::vector<std::string> lines = LogLines(err);
    for (std::string& line : lines) {
      if (line.starts_with("Deletion completed successfully in "))
        line = "Deletion completed successfully in D";
    }
    return lines;
  }
};

// Only the first word of the answer counts, and only y, Y, yes and YES proceed; end of input is no.
TEST_F(DeleteCommandTest, Confirmation) {
  // The input is the complete standard input of the process, so a text without a newline also
  // covers an end of input right after the answer.
  struct Case {
    std::string input;
    bool proceed;
  };
  // "  YES please" proceeds because leading blanks are skipped and the rest of the line is
  // ignored; "nope yes" does not, as its first word decides. "Y" without a newline still counts as
  // an answer, and "Yes" is refused because mixed case is not accepted.
  const Case cases[] = {{"yes\n", true}, {"y\n", true},    {"  YES please\n", true},
                        {"Y", true},     {"Yes\n", false}, {"no\n", false},
                        {"\n", false},   {"", false},      {"nope yes\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // A declined case leaves its app and instances behind, and an accepted one leaves its calls
    // recorded. Without the reset the next case would start with duplicates and Changes() would
    // count earlier deletions.
    platform_.Clear();
    Deployed();
    auto r = Run(deleteArgs(), c.input);
    // Declining is a normal outcome, so the status is 0 in both branches.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Three resources are the two instances and the app; the estimate repeats the one in the plan.
    const std::string head =
        planOfDeployment() + "\nThis will delete 3 resource(s). Estimated time: 13s\n" + kPrompt;
    if (c.proceed) {
      EXPECT_EQ(StableDurations(r.out), head + deletedEverything());
      EXPECT_EQ(stableLog(r.err), deletionLog());
      EXPECT_TRUE(platform_.Apps().empty());
      EXPECT_TRUE(platform_.Instances().empty());
    } else {
      EXPECT_EQ(r.out, head + "Deletion cancelled.\n");
      // Only the end of input, before any answer, gets the note on standard error.
      EXPECT_EQ(r.err, c.input.empty() ? kUnansweredNote : "");
      // Looks at the calls, so a deletion request would be noticed even if it removed nothing; the
      // next line looks at the stored state.
      EXPECT_EQ(platform_.Changes(), 0u);
      EXPECT_EQ(platform_.Instances().size(), 2u);
    }
  }
}

TEST_F(DeleteCommandTest, AutoApproveAsksNothing) {
  Deployed();
  auto r = Run(deleteArgs({"--auto-approve"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The same text as an accepted Confirmation case with the prompt left out: the resource count
  // and the estimate are still printed.
  EXPECT_EQ(
      StableDurations(r.out),
      planOfDeployment() + "\nThis will delete 3 resource(s). Estimated time: 13s\n" + deletedEverything());
  EXPECT_EQ(stableLog(r.err), deletionLog());
  // Exact counts, so a repeated request fails the test even when the final state is right.
  EXPECT_EQ(platform_.Calls("DeleteAppInst"), 2u);
  EXPECT_EQ(platform_.Calls("DeleteApp"), 1u);
}

// A dry run queries, shows the plan and stops; it never prompts, also when the answer is waiting.
TEST_F(DeleteCommandTest, DryRun) {
  Deployed();
  // The second set shows that --auto-approve does not override --dry-run. One deployment serves
  // both runs because neither changes it.
  for (const Args& extra : {Args{"--dry-run"}, Args{"--dry-run", "--auto-approve"}}) {
    auto r = Run(deleteArgs(extra), "yes\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, planOfDeployment() + "\n🔍 Dry-run complete. No changes were made.\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(platform_.Changes(), 0u);
  // The counts add up over both runs: each makes two instance queries and one app query, which
  // gives 4 and 2.
  EXPECT_EQ(platform_.Calls("ShowAppInst"), 4u);
  EXPECT_EQ(platform_.Calls("ShowApp"), 2u);
}

// The clients report the missing app as not found: nothing to delete, and the warning that says
// so under the plan.
TEST_F(DeleteCommandTest, NothingFound) {
  const std::string rule(50, '=');
  const std::string plan =
      loadingLines() + "🔍 Analyzing current state and generating deletion plan...\n\n📋 Deletion Plan:\n" +
      rule + "\nNo resources found to delete\n" + rule + "\n" +
      "\n⚠️  Warnings:\n   • Error querying app: app acme/web version 1.0 in region EU: "
      "resource not found\n";
  auto r = Run(deleteArgs(), "yes\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, plan + "\n✅ No resources found to delete.\n");
  EXPECT_EQ(r.err, "");

  // The dry-run test comes first.
  auto dry = Run(deleteArgs({"--dry-run"}));
  EXPECT_EQ(dry.out, plan + "\n🔍 Dry-run complete. No changes were made.\n");
  EXPECT_EQ(platform_.Changes(), 0u);
}

// A query that is refused (wrong credentials, no permission, a bad request) leaves it unknown
// what exists: the warnings are shown, planning fails, nothing is deleted; in both API versions.
TEST_F(DeleteCommandTest, RefusedQueriesFailThePlanningAndDeleteNothing) {
  auto refusal = [](const char* op, int status, const char* body) {
    return fmt::format(R"(API error: {{"status_code":{},"messages":["{} failed with status {}","{}"]}})",
                       status, op, status, body);
  };
  struct Case {
    const char* name;
    std::vector<std::tuple<const char*, int, const char*>> refused;  // op, status, body
    std::vector<std::string> warnings;
    std::string error;
    bool loginHints = false;  // no credentials are configured here: a 401 adds the login hints
  };
  const std::vector<Case> cases = {
      {"wrong credentials",
       {{"ShowAppInst", 401, "login required"}, {"ShowApp", 401, "login required"}},
       {"Error querying instances: " + refusal("ShowAppInstances", 401, "login required"),
        "Error querying app: " + refusal("ShowApp", 401, "login required")},
       "failed to query instances: " + refusal("ShowAppInstances", 401, "login required"),
       true},
      {"the app query forbidden",
       {{"ShowApp", 403, "forbidden"}},
       {"Error querying app: " + refusal("ShowApp", 403, "forbidden")},
       "failed to query app: " + refusal("ShowApp", 403, "forbidden")},
      {"one instance query refused",
       {{"ShowAppInst", 400, "bad filter"}},
       {"Error querying instances: " + refusal("ShowAppInstances", 400, "bad filter")},
       "failed to query instances: " + refusal("ShowAppInstances", 400, "bad filter")},
  };
  for (const char* version : {"v1", "v2"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(version) + " " + c.name);
      platform_.Clear();
      Deployed();
      for (const auto& [op, status, body] : c.refused) platform_.Refuse(op, status, body);
      auto r = Run(deleteArgs({"--auto-approve", "--api-version", version}));
      EXPECT_EQ(r.exitCode, 1);
      std::string warned = "\n⚠️  Warnings:\n";
      for (const std::string& w : c.warnings) warned += "   • " + w + "\n";
      // No plan to go under: the warnings go with the error, on standard error.
      EXPECT_EQ(r.out, loadingLines() + "🔍 Analyzing current state and generating deletion plan...\n");
      const std::string failure = warned + "Error: failed to generate deletion plan: " + c.error + "\n";
      EXPECT_EQ(r.err.substr(0, failure.size()), failure);
      EXPECT_EQ(r.err.find("\nHint: ") == failure.size() - 1, c.loginHints) << r.err;
      if (!c.loginHints) {
        EXPECT_EQ(r.err, failure);
      }
      EXPECT_EQ(platform_.Changes(), 0u);
      EXPECT_EQ(platform_.Apps().size(), 1u);
      EXPECT_EQ(platform_.Instances().size(), 2u);
    }
  }
}

// The platform refuses the app after both instances went: the error names the app and the
// platform's answer, status 1; the instances stay deleted and nothing is retried.
TEST_F(DeleteCommandTest, RefusedAppDeletion) {
  Deployed();
  platform_.Refuse("DeleteApp", 409, "app has instances");
  auto r = Run(deleteArgs({"--auto-approve"}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, planOfDeployment() + "\nThis will delete 3 resource(s). Estimated time: 13s\n" +
                       "\n🗑️  Starting deletion...\n");
  const std::string cause =
      R"(API error: {"status_code":409,"messages":["DeleteApp failed with status 409","app has instances"]})";
  auto log = LogLines(r.err);
  ASSERT_GE(log.size(), 4u) << r.err;
  // After the log, what the run did to each cloudlet, which the report does not name.
  EXPECT_EQ(std::vector<std::string>(log.end() - 4, log.end()),
            (std::vector<std::string>{"Failed to delete app web: " + cause,
                                      "!Cloudlet edge:munich: instance web-1.0-instance deleted",
                                      "!Cloudlet edge2:berlin: instance web-1.0-instance deleted",
                                      "!Error: deletion failed: failed to delete app web: " + cause}));
  EXPECT_TRUE(platform_.Instances().empty());
  EXPECT_EQ(platform_.Apps().size(), 1u);
  EXPECT_EQ(platform_.Calls("DeleteApp"), 1u);
}

// --parallel takes 1 to 5; the plan's estimate counts rounds of that many, the report is the same.
TEST_F(DeleteCommandTest, Parallel) {
  for (const char* bad : {"0", "6", "x", "2.5", "-1"}) {
    SCOPED_TRACE(bad);
    auto r = Run(deleteArgs({"--auto-approve", "--parallel", bad}));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err,
                ::testing::HasSubstr(std::string("--parallel: takes a number from 1 to 5, not \"") + bad));
    EXPECT_EQ(platform_.Changes(), 0u);
  }
  Deployed();
  auto r = Run(deleteArgs({"--auto-approve", "--parallel", "2"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string plan = planOfDeployment();
  plan.replace(plan.find("Estimated duration: 13s"), 23, "Estimated duration: 8s");
  EXPECT_EQ(StableDurations(r.out),
            plan + "\nThis will delete 3 resource(s). Estimated time: 8s\n" + deletedEverything());
  EXPECT_TRUE(platform_.Instances().empty());
  EXPECT_TRUE(platform_.Apps().empty());
}

// Version 1 speaks other request bodies but prints the same dialogue.
TEST_F(DeleteCommandTest, APIVersion1PrintsTheSameLines) {
  Deployed();
  auto v1 = Run(deleteArgs({"--api-version", "v1"}), "yes\n");
  EXPECT_EQ(v1.exitCode, 0) << v1.err;
  EXPECT_TRUE(platform_.Apps().empty());
  EXPECT_TRUE(platform_.Instances().empty());
  // A copy taken before the second run, so it holds version 1 requests only. The suffix
  // "/DeleteApp" does not match the path of DeleteAppInst.
  const auto requests = server_.Requests();
  auto deleteApp = std::find_if(requests.begin(), requests.end(),
                                [](const auto& req) { return req.path.ends_with("/DeleteApp"); });
  ASSERT_NE(deleteApp, requests.end());
  EXPECT_TRUE(deleteApp->body.starts_with(R"({"app":{"key":)")) << deleteApp->body;

  // The first run deleted everything, so the second needs a new deployment to print the same plan.
  Deployed();
  auto v2 = Run(deleteArgs(), "yes\n");
  EXPECT_EQ(StableDurations(v1.out), StableDurations(v2.out));
  EXPECT_EQ(stableLog(v1.err), stableLog(v2.err));
}

}  // namespace
}  // namespace ulvane::cli

// The result report, in-process: the command itself never reaches the failure branch (the
// executor's error is reported instead), so it is checked here.
#include "cli/commands/delete.hpp"

namespace ulvane::cli {
namespace {

TEST(DeletionResults, Report) {
  using deletion::DeletionActionResult;
  deletion::DeletionResult ok;
  ok.Success = true;
  ok.Duration = std::chrono::milliseconds(1500);
  ok.CompletedActions = {
      DeletionActionResult{"instance",
                           "web-1.0-instance",
                           true,
                           std::nullopt,
                           {},
                           sdk::CloudletKey{"edge", "munich"},
                           "EU",
                           {}},
      DeletionActionResult{"app", "web:1.0", true, std::nullopt, {}, std::nullopt, "EU", {}}};
  deletion::DeletionResult failed;
  failed.Duration = std::chrono::seconds(2);
  failed.Error = Error("failed to delete app web: refused");
  failed.CompletedActions = ok.CompletedActions;
  failed.FailedActions = {
      DeletionActionResult{"app", "web:1.0", false, Error("refused"), {}, std::nullopt, "EU", {}}};
  deletion::DeletionResult bare;
  bare.Duration = std::chrono::seconds(0);

  struct Case {
    const deletion::DeletionResult* result;
    std::string out;
    std::string error;
  };
  const Case cases[] = {
      {&ok,
       "\n✅ Deletion completed successfully in 1.5s\n\nDeleted resources:\n   ✅ instance web-1.0-instance\n"
       "   ✅ app web:1.0\n",
       ""},
      {&failed,
       "\n❌ Deletion failed after 2s\nError: failed to delete app web: refused\n\nFailed actions:\n"
       "   ❌ app web:1.0: refused\n",
       "deletion failed with 1 failed actions"},
      {&bare, "\n❌ Deletion failed after 0s\n", "deletion failed with 0 failed actions"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    auto shown = DisplayDeletionResults(*c.result, out);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(shown ? "" : shown.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace ulvane::cli
