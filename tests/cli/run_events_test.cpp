// The event stream's lines from the hooks it listens to, and the summary's Markdown.
#include "cli/dialogue/run_events.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ulvane::cli {
namespace {

using ::testing::HasSubstr;

// Answers every call; creations on the cloudlet "full" are refused.
class Platform final : public sdk::ApplyClient {
 public:
  Result<void> CreateApp(const Context&, const sdk::NewAppInput&) override { return Ok(); }
  Result<void> CreateAppInstance(const Context&, const sdk::NewAppInstanceInput& input) override {
    if (input.AppInst.Key.CloudletKey.Name == "full") return Fail("cloudlet edge/full has no resources left");
    return Ok();
  }
  Result<void> DeleteApp(const Context&, const sdk::AppKey&, const std::string&) override { return Ok(); }
  Result<void> DeleteAppInstance(const Context&, const sdk::AppInstanceKey&, const std::string&) override {
    return Ok();
  }
  Result<sdk::App> ShowApp(const Context&, const sdk::AppKey&, const std::string&) override {
    return sdk::App{};
  }
  Result<sdk::AppInstance> ShowAppInstance(const Context&, const sdk::AppInstanceKey& key, const sdk::AppKey&,
                                           const std::string&) override {
    sdk::AppInstance inst;
    inst.Key = key;
    inst.State = "Creating";
    return inst;
  }
  Result<void> UpdateApp(const Context&, const sdk::UpdateAppInput&) override { return Ok(); }
  Result<void> UpdateAppInstance(const Context&, const sdk::UpdateAppInstanceInput&) override { return Ok(); }
};

std::vector<std::string> linesOf(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

sdk::NewAppInstanceInput instanceOn(const std::string& cloudlet) {
  sdk::NewAppInstanceInput in;
  in.Region = "EU";
  in.AppInst.Key.Name = "web-1";
  in.AppInst.Key.Organization = "acme";
  in.AppInst.Key.CloudletKey = {"edge", cloudlet};
  return in;
}

// Changes are steps with their target and outcome; a read is a health event only while a health
// wait for that instance is in flight; a fixed wait is a pause; once the executor's log says a
// rollback begins, the steps are the undo's.
TEST(RunEvents, HooksBecomeEvents) {
  const auto path = std::filesystem::temp_directory_path() / ("ulvane-events-" + std::to_string(getpid()));
  std::filesystem::remove(path);
  const WallClock::time_point at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 21} +
                                   std::chrono::hours(9) + std::chrono::milliseconds(42);
  auto events = RunEvents::Open(path.string(), [at] { return at; });
  ASSERT_TRUE(events.has_value()) << events.error().Message();
  auto client = (*events)->Apply(std::make_shared<Platform>());
  const Context ctx = Context::Background();

  ASSERT_TRUE(client->CreateAppInstance(ctx, instanceOn("munich")));
  const sdk::AppInstanceKey munich = instanceOn("munich").AppInst.Key;
  ASSERT_TRUE(client->ShowAppInstance(ctx, munich, {}, "EU"));  // a backup or a read-back: no event
  (*events)->Started(7, "waiting for web-1 on edge:munich to be Ready (Creating, 0s)");
  ASSERT_TRUE(client->ShowAppInstance(ctx, munich, {}, "EU"));
  (*events)->Finished(7);
  (*events)->Started(8, "waiting 5s for namespace termination");
  (*events)->Retrying(8, 2, 4, std::chrono::milliseconds(1500));
  (*events)->Finished(8);
  (*events)->Announced("ShowApp failed (status 503); retrying in 1.2s (attempt 3 of 4)");
  (*events)->Watch(nullptr)->Log("Deployment failed, attempting rollback...");
  (*events)->Watch(nullptr)->Log("Starting rollback for deployment: web");  // one start only
  EXPECT_FALSE(client->CreateAppInstance(ctx, instanceOn("full")));
  events->reset();

  const auto lines = linesOf(path);
  std::filesystem::remove(path);
  const std::string target =
      R"("target":{"resource":"instance","name":"web-1","cloudlet":{"organization":"edge","name":"munich"},"region":"EU"})";
  struct Want {
    std::string starts, has;
  };
  const std::vector<Want> want = {
      {R"({"time":"2026-12-21T09:00:00.042Z","type":"step_started","step":1,"operation":"CreateAppInstance",)",
       target},
      {R"({"time":"2026-12-21T09:00:00.042Z","type":"step_ended","step":1,)", R"("outcome":"succeeded")"},
      {R"({"time":"2026-12-21T09:00:00.042Z","type":"health",)", target + R"(,"state":"Creating"})"},
      {R"({"time":"2026-12-21T09:00:00.042Z","type":"pause","what":"waiting 5s for namespace termination"})",
       ""},
      {R"({"time":"2026-12-21T09:00:00.042Z","type":"retry","what":"waiting 5s for namespace termination",)",
       R"("attempt":2,"max_attempts":4,"wait_seconds":1.5})"},
      {R"({"time":"2026-12-21T09:00:00.042Z","type":"retry","what":"ShowApp failed)",
       R"("attempt":3,"max_attempts":4})"},
      {R"({"time":"2026-12-21T09:00:00.042Z","type":"rollback_started","what":"Deployment failed, attempting rollback..."})",
       ""},
      {R"({"time":"2026-12-21T09:00:00.042Z","type":"rollback_step_started","step":2,)", R"("name":"full")"},
      {R"({"time":"2026-12-21T09:00:00.042Z","type":"rollback_step_ended","step":2,)",
       R"("outcome":"failed","duration_seconds":)"},
  };
  ASSERT_EQ(lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with(want[i].starts)) << lines[i];
    EXPECT_THAT(lines[i], HasSubstr(want[i].has));
  }
  EXPECT_THAT(lines.back(), HasSubstr(R"("error":"cloudlet edge/full has no resources left"})"));
}

// In a wave of the rollout the stream says so: the wave's start with its cloudlets, its steps,
// health reads and pauses carrying its number, its end with the outcome; a manual pause at the
// end is a pause event of its own.
TEST(RunEvents, WavesNameTheirEvents) {
  const auto path =
      std::filesystem::temp_directory_path() / ("ulvane-wave-events-" + std::to_string(getpid()));
  std::filesystem::remove(path);
  const WallClock::time_point at =
      std::chrono::sys_days{std::chrono::year{2026} / 12 / 21} + std::chrono::hours(9);
  auto events = RunEvents::Open(path.string(), [at] { return at; });
  ASSERT_TRUE(events.has_value()) << events.error().Message();
  auto client = (*events)->Apply(std::make_shared<Platform>());
  const Context ctx = Context::Background();
  const sdk::AppInstanceKey munich = instanceOn("munich").AppInst.Key;

  const WaveNote wave{.Wave = 2, .Waves = 3, .Regions = {"EU"}, .Cloudlets = {{"edge", "munich"}}};
  (*events)->WaveStarted(wave);
  ASSERT_TRUE(client->CreateAppInstance(ctx, instanceOn("munich")));
  (*events)->Started(1, "waiting for web-1 on edge:munich to be Ready (Creating, 0s)");
  ASSERT_TRUE(client->ShowAppInstance(ctx, munich, {}, "EU"));
  (*events)->Finished(1);
  (*events)->Started(2, "waiting 30s before wave 3");
  (*events)->Finished(2);
  (*events)->WaveEnded(wave, "passed");
  ASSERT_TRUE(client->CreateAppInstance(ctx, instanceOn("munich")));  // outside any wave
  (*events)->PausedAfter(2, 3,
                         "Paused after wave 2 of 3: 2 of 3 cloudlets on 2.0; run apply again to continue");
  events->reset();

  const auto lines = linesOf(path);
  std::filesystem::remove(path);
  const std::string time = R"({"time":"2026-12-21T09:00:00.000Z",)";
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], time + R"("type":"wave_started","wave":2,"waves":3,"regions":["EU"],)"
                             R"("cloudlets":[{"organization":"edge","name":"munich"}]})");
  EXPECT_TRUE(lines[1].starts_with(time + R"("type":"step_started",)")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(R"(,"wave":2})")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with(time + R"("type":"step_ended",)")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(R"(,"wave":2})")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with(time + R"("type":"health",)")) << lines[3];
  EXPECT_TRUE(lines[3].ends_with(R"("state":"Creating","wave":2})")) << lines[3];
  EXPECT_EQ(lines[4], time + R"("type":"pause","what":"waiting 30s before wave 3","wave":2})");
  EXPECT_EQ(lines[5], time + R"("type":"wave_ended","wave":2,"waves":3,"outcome":"passed"})");
  EXPECT_THAT(lines[6], ::testing::Not(HasSubstr(R"("wave")"))) << "after the wave";
  EXPECT_THAT(lines[7], ::testing::Not(HasSubstr(R"("wave")")));
  EXPECT_EQ(lines[8], time + R"("type":"pause","what":"Paused after wave 2 of 3: 2 of 3 cloudlets on 2.0; )"
                             R"(run apply again to continue","manual":true,"wave":2,"waves":3})");
}

// The summary: a heading with the outcome, the plan and the changes as tables whose cells cannot
// break the table, the rollback's leftovers.
TEST(RunSummary, TablesOfThePlanAndTheChanges) {
  RunDocument doc;
  doc.command = "apply";
  doc.outcome = "failed";
  doc.error = "deployment failed: a | b";
  PlanDocument plan;
  plan.configName = "shop";
  plan.actions.push_back({"CREATE", "instance", "shop-1", CloudletRef{"edge", "munich"}, "EU", {}, ""});
  doc.plan = plan;
  RunResult result;
  result.completedActions.push_back(
      {"CREATE", "app", "shop", std::nullopt, true, 0.25, std::nullopt, "", ""});
  result.failedActions.push_back({"CREATE", "instance", "shop-1", CloudletRef{"edge", "munich"}, false, 1.5,
                                  "refused | no room\nat all", "", "EU"});
  result.rollbackAttempted = true;
  result.rollbackFailures.push_back({"app", "shop", std::nullopt, "EU", "still in use", ""});
  doc.result = result;

  const std::string md = RunSummary(doc, 1, std::chrono::milliseconds(2345), "deploy/shop.yaml");
  for (const std::string text : {
           "### ulvane apply: shop (failed)\n\nFile `deploy/shop.yaml`, exit status 1, 2.345s.\n",
           "**Error:** deployment failed: a \\| b\n",
           "| action | resource | target | cloudlet | region |\n|---|---|---|---|---|\n"
           "| CREATE | instance | shop-1 | edge/munich | EU |\n",
           "| CREATE | app | shop | - | done | 250ms |\n",
           "| CREATE | instance | shop-1 | edge/munich | failed: refused \\| no room at all | 1.5s |\n",
           "**Rollback incomplete:**\n\n- app shop: still in use\n",
       }) {
    EXPECT_THAT(md, HasSubstr(text));
  }
}

}  // namespace
}  // namespace ulvane::cli
