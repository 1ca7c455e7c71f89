// Single actions of the recreate strategy: retry loops, the retry rule, request records, backups
// and the worker pool that runs instance lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "apply/exec_support.hpp"
#include "apply/mock_client.hpp"
#include "apply/strategy.hpp"
#include "config/manifest_image.hpp"
#include "support/activity_recorder.hpp"
#include "support/cancel_after.hpp"
#include "support/capture.hpp"

namespace ulvane::apply::testing {
namespace {

using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;

// Rig::Lines passes this to Stripped, so the expected log lines below are written without it.
const std::string kPrefix = "[RecreateStrategy] ";

// The client, logger and runner factory of one test. The client is a strict mock, so a platform
// call the test did not announce fails it. Runners built from the same Rig share both objects, and
// their log lines end up in one list.
struct Rig {
  std::shared_ptr<StrictMock<MockApplyClient>> client = std::make_shared<StrictMock<MockApplyClient>>();
  std::shared_ptr<ulvane::testing::CapturingLogger> logger =
      std::make_shared<ulvane::testing::CapturingLogger>();

  // The profile goes through Fast() here. A test that needs the real pauses builds its runner
  // directly, as the cancellation test does with a default StrategyConfig and a plain V2 profile.
  ActionRunner Strategy(StrategyConfig config = FastConfig(), EngineProfile profile = EngineProfile::V2()) {
    return RecreateRunner(client, config, logger, Fast(profile));
  }
  std::vector<std::string> Lines() const { return Stripped(logger->Lines(), kPrefix); }
};

// ---------------------------------------------------------------------------------------------
// The retry rule.

TEST(IsRetryableError, FollowsTheProfile) {
  const EngineProfile v1 = EngineProfile::V1();
  const EngineProfile v2 = EngineProfile::V2();
  struct Case {
    const char* name;
    std::optional<Error> err;
    bool v1;
    bool v2;
  };
  // The rows mark the edges of the 4xx range: 399 and 500 are retryable, 400 and 499 are not, and
  // an error without any status is. Wrapping must not hide the status. The profiles disagree on
  // one row, the 409 whose text says "Is Being Terminated": v2 retries it in spite of its status
  // and whatever the letter case, v1 does not.
  const std::vector<Case> cases = {
      {"no error", std::nullopt, false, false},
      {"transport error", Error("connection refused"), true, true},
      {"context canceled", ErrCanceled, true, true},
      {"400", ApiError(400), false, false},
      {"404 wrapped twice", Wrap(Wrap(ApiError(404), "inner"), "outer"), false, false},
      {"499", ApiError(499), false, false},
      {"399", ApiError(399), true, true},
      {"500", ApiError(500), true, true},
      {"503 wrapped", Wrap(ApiError(503), "failed to create instance"), true, true},
      {"being terminated with 409", Wrap(ApiError(409, "App instance Is Being Terminated"), "x"), false,
       true},
      {"being terminated plain", Error("namespace BEING TERMINATED"), true, true},
      {"terminated alone with 400", ApiError(400, "terminated"), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsRetryableError(c.err, v1), c.v1) << c.name;
    EXPECT_EQ(IsRetryableError(c.err, v2), c.v2) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// One instance action with retry.

struct RetryCase {
  const char* name;
  EngineProfile profile;
  ActionType type;
  // Counts the attempts after the first, so 5 allows six client calls and 0 still allows one.
  int maxRetries;
  std::vector<std::optional<Error>> answers;  // per attempt; the last one repeats; none = success
  int attempts;                               // client calls expected
  bool success;
  std::string error;  // expected Error text ("" on success)
  // The three counts cover different moments: a line as each further attempt begins, a line for a
  // failure that another attempt follows, and a line for an error that is final at once. The last
  // failure of an exhausted run has neither ending, so six failed attempts give 5, 5 and 0.
  int retryLines;
  int willRetryLines;
  int givingUpLines;
};

TEST(ExecuteInstanceActionWithRetry, AttemptsLinesAndErrors) {
  const Error e503 = ApiError(503, "overloaded");
  const Error e400 = ApiError(400, "bad flavor");
  const Error e409 = ApiError(409, "conflict");
  // Its status is a 4xx, so only the text can make it retryable. The same error therefore leads to
  // three calls and a success under v2, but to one call and a final failure under v1.
  const Error terminating = ApiError(400, "appinst is Being Terminated");
  // A failure's text tells how the loop ended: "failed after N attempts" when the retries ran out,
  // "non-retryable error" when the first answer was final. N counts attempts, not retries, so a
  // limit of 0 reads "failed after 1 attempts".
  const std::vector<RetryCase> cases = {
      {"503 forever: six attempts",
       EngineProfile::V2(),
       ActionType::Create,
       5,
       {e503},
       6,
       false,
       "failed after 6 attempts: failed to create instance: " + e503.Message(),
       5,
       5,
       0},
      {"400 is not retried",
       EngineProfile::V2(),
       ActionType::Create,
       5,
       {e400},
       1,
       false,
       "non-retryable error: failed to create instance: " + e400.Message(),
       0,
       0,
       1},
      {"409 on delete is not retried",
       EngineProfile::V1(),
       ActionType::Delete,
       5,
       {e409},
       1,
       false,
       "non-retryable error: failed to delete instance: " + e409.Message(),
       0,
       0,
       1},
      {"being terminated is retried in v2",
       EngineProfile::V2(),
       ActionType::Create,
       5,
       {terminating, terminating, std::nullopt},
       3,
       true,
       "",
       2,
       2,
       0},
      {"being terminated with 4xx is final in v1",
       EngineProfile::V1(),
       ActionType::Create,
       5,
       {terminating},
       1,
       false,
       "non-retryable error: failed to create instance: " + terminating.Message(),
       0,
       0,
       1},
      {"no retries: one attempt, plural kept",
       EngineProfile::V2(),
       ActionType::Delete,
       0,
       {e503},
       1,
       false,
       "failed after 1 attempts: failed to delete instance: " + e503.Message(),
       0,
       0,
       0},
      {"transport error then success",
       EngineProfile::V1(),
       ActionType::Delete,
       5,
       {Error("connection reset"), std::nullopt},
       2,
       true,
       "",
       1,
       1,
       0},
      {"first attempt succeeds",
       EngineProfile::V2(),
       ActionType::Create,
       5,
       {std::nullopt},
       1,
       true,
       "",
       0,
       0,
       0},
  };
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    int calls = 0;
    auto answer = [&]() -> Result<void> {
      // `calls` still holds the number of earlier calls, so it is the index of the next answer,
      // and past the end of the list the last answer repeats. With {e503} the calls 0 to 5 all use
      // index 0; with {terminating, terminating, none} the third call succeeds.
      const std::optional<Error>& a = c.answers[std::min<std::size_t>(calls, c.answers.size() - 1)];
      ++calls;
      if (a) return Fail(*a);
      return Ok();
    };
    // Only the method that fits the row's type gets an expectation, so a create that called
    // delete, or the reverse, would fail on the strict mock.
    if (c.type == ActionType::Create) {
      EXPECT_CALL(*rig.client, CreateAppInstance(_, _))
          .Times(c.attempts)
          .WillRepeatedly(Invoke([&](auto&&...) { return answer(); }));
    } else {
      EXPECT_CALL(*rig.client, DeleteAppInstance(_, _, _))
          .Times(c.attempts)
          .WillRepeatedly(Invoke([&](auto&&...) { return answer(); }));
    }
    const std::string word = c.type == ActionType::Create ? "create" : "delete";
    ActionRunner strategy = rig.Strategy(FastConfig(c.maxRetries), c.profile);
    ActionResult r = strategy.executeInstanceActionWithRetry(
        Context::Background(), Instance(c.type, Target("c1")), word, Document({"c1"}));
    EXPECT_EQ(calls, c.attempts);
    EXPECT_EQ(r.Type, c.type);
    EXPECT_EQ(r.Target, kInstanceName);
    EXPECT_EQ(r.Success, c.success);
    if (c.success) {
      EXPECT_FALSE(r.Error.has_value());
      // Both verbs end in "e", so adding "d" gives "created" and "deleted".
      EXPECT_EQ(r.Details, fmt::format("Successfully {}d instance {}", word, kInstanceName));
    } else {
      ASSERT_TRUE(r.Error.has_value());
      EXPECT_EQ(r.Error->Message(), c.error);
      EXPECT_EQ(r.Details, "");
    }
    int retry = 0, willRetry = 0, givingUp = 0;
    for (const std::string& l : rig.Lines()) {
      // Each test yields a bool that is added as 0 or 1. The prefix stops before the attempt
      // numbers, which are left to the next test.
      retry += l.starts_with("Retrying " + word + " for instance " + kInstanceName + " (attempt ");
      willRetry += l.ends_with("(will retry)");
      givingUp += l.ends_with("(non-retryable error, giving up)");
    }
    EXPECT_EQ(retry, c.retryLines);
    EXPECT_EQ(willRetry, c.willRetryLines);
    EXPECT_EQ(givingUp, c.givingUpLines);
  }
}

TEST(ExecuteInstanceActionWithRetry, LogLinesInOrderAndCauseKept) {
  Rig rig;
  const Error e503 = ApiError(503, "overloaded");
  // Three calls for a limit of 2 retries. All of them fail, yet the expected list holds the
  // failure line only twice: the third failure has no attempt after it and shows up only in the
  // result.
  EXPECT_CALL(*rig.client, CreateAppInstance(_, _)).Times(3).WillRepeatedly(Return(Fail(e503)));
  StrategyConfig config = FastConfig(2);
  auto activities = std::make_shared<ulvane::testing::ActivityRecorder>();
  config.Activities = activities;
  ActionResult r = rig.Strategy(config).executeInstanceActionWithRetry(
      Context::Background(), Instance(ActionType::Create, Target("c1")), "create", Document({"c1"}));
  const std::string failed = "Failed to create instance " + kInstanceName +
                             ": failed to create instance: " + e503.Message() + " (will retry)";
  EXPECT_EQ(rig.Lines(), (std::vector<std::string>{
                             failed,
                             "Retrying create for instance " + kInstanceName + " (attempt 1/2)",
                             failed,
                             "Retrying create for instance " + kInstanceName + " (attempt 2/2)",
                         }));
  const std::string what = "creating instance " + kInstanceName + " on edge-c1:c1";
  // The two counters start from different places. The log counts retries out of 2, the activity
  // events count attempts out of 3, so the first retry is "attempt 1/2" in the log and "2/3" here.
  // The start and end events appear once around the whole loop, not once per attempt.
  EXPECT_EQ(activities->Events(), (std::vector<std::string>{"start " + what, "retry " + what + " 2/3 1ms",
                                                            "retry " + what + " 3/3 1ms", "end " + what}));
  ASSERT_TRUE(r.Error);
  // The API error must still be found under the "failed after 3 attempts" text, so that a caller
  // can get at the status code.
  const sdk::APIError* api = As<sdk::APIError>(*r.Error);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 503);
}

TEST(ExecuteInstanceActionWithRetry, UnsupportedTypeFailsEveryAttemptWithoutACall) {
  Rig rig;  // strict mock: any platform call fails the test
  // The action's type decides what is called, while "create" serves only for the wording. An
  // unsupported type is not treated as final: its error carries no status, so it uses up all
  // attempts, and 2 retries give the 3 in the message.
  ActionResult r =
      rig.Strategy(FastConfig(2))
          .executeInstanceActionWithRetry(Context::Background(), Instance(ActionType::Update, Target("c1")),
                                          "create", Document({"c1"}));
  EXPECT_FALSE(r.Success);
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Message(), "failed after 3 attempts: unsupported action type: UPDATE");
}

TEST(ExecuteInstanceActionWithRetry, CancelDuringPauseEndsWithTheContextsError) {
  Rig rig;
  Context ctx = Context::Background().WithCancel();
  std::optional<std::jthread> canceller;  // started by the first attempt, so the pause is what it cuts
  EXPECT_CALL(*rig.client, CreateAppInstance(_, _)).Times(1).WillOnce(Invoke([&](auto&&...) -> Result<void> {
    canceller.emplace(ulvane::testing::CancelAfter(ctx, 30ms));
    // A 503 is retryable, so the runner goes into its pause before a second attempt. Times(1)
    // proves that this attempt is never made once the context is cancelled.
    return Fail(ApiError(503));
  }));
  StrategyConfig config;  // the real 10 s pause: the cancellation must cut it short
  ActionRunner strategy = RecreateRunner(rig.client, config, rig.logger, EngineProfile::V2());
  const auto start = Clock::now();
  ActionResult r = strategy.executeInstanceActionWithRetry(ctx, Instance(ActionType::Create, Target("c1")),
                                                           "create", Document({"c1"}));
  // Destroying a std::jthread joins it, so the thread that cancels ctx has ended before the checks
  // run.
  canceller.reset();
  // The bound lies far below the 10 s pause and far above the 30 ms until the cancellation, so a
  // slow machine does not fail the test while an uninterrupted pause does.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_FALSE(r.Success);
  ASSERT_TRUE(r.Error);
  EXPECT_TRUE(r.Error->SameAs(ErrCanceled));  // not wrapped
  EXPECT_GE(r.Duration, 30ms);                // the partial pause counts
  EXPECT_LT(r.Duration, 5s);
}

// ---------------------------------------------------------------------------------------------
// The app action with retry.

TEST(ExecuteAppActionWithRetry, RetriesThenReportsTheUpdate) {
  Rig rig;
  const Error e500 = ApiError(500, "internal");
  // One failure and one success: the 500 uses the first attempt, and the second ends the loop with
  // two of the three retries unused.
  EXPECT_CALL(*rig.client, CreateApp(_, _)).WillOnce(Return(Fail(e500))).WillOnce(Return(Ok()));
  AppAction action;
  action.Type = ActionType::Create;
  action.Desired = DesiredApp();
  ActionResult r = rig.Strategy(FastConfig(3))
                       .executeAppActionWithRetry(Context::Background(), action, Document({"c1"}), "m");
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Type, ActionType::Create);
  EXPECT_EQ(r.Target, kName);
  // The result and the retry lines speak of an update even though the action is a Create; only the
  // line about the successful call says "created".
  EXPECT_EQ(r.Details, "Successfully updated application web");
  EXPECT_EQ(rig.Lines(),
            (std::vector<std::string>{
                "Failed to update app: failed to create application: " + e500.Message() + " (will retry)",
                "Retrying app update (attempt 1/3)",
                "Successfully created application: acme/web version 1.0",
            }));
}

TEST(ExecuteAppActionWithRetry, NonRetryableAndExhausted) {
  AppAction action;
  action.Type = ActionType::Create;
  action.Desired = DesiredApp();
  {
    // A 403 is final under the retry rule, so a single call is allowed whatever the retry limit.
    // The log has one line, and it ends in "giving up".
    Rig rig;
    const Error e403 = ApiError(403, "forbidden");
    EXPECT_CALL(*rig.client, CreateApp(_, _)).WillOnce(Return(Fail(e403)));
    ActionResult r =
        rig.Strategy().executeAppActionWithRetry(Context::Background(), action, Document({"c1"}), "");
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.Error->Message(), "non-retryable error: failed to create application: " + e403.Message());
    EXPECT_EQ(rig.Lines(), (std::vector<std::string>{"Failed to update app: failed to create application: " +
                                                     e403.Message() + " (non-retryable error, giving up)"}));
  }
  {
    Rig rig;
    // An error without a status is retryable, so here only the limit ends the loop: one retry
    // makes two calls, and the message counts both.
    EXPECT_CALL(*rig.client, CreateApp(_, _)).Times(2).WillRepeatedly(Return(Fail(Error("timeout"))));
    ActionResult r = rig.Strategy(FastConfig(1))
                         .executeAppActionWithRetry(Context::Background(), action, Document({"c1"}), "");
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.Error->Message(), "failed after 2 attempts: failed to create application: timeout");
    EXPECT_FALSE(r.Success);
  }
}

// ---------------------------------------------------------------------------------------------
// Request records.

std::string ReadFile(const std::string& path) {
  // Binary mode keeps the line ends as they are, which matters because the text is later compared
  // with the manifest sent. A file that cannot be opened gives an empty string and no error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---------------------------------------------------------------------------------------------
// Creations whose answer was lost: a later refusal as existing reads the resource back.

sdk::AppInstance shownInstance(const std::string& flavor) {
  // The instance as the platform would show it after a creation on cloudlet c1. Only the flavor
  // varies, since that is what the read-back rows differ in: "small" counts as what the run asked
  // for, "large" does not.
  sdk::AppInstance inst;
  inst.Key = {kOrg, kInstanceName, {"edge-c1", "c1"}};
  inst.AppKey = {kOrg, kName, kVersion};
  inst.Flavor.Name = flavor;
  return inst;
}

Error conflictAfterLostAnswer() {
  // A 409 that records one earlier attempt without an answer. The retry happened below the
  // strategy here, so this single refusal must be enough to make it read the instance back.
  return sdk::ToError(sdk::APIError{
      .StatusCode = 409, .Code = "", .Messages = {"already exists"}, .Body = "", .UnansweredAttempts = 1});
}

TEST(LostCreationAnswer, InstanceReadBackDecides) {
  // Without a status the error is retryable, and it leaves open whether the platform carried the
  // creation out. That doubt is what makes a later "already exists" ambiguous.
  const Error lost(
      "POST \"http://platform/CreateAppInst\": transfer closed with outstanding read data remaining");
  const Error exists = ApiError(409, "app instance already exists");
  const Error missing = Wrap(sdk::ErrResourceNotFound, "app instance");
  struct Case {
    const char* name;
    // Both lists are handed out in order, and their sizes are the exact numbers of calls expected.
    // An empty readBacks therefore means that no read may happen.
    std::vector<Result<void>> creations;
    std::vector<Result<sdk::AppInstance>> readBacks;
    bool success;
    const char* logged;      // a line the strategy must have written
    const char* error = "";  // part of the failure's text
  };
  // A refusal as existing leads to a read only if an earlier answer was lost; in the last row the
  // very first attempt is refused, so nothing is read and the error is final. A read that
  // succeeds, or finds nothing, settles the matter. A read that fails does not: in the fifth row
  // the creation is sent again, refused again and read again, which makes three creations and two
  // reads.
  const std::vector<Case> cases = {
      {"lost, then refused, then found as asked",
       {Fail(lost), Fail(exists)},
       {shownInstance("small")},
       true,
       "exists as this run asked"},
      {"the transport's own retry was refused",
       {Fail(conflictAfterLostAnswer())},
       {shownInstance("small")},
       true,
       "exists as this run asked"},
      {"found with another flavor",
       {Fail(lost), Fail(exists)},
       {shownInstance("large")},
       false,
       "exists but not as this run asked (flavor large)",
       "web-1.0-instance on edge-c1:c1 was changed by someone else during this run (flavor large): "},
      {"gone again when read back",
       {Fail(lost), Fail(exists)},
       {Fail(missing)},
       false,
       "exists but not as this run asked (not found when read back)",
       "was changed by someone else during this run (not found when read back)"},
      {"the read-back fails and the next attempt reads again",
       {Fail(lost), Fail(exists), Fail(exists)},
       {Fail(lost), shownInstance("small")},
       true,
       "will retry"},
      {"refused on the first attempt: someone else's",
       {Fail(exists)},
       {},
       false,
       "non-retryable error, giving up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto creation = c.creations.begin();
    EXPECT_CALL(*rig.client, CreateAppInstance(_, _))
        .Times(static_cast<int>(c.creations.size()))
        .WillRepeatedly(Invoke([&](const Context&, const sdk::NewAppInstanceInput&) { return *creation++; }));
    auto readBack = c.readBacks.begin();
    EXPECT_CALL(*rig.client, ShowAppInstance(_, _, _, _))
        .Times(static_cast<int>(c.readBacks.size()))
        .WillRepeatedly(Invoke([&](const Context&, const sdk::AppInstanceKey& key, const sdk::AppKey& app,
                                   const std::string& region) {
          // The read-back must ask for exactly what this run sent. Unlike the read for a backup,
          // which names the app by name only, it includes the version, so that an instance of
          // another version is not asked for.
          EXPECT_EQ(key.CloudletKey.Name, "c1");
          EXPECT_EQ(app.Name, kName);
          EXPECT_EQ(app.Version, kVersion);
          EXPECT_EQ(region, kRegion);
          return *readBack++;
        }));
    ActionResult r = rig.Strategy().executeInstanceActionWithRetry(
        Context::Background(), Instance(ActionType::Create, Target("c1")), "create", Document({"c1"}));
    EXPECT_EQ(r.Success, c.success) << (r.Error ? r.Error->Message() : "");
    if (!c.success) {
      ASSERT_TRUE(r.Error);
      // The cause must survive under the new text. The rows do not say which cause they expect, so
      // either the refusal or the not-found error is accepted.
      EXPECT_TRUE(Is(*r.Error, exists) || Is(*r.Error, missing)) << r.Error->Message();
      EXPECT_THAT(r.Error->Message(), ::testing::HasSubstr(c.error));
    }
    // One matching line is enough, since the retry lines around it differ from row to row.
    EXPECT_THAT(rig.Lines(), ::testing::Contains(::testing::HasSubstr(c.logged)));
  }
}

// What a creation read back after a lost answer is compared by: everything the planner compares.
// Another run's app with the same key but another image is not this run's creation.
TEST(LostCreationAnswer, AppReadBackComparesWhatThePlannerCompares) {
  const Error lost("POST \"http://platform/CreateApp\": no answer began within 30s");
  struct Case {
    const char* name;
    std::string manifest;
    std::string image;
    std::vector<sdk::SecurityRule> rules;
    const char* difference;  // empty: this run's creation
  };
  const sdk::SecurityRule tcp443{
      .PortRangeMax = 443, .PortRangeMin = 443, .Protocol = "tcp", .RemoteCIDR = "0.0.0.0/0"};
  // The action below asks for manifest "m", image "shop:2.0" and the rule tcp443; each row after
  // the first changes one of these in the app shown. The differences read from the shown state to
  // the one asked for: a shown 3.0 gives "shop:3.0 -> shop:2.0", and a shown app without rules
  // gives an added connection.
  const std::vector<Case> cases = {
      {"as asked", "m", "shop:2.0", {tcp443}, ""},
      {"another manifest", "other", "shop:2.0", {tcp443}, "another manifest"},
      {"another image", "m", "shop:3.0", {tcp443}, "Image changed: shop:3.0 -> shop:2.0"},
      {"other outbound rules", "m", "shop:2.0", {}, "Added outbound connection: tcp 443-443 to 0.0.0.0/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Two WillOnce clauses mean exactly two creations: the one whose answer is lost and the one
    // that is refused. The refusal then leads to the single ShowApp expected below.
    EXPECT_CALL(*rig.client, CreateApp(_, _))
        .WillOnce(Return(Fail(lost)))
        .WillOnce(Return(Fail(ApiError(409, "app already exists"))));
    sdk::App shown;
    shown.Key = {kOrg, kName, kVersion};
    shown.DeploymentManifest = c.manifest;
    shown.ImagePath = c.image;
    shown.RequiredOutboundConnections = c.rules;
    EXPECT_CALL(*rig.client, ShowApp(_, _, _)).WillOnce(Return(shown));
    AppAction action;
    action.Type = ActionType::Create;
    action.Desired = DesiredApp();
    action.Desired->Image = "shop:2.0";
    action.Desired->OutboundConnections = {tcp443};
    ActionResult r =
        rig.Strategy().executeAppActionWithRetry(Context::Background(), action, Document({"c1"}), "m");
    const bool ours = std::string_view(c.difference).empty();
    EXPECT_EQ(r.Success, ours) << (r.Error ? r.Error->Message() : "");
    if (!ours) {
      // Error is dereferenced next, so the test has to stop here if there is none.
      ASSERT_TRUE(r.Error);
      EXPECT_THAT(r.Error->Message(),
                  ::testing::HasSubstr("app web version 1.0 in region " + std::string(kRegion) +
                                       " was changed by someone else during this run ("));
      EXPECT_THAT(r.Error->Message(), ::testing::HasSubstr(c.difference));
      EXPECT_THAT(rig.Lines(), ::testing::Contains(::testing::HasSubstr(
                                   "Application acme/web version 1.0 exists but not as this run asked")));
    }
  }
}

TEST(UpdateApplication, KubernetesDocumentWithNetwork) {
  Rig rig;
  config::UlvaneConfig doc = Document({"c1", "c2"});
  // Document() describes a Docker app, so that part is removed before the Kubernetes one is set.
  doc.Spec.DockerApp.reset();
  doc.Spec.K8sApp = config::K8sApp{.ManifestFile = std::string(ULVANE_TEST_DATA_DIR) +
                                                   "/fixtures/guestbook-all-in-one.yaml"};
  // The two targets get different flavors so that the check on DefaultFlavor shows which one is
  // used: the first target's.
  doc.Spec.InfraTemplate[0].FlavorName = "first-flavor";
  doc.Spec.InfraTemplate[1].FlavorName = "second-flavor";
  doc.Spec.Network = config::NetworkConfig{
      .OutboundConnections = {
          {.Protocol = "TCP", .PortRangeMin = 80, .PortRangeMax = 443, .RemoteCIDR = "0.0.0.0/0"},
          {.Protocol = "udp", .PortRangeMin = 53, .PortRangeMax = 53, .RemoteCIDR = "10.0.0.0/8"},
      }};
  // The same text is passed to updateApplication and must arrive unchanged in DeploymentManifest.
  const std::string manifest = ReadFile(doc.Spec.K8sApp->ManifestFile);
  AppAction action;
  action.Type = ActionType::Create;
  action.Desired = DesiredApp();
  action.Desired->Region = "US";
  action.Current = DesiredApp();  // not consulted
  // A name that the checks on the key would catch if the input were built from the current state
  // and not from the desired one.
  action.Current->Name = "stale";

  // Holds a copy, because the input reaches the mock by reference and is examined after the call
  // has returned.
  sdk::NewAppInput sent;
  EXPECT_CALL(*rig.client, CreateApp(_, _)).WillOnce(Invoke([&](const Context&, const sdk::NewAppInput& in) {
    sent = in;
    return Ok();
  }));
  ASSERT_TRUE(rig.Strategy().updateApplication(Context::Background(), action, doc, manifest));
  EXPECT_EQ(sent.Region, "US");
  EXPECT_EQ(sent.App.Key.Organization, kOrg);
  EXPECT_EQ(sent.App.Key.Name, kName);
  EXPECT_EQ(sent.App.Key.Version, kVersion);
  EXPECT_EQ(sent.App.Deployment, "kubernetes");
  EXPECT_EQ(sent.App.ImageType, "ImageTypeDocker");
  EXPECT_EQ(sent.App.ImagePath, "k8s.gcr.io/redis:e2e");  // the manifest's first Deployment image
  EXPECT_TRUE(sent.App.AllowServerless);
  EXPECT_EQ(sent.App.DefaultFlavor.Name, "first-flavor");
  // The config must be present and hold an empty object, which is not the same as leaving it out.
  // The assertion comes first because the next line dereferences the optional.
  ASSERT_TRUE(sent.App.ServerlessConfig.has_value());
  EXPECT_EQ(sent.App.ServerlessConfig->Text(), "{}");
  EXPECT_EQ(sent.App.DeploymentManifest, manifest);
  EXPECT_EQ(sent.App.DeploymentGenerator, "kubernetes-basic");
  ASSERT_TRUE(sent.App.RequiredOutboundConnections.has_value());
  ASSERT_EQ(sent.App.RequiredOutboundConnections->size(), 2u);
  const sdk::SecurityRule& first = (*sent.App.RequiredOutboundConnections)[0];
  // The protocol keeps the letter case of the document, so "TCP" is not lowered. The two ports
  // differ, so a swap of minimum and maximum would be noticed.
  EXPECT_EQ(first.Protocol, "TCP");
  EXPECT_EQ(first.PortRangeMin, 80);
  EXPECT_EQ(first.PortRangeMax, 443);
  EXPECT_EQ(first.RemoteCIDR, "0.0.0.0/0");
  EXPECT_EQ((*sent.App.RequiredOutboundConnections)[1].RemoteCIDR, "10.0.0.0/8");
  // Everything else stays empty.
  EXPECT_EQ(sent.App.AccessPorts, "");
  EXPECT_EQ(sent.App.GlobalID, "");
  EXPECT_EQ(sent.App.CreatedAt, "");
  EXPECT_EQ(sent.App.UpdatedAt, "");
  EXPECT_TRUE(sent.App.Fields.empty());
  EXPECT_EQ(sent.App.Msg.Message, "");
}

TEST(UpdateApplication, DockerDocumentAndTheOutboundList) {
  struct Case {
    const char* name;
    std::optional<config::NetworkConfig> network;
    std::optional<std::size_t> rules;  // none: list absent
  };
  // An absent list and an empty one are different requests. Without a network section no list is
  // sent at all; with an empty section a list of size 0 is sent, and the outer optional of `rules`
  // keeps the two apart.
  const std::vector<Case> cases = {
      {"no network section: no list", std::nullopt, std::nullopt},
      {"empty network section: empty list", config::NetworkConfig{}, 0u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    config::UlvaneConfig doc = Document({"c1"});
    doc.Spec.Network = c.network;
    AppAction action;
    action.Type = ActionType::Create;
    action.Desired = DesiredApp();
    sdk::NewAppInput sent;
    EXPECT_CALL(*rig.client, CreateApp(_, _))
        .WillOnce(Invoke([&](const Context&, const sdk::NewAppInput& in) {
          sent = in;
          return Ok();
        }));
    ASSERT_TRUE(rig.Strategy().updateApplication(Context::Background(), action, doc, "docker manifest"));
    EXPECT_EQ(sent.App.Deployment, "docker");
    EXPECT_EQ(sent.App.ImageType, "ImageTypeDocker");
    // The generator is the same as for the Kubernetes document; of the fields checked in both
    // tests, the deployment kind and the image are what change.
    EXPECT_EQ(sent.App.DeploymentGenerator, "kubernetes-basic");
    EXPECT_EQ(sent.App.ImagePath, "registry.example/web:1.0");
    // Presence is asserted first, so the size below is read only from a list that exists.
    ASSERT_EQ(sent.App.RequiredOutboundConnections.has_value(), c.rules.has_value());
    if (c.rules) {
      EXPECT_EQ(sent.App.RequiredOutboundConnections->size(), *c.rules);
    }
  }
}

TEST(UpdateApplication, FailureIsWrapped) {
  Rig rig;
  EXPECT_CALL(*rig.client, CreateApp(_, _)).WillOnce(Return(Fail(ApiError(400))));
  AppAction action;
  action.Type = ActionType::Create;
  action.Desired = DesiredApp();
  auto r = rig.Strategy().updateApplication(Context::Background(), action, Document({"c1"}), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to create application: " + ApiError(400).Message());
  // updateApplication is a single attempt and writes nothing when it fails. The "Failed to update
  // app" line in the tests above comes from the retry loop around it.
  EXPECT_TRUE(rig.Lines().empty());
}

TEST(CreateInstance, BuildsTheInstanceFromTargetStateAndDocument) {
  Rig rig;
  config::UlvaneConfig doc = Document({"c1"});
  // The sources are made to disagree so that each field sent reveals its origin. The app's name
  // and version come from the document ("doc-name", "2.0"), the organization from the action's
  // desired state ("state-org"), and the region, cloudlet and flavor from the action's target
  // (APAC, c7, large), although the document itself names only c1.
  doc.Metadata.Name = "doc-name";
  doc.Metadata.AppVersion = "2.0";
  InstanceAction action = Instance(ActionType::Create, Target("c7", "APAC", "large"));
  action.Desired->Organization = "state-org";
  sdk::NewAppInstanceInput sent;
  EXPECT_CALL(*rig.client, CreateAppInstance(_, _))
      .WillOnce(Invoke([&](const Context&, const sdk::NewAppInstanceInput& in) {
        sent = in;
        return Ok();
      }));
  ASSERT_TRUE(rig.Strategy().createInstance(Context::Background(), doc, action));
  EXPECT_EQ(sent.Region, "APAC");
  EXPECT_EQ(sent.AppInst.Key.Organization, "state-org");
  EXPECT_EQ(sent.AppInst.Key.Name, kInstanceName);
  EXPECT_EQ(sent.AppInst.Key.CloudletKey.Organization, "edge-c7");
  EXPECT_EQ(sent.AppInst.Key.CloudletKey.Name, "c7");
  EXPECT_EQ(sent.AppInst.AppKey.Organization, "state-org");
  EXPECT_EQ(sent.AppInst.AppKey.Name, "doc-name");
  EXPECT_EQ(sent.AppInst.AppKey.Version, "2.0");
  EXPECT_EQ(sent.AppInst.Flavor.Name, "large");
  EXPECT_EQ(sent.AppInst.State, "");
  EXPECT_EQ(sent.AppInst.UniqueID, "");
  // Unlike a deletion, a creation logs its own success, and the line names the cloudlet as well as
  // the instance.
  EXPECT_EQ(rig.Lines(),
            (std::vector<std::string>{"Successfully created instance: " + kInstanceName + " on edge-c7:c7"}));
}

TEST(DeleteInstance, SendsTheKeyAndRegionAndLogsNothing) {
  Rig rig;
  InstanceAction action = Instance(ActionType::Delete, Target("c3", "US"));
  // The region is part of the expectation, so a call for another region would match nothing and
  // fail on the strict mock. The first call succeeds and the second fails, which covers both
  // outcomes with one runner.
  EXPECT_CALL(*rig.client, DeleteAppInstance(_, _, "US"))
      .WillOnce(Invoke([&](const Context&, const sdk::AppInstanceKey& key, const std::string&) {
        EXPECT_EQ(key.Organization, kOrg);
        EXPECT_EQ(key.Name, kInstanceName);
        EXPECT_EQ(key.CloudletKey.Organization, "edge-c3");
        EXPECT_EQ(key.CloudletKey.Name, "c3");
        return Ok();
      }))
      .WillOnce(Return(Fail(Error("gone wrong"))));
  ActionRunner strategy = rig.Strategy();
  EXPECT_TRUE(strategy.deleteInstance(Context::Background(), action));
  auto r = strategy.deleteInstance(Context::Background(), action);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to delete instance: gone wrong");
  // Neither the success nor the failure left a line: reporting a deletion is up to the caller.
  EXPECT_TRUE(rig.Lines().empty());
}

// ---------------------------------------------------------------------------------------------
// Backups.

TEST(Backups, ReadTheRecordsBack) {
  Rig rig;
  config::UlvaneConfig doc = Document({"c1"});
  // The plan updates the app and leaves the instance alone. The backup methods are called directly
  // here, so the None type does not keep the instance from being read.
  DeploymentPlan plan = Plan(ActionType::Update, doc, {ActionType::None});
  sdk::App app = DeployedApp("the old manifest");
  EXPECT_CALL(*rig.client, ShowApp(_, _, kRegion))
      .WillOnce(Invoke([&](const Context&, const sdk::AppKey& key, const std::string&) -> Result<sdk::App> {
        EXPECT_EQ(key.Organization, kOrg);
        EXPECT_EQ(key.Name, kName);
        EXPECT_EQ(key.Version, kVersion);
        return app;
      }));
  sdk::AppInstance inst = DeployedInstance(Target("c1"));
  EXPECT_CALL(*rig.client, ShowAppInstance(_, _, _, kRegion))
      .WillOnce(Invoke([&](const Context&, const sdk::AppInstanceKey& key, const sdk::AppKey& appKey,
                           const std::string&) -> Result<sdk::AppInstance> {
        EXPECT_EQ(key.Name, kInstanceName);
        EXPECT_EQ(key.CloudletKey.Name, "c1");
        EXPECT_EQ(appKey.Name, kName);
        // Only the app's name is sent with the instance's key; organization and version stay empty
        // in this read.
        EXPECT_EQ(appKey.Organization, "");
        EXPECT_EQ(appKey.Version, "");
        return inst;
      }));
  ActionRunner strategy = rig.Strategy();
  auto appBackup = strategy.backupApp(Context::Background(), plan, doc);
  ASSERT_TRUE(appBackup);
  // This value is not in the document, so finding it proves that the backup holds the record as
  // the platform returned it and not one rebuilt from the file. The same goes for the instance's
  // UniqueID below.
  EXPECT_EQ(appBackup->App.GlobalID, "platform-assigned");
  EXPECT_EQ(appBackup->Region, kRegion);
  // The manifest is taken from the app that was read, so it is the old text and not the one about
  // to be applied.
  EXPECT_EQ(appBackup->ManifestContent, "the old manifest");
  auto instBackup = strategy.backupInstance(Context::Background(), plan.InstanceActions[0], doc);
  ASSERT_TRUE(instBackup);
  EXPECT_EQ(instBackup->Instance.UniqueID, "platform-assigned");
  EXPECT_EQ(instBackup->Region, kRegion);
}

TEST(Backups, FailuresAreWrapped) {
  Rig rig;
  config::UlvaneConfig doc = Document({"c1"});
  DeploymentPlan plan = Plan(ActionType::Update, doc, {ActionType::None});
  EXPECT_CALL(*rig.client, ShowApp(_, _, _)).WillOnce(Return(Fail(Wrap(sdk::ErrResourceNotFound, "app"))));
  EXPECT_CALL(*rig.client, ShowAppInstance(_, _, _, _)).WillOnce(Return(Fail(Error("timeout"))));
  ActionRunner strategy = rig.Strategy();
  auto a = strategy.backupApp(Context::Background(), plan, doc);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "failed to fetch app for backup: app: resource not found");
  // A caller can still tell a missing app from other failures, because the wrapping keeps the
  // cause.
  EXPECT_TRUE(Is(a.error(), sdk::ErrResourceNotFound));
  auto i = strategy.backupInstance(Context::Background(), plan.InstanceActions[0], doc);
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().Message(), "failed to fetch instance for backup: timeout");
}

// ---------------------------------------------------------------------------------------------
// Running lists.

// Seven actions with distinct names so that each result shows which action it came from.
std::vector<InstanceAction> NamedActions(std::size_t n) {
  // Action n goes to cloudlet "cn" and is called "in", so action 5 has "c5" and "i5". The mocks
  // can tell the action from the cloudlet, and the results are checked by the instance name.
  std::vector<InstanceAction> out;
  for (std::size_t i = 0; i < n; ++i) {
    InstanceAction a = Instance(ActionType::Create, Target("c" + std::to_string(i)));
    a.InstanceName = "i" + std::to_string(i);
    out.push_back(a);
  }
  return out;
}

TEST(ExecuteInstanceActionsWithRetry, AtMostFiveInFlightAndResultsInInputOrder) {
  Rig rig;
  // Guards the counters and both vectors, as the mock is called from several threads at once.
  // std::vector<bool> packs its elements into shared bits, so even writes to different indices
  // need the lock.
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, maxInFlight = 0, entered = 0;
  bool fiveOverlapped = false;
  std::vector<bool> started(7), finished(7);
  EXPECT_CALL(*rig.client, CreateAppInstance(_, _))
      .Times(7)
      .WillRepeatedly(Invoke([&](const Context&, const sdk::NewAppInstanceInput& in) -> Result<void> {
        // Drops the leading "c" of the cloudlet's name: "c5" gives 5.
        const int index = std::stoi(in.AppInst.Key.CloudletKey.Name.substr(1));
        {
          // The lock is held from here to the end of the block except while waiting: wait_for
          // releases it, which lets the other calls enter and be counted.
          std::unique_lock lock(mu);
          ++inFlight;
          ++entered;
          started[index] = true;
          maxInFlight = std::max(maxInFlight, inFlight);
          cv.notify_all();
          // The first five wait for each other, so they overlap; any extra thread that entered
          // meanwhile would be counted.
          if (entered <= 5 && cv.wait_for(lock, 10s, [&] { return entered >= 5; })) fiveOverlapped = true;
          // Later actions finish first, so completion order differs from list order: each waits
          // until every later action that has started is done.
          cv.wait_for(lock, 10s, [&] {
            // Only later actions that have started are waited for. One that has not started may
            // need the very thread that is waiting here. With 0 to 4 in flight, 4 can finish first
            // and then release 3.
            for (int j = index + 1; j < 7; ++j) {
              if (started[j] && !finished[j]) return false;
            }
            return true;
          });
          finished[index] = true;
          --inFlight;
          // Wakes the earlier actions that wait for this one; without it they would sit out their
          // 10 s limit.
          cv.notify_all();
        }
        // One failure falls among the first five actions and one among those started later. A 400
        // is final, so neither is retried and the total stays at the seven calls expected.
        if (index == 1 || index == 5) return Fail(ApiError(400, "no room on c" + std::to_string(index)));
        return Ok();
      }));
  std::vector<ActionResult> results = rig.Strategy().executeInstanceActionsWithRetry(
      Context::Background(), NamedActions(7), "create", Document({"c1"}));
  // The two checks complement each other: the maximum shows that no sixth call ran at the same
  // time, the flag that five really did overlap.
  EXPECT_LE(maxInFlight, 5);
  EXPECT_TRUE(fiveOverlapped);
  ASSERT_EQ(results.size(), 7u);
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    // The actions were made to finish out of order, so matching names show that each result is
    // stored by its action's position and not by the time it finished.
    EXPECT_EQ(results[i].Target, "i" + std::to_string(i));
    const bool fails = i == 1 || i == 5;
    EXPECT_EQ(results[i].Success, !fails);  // a failure does not stop the others
    if (fails) {
      ASSERT_TRUE(results[i].Error);
      EXPECT_THAT(results[i].Error->Message(), ::testing::HasSubstr("no room on c" + std::to_string(i)));
    }
  }
}

TEST(ExecuteInstanceActionsWithRetry, TwoThousandActionsUseAtMostFiveThreads) {
  auto client = std::make_shared<NiceMock<MockApplyClient>>();
  std::mutex mu;
  // Collects the threads that made calls. It is filled under the lock, while the call counter is
  // atomic and can be raised outside it.
  std::set<std::thread::id> threads;
  std::atomic<int> calls{0};
  ON_CALL(*client, CreateAppInstance(_, _)).WillByDefault(Invoke([&](auto&&...) -> Result<void> {
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }
    ++calls;
    return Ok();
  }));
  ActionRunner strategy = RecreateRunner(client, FastConfig(), nullptr, EngineProfile::V1());
  std::vector<ActionResult> results = strategy.executeInstanceActionsWithRetry(
      Context::Background(), NamedActions(2000), "create", Document({"c1"}));
  EXPECT_EQ(calls.load(), 2000);
  EXPECT_LE(threads.size(), 5u);
  // With the pool in use, the calling thread makes none of the calls itself. The next test covers
  // the cases where it makes all of them.
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  ASSERT_EQ(results.size(), 2000u);
  for (std::size_t i = 0; i < results.size(); ++i) {
    // ASSERT stops at the first mismatch, where EXPECT could report up to 2000 of them.
    ASSERT_EQ(results[i].Target, "i" + std::to_string(i));
    ASSERT_TRUE(results[i].Success);
  }
}

TEST(ExecuteInstanceActionsWithRetry, OneActionOrParallelOffRunsOnTheCallersThread) {
  // Worker threads are used only when parallel operations are on and there is more than one
  // action. The first two rows each break one of these conditions, and the last checks that an
  // empty list makes no call and gives no result.
  struct Case {
    const char* name;
    bool parallel;
    std::size_t actions;
  };
  for (const Case& c : {Case{"parallel, one action", true, 1}, Case{"parallel off, three actions", false, 3},
                        Case{"empty list", true, 0}}) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<NiceMock<MockApplyClient>>();
    std::vector<std::thread::id> seen;  // written only on the caller's thread if the code is right
    std::mutex mu;
    ON_CALL(*client, CreateAppInstance(_, _)).WillByDefault(Invoke([&](auto&&...) -> Result<void> {
      // Should several threads call after all, the lock makes the comparison below fail cleanly
      // and keeps the vector from being corrupted first.
      std::lock_guard lock(mu);
      seen.push_back(std::this_thread::get_id());
      return Ok();
    }));
    StrategyConfig config = FastConfig();
    config.ParallelOperations = c.parallel;
    ActionRunner strategy = RecreateRunner(client, config, nullptr, EngineProfile::V2());
    auto results = strategy.executeInstanceActionsWithRetry(Context::Background(), NamedActions(c.actions),
                                                            "create", Document({"c1"}));
    EXPECT_EQ(results.size(), c.actions);
    // Checks the number of calls and their thread together: three actions must give the caller's
    // id three times, and the empty list an empty vector.
    EXPECT_EQ(seen, std::vector<std::thread::id>(c.actions, std::this_thread::get_id()));
  }
}

}  // namespace
}  // namespace ulvane::apply::testing
