// The deletion executor against a double of the platform: order, the stop at the first failure,
// the records it returns and its log lines.
#include "deletion/manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/format.hpp"
#include "deletion/mock_client.hpp"
#include "sdk/errors.hpp"
#include "support/activity_recorder.hpp"
#include "support/capture.hpp"

namespace ulvane::deletion {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::InSequence;
using testing::MockDeletionClient;
using ::testing::Return;
using ::testing::StrictMock;
using namespace std::chrono_literals;

// The organization is fixed to "acme", the owner plan() gives each instance, while the cloudlet's
// organization is passed in as "edge". The two differ, so a key built with them swapped does not
// match.
MATCHER_P3(InstanceAt, name, cloudletOrg, cloudlet, "") {
  return arg.Organization == "acme" && arg.Name == name && arg.CloudletKey.Organization == cloudletOrg &&
         arg.CloudletKey.Name == cloudlet;
}
// Looser than InstanceAt, for the table where only which instance is called matters.
MATCHER_P(InstanceNamed, name, "") {
  return arg.Name == name;
}
// Takes organization, name, version, whereas plan() fills an AppDeletion as name, version,
// organization, region. The values are all distinct, so a mix-up between the two orders shows as a
// mismatch.
MATCHER_P3(AppKeyIs, org, name, version, "") {
  return arg.Organization == org && arg.Name == name && arg.Version == version;
}

// Builds the plan the tests share. `instances` must lie between 0 and 3, because it indexes the
// cloudlet names below. plan(0, false) is the empty plan, and plan(2, true) holds inst-munich,
// inst-paris and the app web 1.0.
DeletionPlan plan(int instances, bool withApp) {
  DeletionPlan p;
  p.ConfigName = "web";
  const char* cloudlets[] = {"munich", "paris", "rome"};
  for (int i = 0; i < instances; ++i) {
    // The third instance alone is in "US", so a run of three shows that the region comes from each
    // instance and not from the first one or the app.
    p.InstancesToDelete.push_back(InstanceDeletion{std::string("inst-") + cloudlets[i], "acme",
                                                   i == 2 ? "US" : "EU", "edge", cloudlets[i], "m4.small"});
  }
  if (withApp) p.AppsToDelete = {AppDeletion{"web", "1.0", "acme", "EU"}};
  return p;
}

// An answer from the platform that says no. UnansweredAttempts is left alone here, which is what
// sets this error apart from the 503 in the lost-answer test and keeps it from being read back.
Error refused(int status) {
  sdk::APIError e;
  e.StatusCode = status;
  e.Messages = {"refused"};
  return sdk::ToError(std::move(e));
}

struct Executor {
  // Being strict, the double fails a test on any call without an expectation. The tests rely on
  // this to prove what must not happen, such as an app deletion after a failed instance, without
  // spelling it out.
  std::shared_ptr<StrictMock<MockDeletionClient>> client = std::make_shared<StrictMock<MockDeletionClient>>();
  std::shared_ptr<ulvane::testing::CapturingLogger> logger =
      std::make_shared<ulvane::testing::CapturingLogger>();
  // Runs one plan under a context that is not stopped. The result's Plan points at the argument,
  // so a test that reads it must keep the plan in a named variable.
  DeletionResult Execute(const DeletionPlan& p) {
    return NewResourceManager(
               client, {WithLogger(logger), [this](ResourceManagerOptions& o) { o.Activities = activities; }})
        ->ExecuteDeletion(Context::Background(), p);
  }
  std::shared_ptr<ulvane::testing::ActivityRecorder> activities =
      std::make_shared<ulvane::testing::ActivityRecorder>();
};

// Turns each action into one line, such as "instance inst-munich ok" or "app web:1.0 failed: " and
// the cause. The list's order is kept, so comparing the lines also checks the order of the
// records. A failed action that carries no error ends after "failed: ".
std::vector<std::string> summarize(const std::vector<DeletionActionResult>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions)
    out.push_back(a.Type + " " + a.Target +
                  (a.Success ? " ok" : " failed: " + (a.Error ? a.Error->Message() : "")));
  return out;
}

TEST(DeletionExecutor, EmptyPlanCallsNothing) {
  Executor run;
  const DeletionPlan p = plan(0, false);
  DeletionResult r = run.Execute(p);
  EXPECT_TRUE(r.Success);
  EXPECT_FALSE(r.Error);
  // Compares addresses: the result refers to the caller's plan and holds no copy of it.
  EXPECT_EQ(r.Plan, &p);
  EXPECT_TRUE(r.CompletedActions.empty());
  EXPECT_TRUE(r.FailedActions.empty());
  // The list is exact, so an empty plan must not log the closing line with a duration that other
  // successful runs end with.
  EXPECT_THAT(run.logger->Lines(), ElementsAre("Starting deletion: web", "No resources to delete"));
}

TEST(DeletionExecutor, DeletesInstancesInOrderThenTheApp) {
  Executor run;
  {
    // Orders every expectation made while it is in scope. The block ends before the run starts, so
    // an app deletion that came ahead of inst-rome would fail.
    InSequence order;
    EXPECT_CALL(*run.client, DeleteAppInstance(_, InstanceAt("inst-munich", "edge", "munich"), "EU"))
        .WillOnce(Return(Ok()));
    EXPECT_CALL(*run.client, DeleteAppInstance(_, InstanceAt("inst-paris", "edge", "paris"), "EU"))
        .WillOnce(Return(Ok()));
    EXPECT_CALL(*run.client, DeleteAppInstance(_, InstanceAt("inst-rome", "edge", "rome"), "US"))
        .WillOnce(Return(Ok()));
    EXPECT_CALL(*run.client, DeleteApp(_, AppKeyIs("acme", "web", "1.0"), "EU")).WillOnce(Return(Ok()));
  }
  const DeletionPlan p = plan(3, true);
  DeletionResult r = run.Execute(p);
  EXPECT_TRUE(r.Success);
  EXPECT_FALSE(r.Error);
  EXPECT_THAT(summarize(r.CompletedActions), ElementsAre("instance inst-munich ok", "instance inst-paris ok",
                                                         "instance inst-rome ok", "app web:1.0 ok"));
  EXPECT_TRUE(r.FailedActions.empty());
  auto lines = run.logger->Lines();
  // One opening line, two for each of the three instances, two for the app and one closing line
  // make ten. The test stops here on another count, since the steps below use the last element.
  ASSERT_EQ(lines.size(), 10u);
  // The last line holds a measured time, so it is left out here and checked on its own.
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.end() - 1),
              ElementsAre("Starting deletion: web", "Deleting instance: inst-munich",
                          "Successfully deleted instance: inst-munich", "Deleting instance: inst-paris",
                          "Successfully deleted instance: inst-paris", "Deleting instance: inst-rome",
                          "Successfully deleted instance: inst-rome", "Deleting app: web version 1.0",
                          "Successfully deleted app: web"));
  // The logged time is rebuilt from the result's Duration, so the log and the result must report
  // the same measurement.
  EXPECT_EQ(lines.back(), "Deletion completed successfully in " + FormatDuration(r.Duration));
  // Each start is followed directly by its own end, which shows that without a parallel option one
  // deletion is over before the next begins.
  EXPECT_THAT(run.activities->Events(),
              ElementsAre("start deleting instance inst-munich on edge:munich",
                          "end deleting instance inst-munich on edge:munich",
                          "start deleting instance inst-paris on edge:paris",
                          "end deleting instance inst-paris on edge:paris",
                          "start deleting instance inst-rome on edge:rome",
                          "end deleting instance inst-rome on edge:rome",
                          "start deleting app web version 1.0", "end deleting app web version 1.0"));
}

TEST(DeletionExecutor, StopsAtTheFirstFailure) {
  struct Case {
    std::string what;
    DeletionPlan plan;
    int failingInstance;  // -1: the app fails
    std::vector<std::string> wantCompleted;
    std::vector<std::string> wantFailed;
    std::string wantError;
    std::vector<std::string> wantLastLines;
  };
  // Taken from the same helper that makes the failure, so the expected texts do not depend on how
  // an APIError is worded.
  const std::string cause = refused(409).Message();
  const Case cases[] = {
      {"second of three instances",
       plan(3, true),
       1,
       {"instance inst-munich ok"},
       {"instance inst-paris failed: " + cause},
       "failed to delete instance inst-paris: " + cause,
       {"Deleting instance: inst-paris", "Failed to delete instance inst-paris: " + cause}},
      {"the app after all instances",
       plan(2, true),
       -1,
       {"instance inst-munich ok", "instance inst-paris ok"},
       {"app web:1.0 failed: " + cause},
       "failed to delete app web: " + cause,
       {"Deleting app: web version 1.0", "Failed to delete app web: " + cause}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Executor run;
    {
      InSequence order;
      // For failingInstance 1 this expects inst-munich to succeed and inst-paris to fail, then
      // breaks off, leaving inst-rome and the app without expectations, so calling them fails the
      // test. For -1 no index matches: both instances succeed and the app is the one refused.
      for (int i = 0; i < static_cast<int>(c.plan.InstancesToDelete.size()); ++i) {
        EXPECT_CALL(*run.client, DeleteAppInstance(_, InstanceNamed(c.plan.InstancesToDelete[i].Name), _))
            .WillOnce(Return(i == c.failingInstance ? Result<void>(Fail(refused(409))) : Ok()));
        if (i == c.failingInstance) break;
      }
      if (c.failingInstance < 0)
        EXPECT_CALL(*run.client, DeleteApp(_, _, _)).WillOnce(Return(Fail(refused(409))));
    }
    DeletionResult r = run.Execute(c.plan);
    EXPECT_FALSE(r.Success);
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.Error->Message(), c.wantError);
    // The run's error has a prefix added to the cause, yet the APIError must still be found inside
    // it, so callers can look at the status.
    EXPECT_TRUE(As<sdk::APIError>(*r.Error) != nullptr);
    EXPECT_EQ(summarize(r.CompletedActions), c.wantCompleted);
    EXPECT_EQ(summarize(r.FailedActions), c.wantFailed);
    auto lines = run.logger->Lines();
    ASSERT_GE(lines.size(), 2u);
    // As these are the very last lines, the check also shows that nothing is logged after the
    // failure, neither another deletion nor a closing line.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), c.wantLastLines);
    EXPECT_GE(r.Duration, r.FailedActions.front().Duration);
  }
}

// A deletion whose answer was lost (no answer, or a refusal after attempts that had none) may
// have been carried out: it is read back, also after a stop, and settled by what the platform
// holds. A refusal that came at once, or a call that sent nothing, is not read back.
TEST(DeletionExecutor, ALostAnswerIsReadBackAndSettled) {
  const Error lost("connection reset by peer");
  // The last attempt was refused, but one before it got no answer and may have been carried out.
  // That count, not the status, makes this refusal differ from refused(409).
  sdk::APIError afterLost;
  afterLost.StatusCode = 503;
  afterLost.UnansweredAttempts = 1;
  const Error unavailable = sdk::ToError(afterLost);
  // The payload marks that no request went out, so there is nothing to read back.
  const Error nothingSent = Error::WithPayload("no token", sdk::NotSent{});
  const Error unreadable("read failed");
  // Has the same key as the first instance of plan(), so finding it means the deletion did not
  // happen.
  const sdk::AppInstance there = [] {
    sdk::AppInstance i;
    i.Key = sdk::AppInstanceKey{"acme", "inst-munich", sdk::CloudletKey{"edge", "munich"}};
    return i;
  }();
  using Found = Result<std::vector<sdk::AppInstance>>;
  struct Case {
    std::string what;
    Error deleteError;
    std::optional<Found> readBack;  // none: not read back
    bool stopped;                   // the run was stopped before the answer came
    bool success;
    std::string settled;
    std::string errorPrefix;  // of the failure's error
  };
  const Case cases[] = {
      {"no answer, gone", lost, Found(std::vector<sdk::AppInstance>{}), false, true, "deleted", ""},
      {"no answer, still there", lost, Found(std::vector<sdk::AppInstance>{there}), false, false,
       "still there", "connection reset by peer"},
      {"no answer, unreadable", lost, Found(Fail(unreadable)), false, false, "outcome unknown",
       "outcome unknown: the deletion of instance inst-munich on edge:munich ended without an answer "
       "(connection reset by peer) and could not be read back: read failed"},
      {"stopped in the back-off, gone", ErrCanceled, Found(std::vector<sdk::AppInstance>{}), true, true,
       "deleted", ""},
      {"refused after a lost attempt, gone", unavailable, Found(std::vector<sdk::AppInstance>{}), false, true,
       "deleted", ""},
      {"refused at once", refused(409), std::nullopt, false, false, "", refused(409).Message()},
      {"nothing sent", nothingSent, std::nullopt, false, false, "", "no token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Executor run;
    // The test needs a context of its own that it can stop, which is why it builds the manager
    // itself further down and does not use Execute.
    const Context ctx = Context::Background().WithCancel();
    EXPECT_CALL(*run.client, DeleteAppInstance(_, InstanceAt("inst-munich", "edge", "munich"), "EU"))
        .WillOnce([&](const Context&, const sdk::AppInstanceKey&, const std::string&) -> Result<void> {
          // Stopping inside the call places the stop after the request began and before its result
          // is known.
          if (c.stopped) ctx.Stop();
          return Fail(c.deleteError);
        });
    // Rows without a read-back set no expectation, so the strict double fails them if
    // ShowAppInstances is called.
    if (c.readBack) {
      EXPECT_CALL(*run.client, ShowAppInstances(_, InstanceAt("inst-munich", "edge", "munich"), _, "EU"))
          .WillOnce([&](const Context& reading, const sdk::AppInstanceKey&, const sdk::AppKey&,
                        const std::string&) -> Found {
            EXPECT_EQ(reading.Err(), std::nullopt) << "the read-back must reach the platform after a stop";
            return *c.readBack;
          });
    }
    // An instance settled as deleted counts as a success, so the run goes on to the app. This
    // includes the row that was stopped during the instance's deletion.
    if (c.success) EXPECT_CALL(*run.client, DeleteApp(_, _, _)).WillOnce(Return(Ok()));
    DeletionResult r =
        NewResourceManager(run.client, {WithLogger(run.logger)})->ExecuteDeletion(ctx, plan(1, true));
    EXPECT_EQ(r.Success, c.success);
    // On success the completed list also holds the app, but the instance was settled first and so
    // is at the front in both cases.
    const std::vector<DeletionActionResult>& list = c.success ? r.CompletedActions : r.FailedActions;
    ASSERT_FALSE(list.empty());
    const DeletionActionResult& a = list.front();
    EXPECT_EQ(a.Settled, c.settled);
    ASSERT_TRUE(a.Cloudlet);
    EXPECT_EQ(a.Cloudlet->Name, "munich");
    if (c.success) {
      EXPECT_FALSE(a.Error);
      EXPECT_THAT(run.logger->Lines(), ::testing::Contains("Successfully deleted instance: inst-munich"));
    } else {
      ASSERT_TRUE(a.Error);
      // The action's own error starts with the cause itself; the "failed to delete instance"
      // prefix belongs to the run's error.
      EXPECT_TRUE(a.Error->Message().starts_with(c.errorPrefix)) << a.Error->Message();
    }
  }
}

// The app's deletion is settled the same way: gone (not found), still there, or unknown.
TEST(DeletionExecutor, ALostAppDeletionIsReadBack) {
  struct Case {
    std::string what;
    Result<sdk::App> found;
    bool success;
    std::string settled;
  };
  // A missing app shows as a wrapped ErrResourceNotFound, where a missing instance shows as an
  // empty list. Any other read error, like the last row's, proves nothing about the app and leaves
  // the outcome unknown.
  const Case cases[] = {
      {"gone", Fail(Wrapf(sdk::ErrResourceNotFound, "app acme/web version 1.0 in region EU: {}")), true,
       "deleted"},
      {"still there", sdk::App{}, false, "still there"},
      {"unreadable", Fail(Error("read failed")), false, "outcome unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Executor run;
    EXPECT_CALL(*run.client, DeleteApp(_, AppKeyIs("acme", "web", "1.0"), "EU"))
        .WillOnce(Return(Fail(Error("connection reset by peer"))));
    EXPECT_CALL(*run.client, ShowApp(_, AppKeyIs("acme", "web", "1.0"), "EU")).WillOnce(Return(c.found));
    DeletionResult r = run.Execute(plan(0, true));
    EXPECT_EQ(r.Success, c.success);
    const std::vector<DeletionActionResult>& list = c.success ? r.CompletedActions : r.FailedActions;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front().Settled, c.settled);
    EXPECT_EQ(list.front().Success, c.success);
  }
}

TEST(DeletionExecutor, AppOnlyPlan) {
  Executor run;
  // A plan without instances but with an app is not empty: the app must still be deleted.
  EXPECT_CALL(*run.client, DeleteApp(_, AppKeyIs("acme", "web", "1.0"), "EU")).WillOnce(Return(Ok()));
  DeletionResult r = run.Execute(plan(0, true));
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(summarize(r.CompletedActions), std::vector<std::string>{"app web:1.0 ok"});
}

// Without a logger the same work is done and nothing reaches either standard stream.
TEST(DeletionExecutor, NoLoggerWritesNothing) {
  auto client = std::make_shared<StrictMock<MockDeletionClient>>();
  EXPECT_CALL(*client, DeleteAppInstance(_, _, _)).WillOnce(Return(Ok()));
  // The instance succeeds and the app is refused, so both the success and the failure path run
  // without a logger.
  EXPECT_CALL(*client, DeleteApp(_, _, _)).WillOnce(Return(Fail(refused(500))));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const DeletionPlan p = plan(1, true);
  DeletionResult r = NewResourceManager(client)->ExecuteDeletion(Context::Background(), p);
  // Reading the streams also ends their capture, so it comes before the remaining checks, whose
  // failure messages would otherwise be captured too.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(summarize(r.CompletedActions), std::vector<std::string>{"instance inst-munich ok"});
  EXPECT_EQ(r.FailedActions.size(), 1u);
}

// Each action's duration is its own client call; the result's covers the whole run.
TEST(DeletionExecutor, Durations) {
  Executor run;
  // Accepts any arguments, so it can stand in for the client call, and takes at least 3ms.
  auto slow = [](auto&&...) {
    std::this_thread::sleep_for(3ms);
    return Ok();
  };
  EXPECT_CALL(*run.client, DeleteAppInstance(_, _, _)).Times(2).WillRepeatedly(slow);
  EXPECT_CALL(*run.client, DeleteApp(_, _, _)).WillOnce(Return(Ok()));
  DeletionResult r = run.Execute(plan(2, true));
  ASSERT_EQ(r.CompletedActions.size(), 3u);
  EXPECT_GE(r.CompletedActions[0].Duration, 3ms);
  EXPECT_GE(r.CompletedActions[1].Duration, 3ms);
  // The app's call returns at once. Were durations counted from the start of the run, the app's
  // would be at least 6ms and exceed the first instance's.
  EXPECT_LT(r.CompletedActions[2].Duration, r.CompletedActions[0].Duration);
  // Holds because the two instances are deleted one after the other, so the run lasts at least as
  // long as their sum.
  EXPECT_GE(r.Duration, r.CompletedActions[0].Duration + r.CompletedActions[1].Duration);
}

}  // namespace
}  // namespace ulvane::deletion
