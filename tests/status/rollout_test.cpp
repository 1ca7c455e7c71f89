// The rollout in `status`: how far a file's waves have come on the platform, where it paused and
// what comes next, by the rule a resumed apply goes on with; shown only while a rollout is in
// progress (the file has waves, or its version runs on some cloudlets and another on others).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "apply/versioned_platform.hpp"
#include "cli/render/status_view.hpp"
#include "sdk/codec/json.hpp"
#include "status/report.hpp"

namespace ulvane::status {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::vector<std::string> kFour = {"c1", "c2", "c3", "c4"};

// The file at 2.0, blue-green, with a canary c1 that pauses, then half of the targets, then the rest.
config::UlvaneConfig file(bool waves) {
  config::UlvaneConfig doc = apply::testing::Document(kFour);
  doc.Metadata.AppVersion = "2.0";
  doc.Spec.DeploymentStrategy = "blue-green";
  if (!waves) return doc;
  config::Rollout r;
  config::Wave canary;
  canary.Cloudlets = std::vector<std::string>{"c1"};
  canary.Pause = "manual";
  config::Wave half;
  half.Percent = 50;
  r.Waves = {canary, half};
  doc.Spec.Rollout = r;
  return doc;
}

struct Shown {
  std::optional<RolloutStatus> rollout;
  std::string text;
  std::string json;
};

// The platform with `held` (version -> its cloudlets, each in its target's region), read as status
// reads it.
Shown statusOf(const config::UlvaneConfig& doc, const std::map<std::string, std::vector<std::string>>& held) {
  auto platform = std::make_shared<apply::testing::VersionedPlatform>();
  for (const auto& [version, cloudlets] : held) {
    std::vector<config::InfraTemplate> targets;
    for (const std::string& c : cloudlets) {
      for (const config::InfraTemplate& t : doc.Spec.InfraTemplate) {
        if (t.CloudletName == c) targets.push_back(t);
      }
    }
    platform->Deploy(version, targets);
  }
  StatusReadOptions options;
  options.lineage = platform.get();
  auto report = ReadStatus(Context::Background(), *platform, doc, options);
  EXPECT_TRUE(report) << report.error().Message();
  if (!report) return {};
  std::ostringstream text;
  cli::WriteStatusText(text, *report, "d.yaml", cli::TableStyle{}, cli::WallClock::now());
  const cli::StatusDocument json = cli::MakeStatusDocument("d.yaml", &*report);
  return {report->rollout, text.str(), sdk::EncodeJSON(json, sdk::ApiVersion::V2).value_or("")};
}

TEST(StatusRollout, APausedCanaryNamesTheWavesDoneAndWhatComesNext) {
  const Shown s = statusOf(file(true), {{"2.0", {"c1"}}, {"1.0", {"c2", "c3", "c4"}}});
  ASSERT_TRUE(s.rollout);
  EXPECT_EQ(s.rollout->progress.Waves, 3u);
  EXPECT_EQ(s.rollout->progress.Done, 1u);
  EXPECT_EQ(s.rollout->progress.PausedAfter, 0u);
  EXPECT_EQ(s.rollout->onVersion, std::vector<std::size_t>{0});
  ASSERT_EQ(s.rollout->others.size(), 1u);
  EXPECT_EQ(s.rollout->others[0].first, "1.0");
  // After the specified lines: the summary line stays where it was, the rollout follows it.
  EXPECT_THAT(s.text,
              HasSubstr("\n1 of 4 instances ready; not in sync with d.yaml: 3 instances missing, version "
                        "1.0 left over\n\nRollout of version 2.0: 1 of 4 cloudlets on it; 1.0 on 3\n"
                        "   waves 1-1 of 3 done; paused after wave 1 (pause: manual)\n"
                        "   next: Wave 2 of 3: 2 cloudlet(s) in EU (c2, c3)\n"
                        "   to go on: ulvane apply -f d.yaml\n"
                        "   to go back to 1.0: ulvane rollout abort -f d.yaml\n"));
  EXPECT_THAT(s.json, HasSubstr("\"waves_done\":1,\"paused_after\":1,\"next_wave\":2,"
                                "\"on_version\":[{\"organization\":\"edge-c1\",\"name\":\"c1\"}]"));
  EXPECT_THAT(s.json, HasSubstr("\"other_versions\":[{\"version\":\"1.0\",\"cloudlets\":"));
}

TEST(StatusRollout, ShownWhileARolloutIsInProgressOnly) {
  struct Row {
    const char* name;
    bool waves;
    std::map<std::string, std::vector<std::string>> held;
    std::optional<std::size_t> done;  // none: no rollout shown
    const char* line;                 // a line of the text, or one it must not have
  };
  const std::vector<Row> rows = {
      {"waves, not begun", true, {{"1.0", kFour}}, 0, "   no wave of 3 done\n   next: Wave 1 of 3:"},
      {"waves, all done", true, {{"2.0", kFour}}, 3, "   all 3 waves done\n"},
      {"waves, the second under way",
       true,
       {{"2.0", {"c1", "c2"}}, {"1.0", {"c3", "c4"}}},
       1,
       "   waves 1-1 of 3 done; wave 2 under way (1 of 2 cloudlets on it)\n   next: Wave 2 of 3"},
      {"no waves, half on each",
       false,
       {{"2.0", {"c1", "c2"}}, {"1.0", {"c3", "c4"}}},
       0,
       "Rollout of version 2.0: 2 of 4 cloudlets on it; 1.0 on 2\n   next: the other 2 cloudlet(s) (c3, "
       "c4)\n"},
      {"no waves, the old version only", false, {{"1.0", kFour}}, std::nullopt, "Rollout"},
      {"no waves, the new version only", false, {{"2.0", kFour}}, std::nullopt, "Rollout"},
      // Both versions everywhere (a recreate file leaves the old one): not a rollout in progress.
      {"no waves, both on every cloudlet", false, {{"2.0", kFour}, {"1.0", kFour}}, std::nullopt, "Rollout"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Shown s = statusOf(file(row.waves), row.held);
    ASSERT_EQ(s.rollout.has_value(), row.done.has_value());
    if (!row.done) {
      EXPECT_THAT(s.text, Not(HasSubstr(row.line)));
      EXPECT_THAT(s.json, Not(HasSubstr("\"rollout\"")));
      continue;
    }
    EXPECT_EQ(s.rollout->progress.Done, *row.done);
    EXPECT_THAT(s.text, HasSubstr(row.line));
    EXPECT_THAT(s.json, HasSubstr("\"rollout\":{\"version\":\"2.0\""));
  }
}

// Over two regions each version is read once a region: the rollout names it once.
TEST(StatusRollout, TwoRegionsNameEachVersionOnce) {
  config::UlvaneConfig doc = file(false);
  doc.Spec.InfraTemplate[2].Region = "US";
  doc.Spec.InfraTemplate[3].Region = "US";
  const Shown s = statusOf(doc, {{"2.0", {"c1", "c3"}}, {"1.0", {"c2", "c4"}}});
  ASSERT_TRUE(s.rollout);
  ASSERT_EQ(s.rollout->others.size(), 1u);
  EXPECT_EQ(s.rollout->others[0].second, (std::vector<std::size_t>{1, 3}));
  EXPECT_THAT(s.text, HasSubstr("Rollout of version 2.0: 2 of 4 cloudlets on it; 1.0 on 2\n"));
  EXPECT_THAT(s.text, HasSubstr("   to go back to 1.0: ulvane rollout abort -f d.yaml\n"));
}

}  // namespace
}  // namespace ulvane::status
