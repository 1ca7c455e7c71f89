// Every attempt that may have reached the platform, through the real clients of both API versions
// (real libcurl, real connections reused) against the emulator on 127.0.0.1: answers dropped
// before their status line on a reused connection (libcurl then sends the request again by
// itself), tokens the platform forgets in the middle of a run, and the rollback of a version-1
// run that deleted what it cannot put back.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apply/exec_support.hpp"
#include "apply/manager.hpp"
#include "emulator/platform_fixture.hpp"
#include "sdk/v1/client.hpp"
#include "sdk/v2/client.hpp"

namespace ulvane::apply {
namespace {

using namespace apply::testing;
using emulator::FaultRule;
using emulator::testing::Platform;
using sdk::ApiVersion;
using ulvane::testing::CapturingLogger;
namespace http = sdk::http;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kDeployedOnMunich =
    R"({"apps":[{"region":"EU","app":{"key":{"organization":"acme","name":"web","version":"1.0"},)"
    R"("deployment_manifest":"old"}}],)"
    R"("instances":[{"region":"EU","appinst":{"key":{"organization":"acme","name":"web-1.0-instance",)"
    R"("cloudlet_key":{"organization":"edge-munich","name":"munich"}},)"
    R"("app_key":{"organization":"acme","name":"web","version":"1.0"},"flavor":{"name":"small"}}}]})";

class Attempts : public ::testing::TestWithParam<ApiVersion> {
 protected:
  bool V1() const { return GetParam() == ApiVersion::V1; }

  // A client of the version under test; with `user`, authenticating with the password "pw".
  std::shared_ptr<sdk::PlatformClient> Client(const Platform& platform, const std::string& user = "") {
    http::TransportHooks hooks;
    hooks.sleep = [](const Context&, Duration) -> Result<void> { return Ok(); };
    std::vector<sdk::Option> options{sdk::WithTransportHooks(hooks)};
    if (user.empty())
      return V1() ? sdk::v1::NewClient(platform.URL(), options) : sdk::v2::NewClient(platform.URL(), options);
    return V1() ? sdk::v1::NewClientWithCredentials(platform.URL(), user, "pw", options)
                : sdk::v2::NewClientWithCredentials(platform.URL(), user, "pw", options);
  }

  Outcome<ExecutionResult> Run(const std::shared_ptr<sdk::PlatformClient>& client, const DeploymentPlan& plan,
                               const config::UlvaneConfig& doc, const std::string& manifest = "") {
    auto manager = NewResourceManager(
        client, Fast(V1() ? EngineProfile::V1() : EngineProfile::V2()),
        {WithLogger(logger_), [](ResourceManagerOptions& o) { o.StrategyConfig = FastConfig(); }});
    return manager->ApplyDeployment(Context::Background(), plan, doc, manifest);
  }
  std::vector<std::string> Strategy() const { return Stripped(logger_->Lines(), "[RecreateStrategy] "); }
  std::vector<std::string> Manager() const { return Stripped(logger_->Lines(), "[ResourceManager] "); }

  std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
};

// The platform carries out the creation and closes the reused connection before its status line;
// libcurl sends the POST again on a fresh connection, which is refused as existing. That copy
// counts as an attempt without an answer, so the read-back makes the creation the run's own.
TEST_P(Attempts, ACreationResentByLibcurlIsTheRunsOwn) {
  for (const std::string dropped : {"web", "munich"}) {
    SCOPED_TRACE(dropped);
    logger_ = std::make_shared<CapturingLogger>();
    emulator::Options o;
    o.dropBeforeStatus = {FaultRule{dropped, 1}};
    Platform platform(o);
    const auto doc = Document({"munich"});
    auto client = Client(platform);
    // A query first, so the creations go out on a connection that was used before.
    ASSERT_TRUE(client->ShowApps(Context::Background(), sdk::AppKey{"acme", "", ""}, "EU"));

    auto run = Run(client, Plan(ActionType::Create, doc, {ActionType::Create}), doc);

    ASSERT_FALSE(run.Err) << run.Err->Message();
    EXPECT_THAT(platform.Held(), ElementsAre("app web", "instance " + kInstanceName + "@munich"));
    const std::string what = dropped == "web" ? "Application acme/web version 1.0"
                                              : "Instance " + kInstanceName + " on edge-munich:munich";
    EXPECT_THAT(Strategy(), Contains(what + " exists as this run asked: the platform carried out an earlier "
                                            "attempt whose answer was lost; counted as created"));
    const auto counters = platform.Emu().GetCounters();
    EXPECT_EQ(counters.requests.at(dropped == "web" ? "CreateApp" : "CreateAppInst"), 2);
  }
}

// The same, failing afterwards: the rollback removes the resent creation with the rest and calls
// itself complete only because nothing of the run is left.
TEST_P(Attempts, TheRollbackRemovesAResentCreation) {
  emulator::Options o;
  o.dropBeforeStatus = {FaultRule{"web", 1}};
  o.refuseCreates = {FaultRule{"paris", -1}};
  Platform platform(o);
  const auto doc = Document({"munich", "paris"});
  auto client = Client(platform);
  ASSERT_TRUE(client->ShowApps(Context::Background(), sdk::AppKey{"acme", "", ""}, "EU"));

  auto run = Run(client, Plan(ActionType::Create, doc, {ActionType::Create, ActionType::Create}), doc);

  ASSERT_TRUE(run.Err);
  EXPECT_TRUE(run.Value.RollbackSuccess);
  EXPECT_THAT(platform.Held(), IsEmpty());
  EXPECT_THAT(Manager(), Contains("Rollback completed successfully"));
}

// The platform forgets its tokens in the middle of a run, as a restart does: the next call is
// refused with 401, the client logs in once more and the run goes on. A clock that moves a second
// each time the emulator reads it puts the moment after the first few requests.
TEST_P(Attempts, ATokenForgottenMidRunIsRenewedOnce) {
  emulator::Options o;
  o.users = {{"ops", "pw"}};
  o.forgetTokensAfter = std::chrono::seconds(6);
  auto ticks = std::make_shared<std::atomic<int64_t>>(0);
  Platform platform(o, [ticks] { return emulator::WallClock::time_point(std::chrono::seconds(++*ticks)); });
  const auto doc = Document({"munich", "paris", "rome"});

  auto run =
      Run(Client(platform, "ops"),
          Plan(ActionType::Create, doc, {ActionType::Create, ActionType::Create, ActionType::Create}), doc);

  ASSERT_FALSE(run.Err) << run.Err->Message();
  EXPECT_TRUE(run.Value.Success);
  EXPECT_EQ(platform.Held().size(), 4u);
  EXPECT_EQ(platform.Emu().GetCounters().requests.at("login"), 2);
}

// A version-1 recreate that fails after deleting the old deployment cannot put it back: the
// rollback removes what the run created and lists what it deleted as not restored, and is not
// complete.
TEST_P(Attempts, AVersion1RollbackSaysWhatItCannotRestore) {
  if (!V1()) GTEST_SKIP() << "version 2 restores from its backups";
  emulator::Options o;
  o.refuseCreates = {FaultRule{"munich", -1}};
  Platform platform(o);
  ASSERT_TRUE(platform.Emu().LoadState(kDeployedOnMunich).has_value());
  const auto doc = Document({"munich"});

  auto run = Run(Client(platform), Plan(ActionType::Update, doc, {ActionType::None}), doc, "new");

  ASSERT_TRUE(run.Err);
  EXPECT_FALSE(run.Value.RollbackSuccess);
  std::vector<std::string> notRestored;
  for (const RollbackFailure& f : run.Value.RollbackFailures) {
    EXPECT_EQ(f.Reason, kReasonNotRestored);
    EXPECT_THAT(f.Error.Message(), HasSubstr("API v1 keeps no backups"));
    notRestored.push_back(f.Resource + " " + f.Target);
  }
  EXPECT_THAT(notRestored, ElementsAre("instance " + kInstanceName, "app web"));
  EXPECT_THAT(Manager(), ::testing::Not(Contains("Rollback completed successfully")));
  EXPECT_THAT(platform.Held(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Emulator, Attempts, ::testing::Values(ApiVersion::V1, ApiVersion::V2),
                         [](const auto& info) { return info.param == ApiVersion::V1 ? "V1" : "V2"; });

}  // namespace
}  // namespace ulvane::apply
