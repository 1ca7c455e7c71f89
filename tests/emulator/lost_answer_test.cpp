// Creations and deletions whose answer is lost after the platform carried them out, run by the
// apply engine through the real clients of both API versions against the emulator on
// 127.0.0.1: the run must count what the platform did as its own, and a rollback must undo it.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apply/exec_support.hpp"
#include "apply/manager.hpp"
#include "emulator/platform_fixture.hpp"
#include "sdk/codec/json.hpp"
#include "sdk/v1/client.hpp"
#include "sdk/v2/client.hpp"

namespace ulvane::apply {
namespace {

using namespace apply::testing;
using emulator::FaultRule;
using sdk::ApiVersion;
using ulvane::testing::CapturingLogger;
namespace http = sdk::http;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The state of a platform on which the app and an instance on munich already exist.
const std::string kDeployedOnMunich =
    R"({"apps":[{"region":"EU","app":{"key":{"organization":"acme","name":"web","version":"1.0"}}}],)"
    R"("instances":[{"region":"EU","appinst":{"key":{"organization":"acme","name":"web-1.0-instance",)"
    R"("cloudlet_key":{"organization":"edge-munich","name":"munich"}},)"
    R"("app_key":{"organization":"acme","name":"web","version":"1.0"},"flavor":{"name":"small"}}}]})";

using emulator::testing::Platform;

// Runs a plan through the real client of the API version under test and keeps the engine's log, so
// a case can compare three accounts of a run: the result it reports, what the platform holds and
// what the strategy logged.
class LostAnswers : public ::testing::TestWithParam<ApiVersion> {
 protected:
  Outcome<ExecutionResult> Run(Platform& platform, const DeploymentPlan& plan,
                               const config::UlvaneConfig& doc) {
    http::TransportHooks hooks;
    // The pauses between attempts return at once, so a retry after a lost answer costs no real
    // time.
    hooks.sleep = [](const Context&, Duration) -> Result<void> { return Ok(); };
    std::vector<sdk::Option> options{sdk::WithTransportHooks(hooks)};
    std::shared_ptr<sdk::PlatformClient> client = GetParam() == ApiVersion::V1
                                                      ? sdk::v1::NewClient(platform.URL(), options)
                                                      : sdk::v2::NewClient(platform.URL(), options);
    // The engine profile follows the same parameter as the client, so a V1 client is not paired
    // with V2 settings. The manager ends with Run; the shared logger outlives it.
    auto manager = NewResourceManager(
        client, Fast(GetParam() == ApiVersion::V1 ? EngineProfile::V1() : EngineProfile::V2()),
        {WithLogger(logger_), [](ResourceManagerOptions& o) { o.StrategyConfig = FastConfig(); }});
    return manager->ApplyDeployment(Context::Background(), plan, doc, "");
  }
  // Reads what the manager wrote to logger_, so it tells something only after Run.
  std::vector<std::string> Strategy() const { return Stripped(logger_->Lines(), "[RecreateStrategy] "); }

  std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
};

TEST_P(LostAnswers, ACreationCarriedOutWithoutAnAnswerIsTheRunsOwn) {
  // The app's answer is lost once, and that of the instance on munich.
  for (const std::string lost : {"web", "munich"}) {
    SCOPED_TRACE(lost);
    // A fresh logger for each round: otherwise the line logged for the lost app could still be
    // there when the round for munich looks for its own.
    logger_ = std::make_shared<CapturingLogger>();
    emulator::Options o;
    // With a count of 1 the next attempt is answered, and it meets the resource the first one
    // made.
    o.loseAnswers = {FaultRule{lost, 1}};
    Platform platform(o);
    const auto doc = Document({"munich", "paris"});

    auto run = Run(platform, Plan(ActionType::Create, doc, {ActionType::Create, ActionType::Create}), doc);

    ASSERT_FALSE(run.Err) << run.Err->Message();
    EXPECT_TRUE(run.Value.Success);
    // The reconciled creation is listed once, neither missing nor doubled by its retry. Both
    // instances have the same name, so only Held() below tells their cloudlets apart.
    EXPECT_THAT(Targets(run.Value.CompletedActions),
                ElementsAre("CREATE web", "CREATE " + kInstanceName, "CREATE " + kInstanceName));
    EXPECT_THAT(platform.Held(), ElementsAre("app web", "instance " + kInstanceName + "@munich",
                                             "instance " + kInstanceName + "@paris"));
    const std::string what = lost == "web" ? "Application acme/web version 1.0"
                                           : "Instance " + kInstanceName + " on edge-munich:munich";
    EXPECT_THAT(Strategy(),
                ::testing::Contains(what + " exists as this run asked: the platform carried out an "
                                           "earlier attempt whose answer was lost; counted as created"));
  }
}

// The munich instance exists although its creation was not answered, and the refusal on paris then
// fails the run. If the run did not count munich as its own, the rollback would leave it behind.
TEST_P(LostAnswers, ARollbackRemovesTheReconciledCreationToo) {
  emulator::Options o;
  o.loseAnswers = {FaultRule{"munich", 1}};
  // The count of -1 refuses for good, so no retry can rescue the creation on paris.
  o.refuseCreates = {FaultRule{"paris", -1}};
  Platform platform(o);
  const auto doc = Document({"munich", "paris"});

  auto run = Run(platform, Plan(ActionType::Create, doc, {ActionType::Create, ActionType::Create}), doc);

  ASSERT_TRUE(run.Err);
  EXPECT_THAT(run.Err->Message(), HasSubstr("no resources left"));
  EXPECT_TRUE(run.Value.RollbackPerformed);
  EXPECT_TRUE(run.Value.RollbackSuccess);
  // The app goes too, since this run created it.
  EXPECT_THAT(platform.Held(), IsEmpty());
}

// Nothing is lost here: the 409 answers the first attempt, so no earlier attempt of this run can
// have made the instance. The run must fail and must not remove the instance or the app while
// cleaning up.
TEST_P(LostAnswers, AnExistingResourceOnTheFirstAttemptStaysSomeoneElses) {
  Platform platform(emulator::Options{});
  ASSERT_TRUE(platform.Emu().LoadState(kDeployedOnMunich).has_value());
  const auto doc = Document({"munich"});

  // A stale plan: the instance appeared after planning.
  auto run = Run(platform, Plan(ActionType::None, doc, {ActionType::Create}), doc);

  ASSERT_TRUE(run.Err);
  EXPECT_THAT(run.Err->Message(), HasSubstr("409"));
  EXPECT_THAT(platform.Held(), ElementsAre("app web", "instance " + kInstanceName + "@munich"));
}

TEST_P(LostAnswers, ADeletionWhoseAnswerWasLostIsDone) {
  emulator::Options o;
  // The rule names the cloudlet and not an operation. The deletion comes first and uses it up, so
  // the creation after it is answered.
  o.loseAnswers = {FaultRule{"munich", 1}};
  Platform platform(o);
  ASSERT_TRUE(platform.Emu().LoadState(kDeployedOnMunich).has_value());
  const auto doc = Document({"munich"});

  // The recreate strategy deletes the instance (its answer lost, the retry finds it gone) and
  // creates it afresh.
  auto run = Run(platform, Plan(ActionType::None, doc, {ActionType::Update}), doc);

  ASSERT_FALSE(run.Err) << run.Err->Message();
  // The platform ends as it began, so Held() alone could not show that anything was recreated;
  // this list does, with the retried deletion counted once.
  EXPECT_THAT(Targets(run.Value.CompletedActions),
              ElementsAre("DELETE " + kInstanceName, "CREATE " + kInstanceName));
  EXPECT_THAT(platform.Held(), ElementsAre("app web", "instance " + kInstanceName + "@munich"));
}

// The last argument names the runs, as in
// Emulator/LostAnswers.ADeletionWhoseAnswerWasLostIsDone/V2.
INSTANTIATE_TEST_SUITE_P(Emulator, LostAnswers, ::testing::Values(ApiVersion::V1, ApiVersion::V2),
                         [](const auto& info) { return info.param == ApiVersion::V1 ? "V1" : "V2"; });

}  // namespace
}  // namespace ulvane::apply
