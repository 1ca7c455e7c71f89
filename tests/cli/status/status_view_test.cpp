// How a status report reads: ages, the table, the text of each kind of deployment and its JSON
// document.
#include "cli/render/status_view.hpp"

#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/render/table.hpp"
#include "sdk/codec/raw_json.hpp"
#include "status/memory_platform.hpp"

namespace ulvane::cli {
namespace {

using status::testing::Deployment;
using status::testing::MemoryPlatform;
using ::testing::HasSubstr;

// The helper returns a value, so it cannot use a fatal assertion. A bad stamp is recorded as a
// failure and the epoch is returned, which avoids reading an empty optional.
WallClock::time_point at(const char* stamp) {
  auto t = ParseTimestamp(stamp);
  EXPECT_TRUE(t.has_value()) << stamp;
  return t.value_or(WallClock::time_point{});
}

// An age is cut down to its largest whole unit, never rounded up: 11:00:01 to 12:00:00 is 59
// minutes 59 seconds and reads "59m", and 49 hours read "2d". Days are the largest unit, so a year
// is "365d".
TEST(StatusAgeTest, TimeStampsAndAges) {
  const auto now = at("2026-12-21T12:00:00Z");
  struct Case {
    const char* stamp;
    const char* age;
  };
  // With offsets, 13:57+02:00 and 06:27-05:30 are both 11:57 UTC, three minutes before now. A
  // stamp that is empty, has no zone, names 30 February or hour 24, or carries trailing text gives
  // "-" and not a guess.
  const Case cases[] = {
      {"2026-12-21T12:00:00Z", "0s"},
      {"2026-12-21T11:59:15Z", "45s"},
      {"2026-12-21T11:57:00Z", "3m"},
      {"2026-12-21T11:00:01Z", "59m"},
      {"2026-12-21T07:00:00Z", "5h"},
      {"2026-12-19T11:00:00Z", "2d"},
      {"2025-12-21T12:00:00Z", "365d"},
      {"2026-12-21T12:00:10Z", "0s"},       // ahead of this clock
      {"2026-12-21T11:59:59.900Z", "0s"},   // fractions count
      {"2026-12-21T13:57:00+02:00", "3m"},  // offsets count
      {"2026-12-21T06:27:00-05:30", "3m"},
      {"", "-"},
      {"yesterday", "-"},
      {"2026-02-30T12:00:00Z", "-"},
      {"2026-12-21T12:00:00", "-"},
      {"2026-12-21T24:00:00Z", "-"},
      {"2026-12-21T12:00:00Zjunk", "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(AgeOf(c.stamp, now), c.age) << c.stamp;
}

TEST(TableTest, AlignsByCharactersAndShortensOnlyWhenAsked) {
  Table table({"NAME", "NOTE", "LAST"}, {1});
  // "münchen" is 8 bytes but 7 characters, so padding by bytes would shift the columns after it.
  // The next row has only two cells, and must end after the second without trailing spaces.
  table.AddRow({{"münchen"}, {"a rather long note that goes on"}, {"x"}});
  table.AddRow({{"b"}, {"short", Tone::Good}});

  std::ostringstream plain;
  table.Write(plain, TableStyle{});
  EXPECT_EQ(plain.str(),
            "NAME     NOTE                             LAST\n"
            "münchen  a rather long note that goes on  x\n"
            "b        short\n");

  std::ostringstream narrow;
  // Only NOTE gives way. NAME takes 7 characters, LAST takes 4 and the two gaps take 4, which
  // leaves 15 of the 30; "a rather long …" is exactly 15, the ellipsis included.
  table.Write(narrow, TableStyle{.colour = false, .width = 30});
  EXPECT_EQ(narrow.str(),
            "NAME     NOTE             LAST\n"
            "münchen  a rather long …  x\n"
            "b        short\n");

  std::ostringstream coloured;
  // Width 0 means no limit. The colour codes wrap the cell's text and not its padding, and they do
  // not count towards the column's width, so the header is spaced as in the plain table.
  table.Write(coloured, TableStyle{.colour = true, .width = 0});
  EXPECT_THAT(coloured.str(), HasSubstr("b        \033[32mshort\033[0m\n"));
  EXPECT_THAT(coloured.str(), HasSubstr("NAME     NOTE                             LAST\n"));
}

// The limit includes the ellipsis: a limit of 4 keeps three characters of "abcdef" and adds the
// mark, while a text of exactly the limit stays whole. Umlauts of two bytes and the three-byte
// ellipsis each count as one.
TEST(TableTest, ShortenCountsCharacters) {
  EXPECT_EQ(Shorten("abcdef", 6), "abcdef");
  EXPECT_EQ(Shorten("abcdef", 4), "abc…");
  EXPECT_EQ(Shorten("äöüßéè", 3), "äö…");
  EXPECT_EQ(DisplayWidth("äöü…"), 4u);
}

// The report of `change` applied to a matching deployment on munich, berlin and paris.
status::StatusReport reportOf(const std::function<void(MemoryPlatform&)>& change) {
  // Deployment and platform are made anew for each call, so one case's change cannot reach the
  // next. Deploy has to run before the change, because each change is an edit of a state that
  // already matches the file.
  Deployment deployment({"munich", "berlin", "paris"});
  MemoryPlatform platform;
  deployment.Deploy(platform);
  change(platform);
  auto report = status::ReadStatus(Context::Background(), platform, deployment.document);
  EXPECT_TRUE(report) << report.error().Message();
  // A failed read has been reported by now; the empty report lets the caller finish without
  // touching a missing value.
  return report.value_or(status::StatusReport{});
}

// The clock is fixed at 10:03 because the deployed instances were updated at 10:00, which makes
// their age "3m" on every run.
std::string textOf(const status::StatusReport& report) {
  std::ostringstream out;
  WriteStatusText(out, report, "deploy.yaml", TableStyle{}, at("2026-12-21T10:03:00Z"));
  return out.str();
}

// The whole text is compared, so the column padding, the blank lines and the closing sentence are
// all pinned; a change to any of them has to be made here too.
TEST(StatusTextTest, InSync) {
  EXPECT_EQ(
      textOf(reportOf([](MemoryPlatform&) {})),
      "App acme/web 1.0 in EU: exists, manifest matches, outbound connections match, in sync\n"
      "\n"
      "REGION  CLOUDLET     INSTANCE  STATE  POWER    FLAVOR    SYNC     INGRESS                       "
      "UPDATED\n"
      "EU      edge/munich  present   Ready  PowerOn  m4.small  in sync  https://web.munich.edge.test  3m\n"
      "EU      edge/berlin  present   Ready  PowerOn  m4.small  in sync  https://web.berlin.edge.test  3m\n"
      "EU      edge/paris   present   Ready  PowerOn  m4.small  in sync  https://web.paris.edge.test   3m\n"
      "\n"
      "3 of 3 instances ready; in sync with deploy.yaml\n");
}

// Replacing the platform with an empty one removes the app and all three instances at once. The
// app line then ends at "missing", with nothing said of the manifest or connections, and the
// flavor column shows only what the file wants.
TEST(StatusTextTest, Fresh) {
  EXPECT_EQ(textOf(reportOf([](MemoryPlatform& p) { p = MemoryPlatform(); })),
            "App acme/web 1.0 in EU: missing\n"
            "\n"
            "REGION  CLOUDLET     INSTANCE  STATE  POWER  FLAVOR            SYNC     INGRESS  UPDATED\n"
            "EU      edge/munich  missing   -      -      (wants m4.small)  missing  -        -\n"
            "EU      edge/berlin  missing   -      -      (wants m4.small)  missing  -        -\n"
            "EU      edge/paris   missing   -      -      (wants m4.small)  missing  -        -\n"
            "\n"
            "0 of 3 instances ready; not in sync with deploy.yaml: app missing, 3 instances missing\n");
}

TEST(StatusTextTest, EachKindOfDrift) {
  struct Case {
    const char* name;
    std::function<void(MemoryPlatform&)> change;
    std::vector<std::string> lines;  // parts of the text, in order
  };
  const Case cases[] = {
      {"manifest changed",
       [](MemoryPlatform& p) { p.app->DeploymentManifest = "edited"; },
       {"App acme/web 1.0 in EU: exists, manifest differs, outbound connections match, differs\n"
        "  Manifest hash changed: ",
        "EU      edge/munich  present   Ready  PowerOn  m4.small  in sync",
        "\n3 of 3 instances ready; not in sync with deploy.yaml: app differs\n"}},
      {"outbound connections changed",
       [](MemoryPlatform& p) { p.app->RequiredOutboundConnections->at(0).RemoteCIDR = "10.0.0.0/8"; },
       {"exists, manifest matches, outbound connections differ, differs\n"
        "  Outbound connections changed:\n"
        "    - Added outbound connection: tcp 443-443 to 0.0.0.0/0\n"
        "    - Removed outbound connection: tcp 443-443 to 10.0.0.0/8\n"}},
      {"flavor changed",
       [](MemoryPlatform& p) { p.instances["berlin"].Flavor.Name = "m4.large"; },
       {"EU      edge/berlin  present   Ready  PowerOn  m4.large (wants m4.small)  Flavor changed: m4.large "
        "-> m4.small  "
        "https://web.berlin.edge.test  3m\n",
        "3 of 3 instances ready; not in sync with deploy.yaml: 1 instance differs\n"}},
      {"instance missing",
       [](MemoryPlatform& p) { p.instances.erase("paris"); },
       {"EU      edge/paris   missing   -      -        (wants m4.small)  missing  -",
        "2 of 3 instances ready; not in sync with deploy.yaml: 1 instance missing\n"}},
      {"read failure",
       [](MemoryPlatform& p) {
         // Combines a failed read with a real absence, to keep them apart: berlin is "unknown" and
         // counts only among the failed reads, while paris is the one missing instance. The four
         // reads are the app and three instances, and munich alone is ready.
         p.failing = {"berlin"};
         p.instances.erase("paris");
       },
       {"EU      edge/berlin  unknown   -      -        -                 read failed: API error: "
        "{\"status_code\":500,\"messages\":[\"internal error\"]}",
        "1 of 3 instances ready; not in sync with deploy.yaml: 1 instance missing; 1 of 4 reads failed\n"}},
      {"app read failure",
       [](MemoryPlatform& p) { p.failing = {"app"}; },
       {"App acme/web 1.0 in EU: read failed: API error: {\"status_code\":500,\"messages\":[\"internal "
        "error\"]}\n",
        "3 of 3 instances ready; 1 of 4 reads failed\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = textOf(reportOf(c.change));
    // Each search starts behind the previous match, which is what checks the order as well as the
    // presence of the parts.
    std::size_t from = 0;
    for (const std::string& part : c.lines) {
      const std::size_t found = text.find(part, from);
      // Has to be fatal: adding a size to npos would wrap round to a small offset, and the
      // following searches would start from a meaningless place.
      ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << part << "\nin:\n" << text;
      from = found + part.size();
    }
  }
}

TEST(StatusJSONTest, DocumentOfEachKind) {
  struct Case {
    const char* name;
    std::function<void(MemoryPlatform&)> change;
    const char* want;  // the document, but for the instances berlin and paris
  };
  // Null stands for what could not be known, as distinct from false: a missing app has null for
  // manifest_matches, not false. In the read failure, munich has exists false and no differences,
  // so only its error field tells it from an instance that is really missing.
  const Case cases[] = {
      {"in sync", [](MemoryPlatform&) {},
       R"({"format_version":1,"command":"status","file":"deploy.yaml","in_sync":true,)"
       R"("app":{"key":{"organization":"acme","name":"web","version":"1.0"},"region":"EU","exists":true,)"
       R"("in_sync":true,"differences":[],"manifest_matches":true,"outbound_connections_match":true,"error":null},)"
       R"("instances":[{"region":"EU","cloudlet":{"organization":"edge","name":"munich"},"name":"web-1.0-instance",)"
       R"("exists":true,"state":"Ready","power_state":"PowerOn","flavor":"m4.small","desired_flavor":"m4.small",)"
       R"("in_sync":true,"differences":[],"ingress_url":"https://web.munich.edge.test",)"
       R"("updated_at":"2026-12-21T10:00:00Z","error":null,"ready":true,"health":"ready"}],"other_versions":[],)"
       R"("all_ready":true,"ready_instances":3,"error":null})"},
      {"fresh", [](MemoryPlatform& p) { p = MemoryPlatform(); },
       R"({"format_version":1,"command":"status","file":"deploy.yaml","in_sync":false,)"
       R"("app":{"key":{"organization":"acme","name":"web","version":"1.0"},"region":"EU","exists":false,)"
       R"("in_sync":false,"differences":["Application does not exist"],"manifest_matches":null,)"
       R"("outbound_connections_match":null,"error":null},)"
       R"("instances":[{"region":"EU","cloudlet":{"organization":"edge","name":"munich"},"name":"web-1.0-instance",)"
       R"("exists":false,"state":null,"power_state":null,"flavor":null,"desired_flavor":"m4.small",)"
       R"("in_sync":false,"differences":["Instance does not exist"],"ingress_url":null,"updated_at":null,)"
       R"("error":null,"ready":false,"health":null}],"other_versions":[],"all_ready":false,"ready_instances":0,)"
       R"("error":null})"},
      {"flavor changed and manifest changed",
       [](MemoryPlatform& p) {
         // Two edits at once, one on the instance and one on the app. The expected text is null
         // here, and the loop checks the document's fields instead.
         p.instances["munich"].Flavor.Name = "m4.large";
         p.app->DeploymentManifest.clear();
       },
       nullptr},
      {"read failure", [](MemoryPlatform& p) { p.failing = {"munich"}; },
       R"({"format_version":1,"command":"status","file":"deploy.yaml","in_sync":false,)"
       R"("app":{"key":{"organization":"acme","name":"web","version":"1.0"},"region":"EU","exists":true,)"
       R"("in_sync":true,"differences":[],"manifest_matches":true,"outbound_connections_match":true,"error":null},)"
       R"("instances":[{"region":"EU","cloudlet":{"organization":"edge","name":"munich"},"name":"web-1.0-instance",)"
       R"("exists":false,"state":null,"power_state":null,"flavor":null,"desired_flavor":"m4.small",)"
       R"("in_sync":false,"differences":[],"ingress_url":null,"updated_at":null,)"
       R"("error":"API error: {\"status_code\":500,\"messages\":[\"internal error\"]}","ready":false,)"
       R"("health":null}],"other_versions":[],"all_ready":false,"ready_instances":2,"error":"1 of 4 reads failed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    status::StatusReport report = reportOf(c.change);
    StatusDocument whole = MakeStatusDocument("deploy.yaml", &report);
    // Fatal, since the lines below index the instances and rely on berlin and paris being the two
    // cut off.
    ASSERT_EQ(whole.instances.size(), 3u);
    std::ostringstream out;
    WriteStatusDocument(out, whole);
    EXPECT_EQ(out.str().back(), '\n');
    // The first newline must also be the last character, so that a reader can take the document as
    // a single line.
    EXPECT_EQ(out.str().find('\n'), out.str().size() - 1) << "one line";
    if (c.want == nullptr) {
      // Changes carry the planner's lines.
      EXPECT_FALSE(whole.inSync);
      EXPECT_EQ(whole.app->manifestMatches, false);
      EXPECT_EQ(whole.instances[0].flavor, "m4.large");
      EXPECT_EQ(whole.instances[0].desiredFlavor, "m4.small");
      EXPECT_EQ(whole.instances[0].differences,
                std::vector<std::string>{"Flavor changed: m4.large -> m4.small"});
      EXPECT_TRUE(whole.instances[1].inSync);
      continue;
    }
    StatusDocument first = whole;
    // Cuts the list to munich to keep the expected texts short. The totals were worked out by
    // MakeStatusDocument from the full report, so ready_instances still says 3, or 2 in the read
    // failure, beside a single listed instance.
    first.instances.resize(1);
    std::ostringstream one;
    WriteStatusDocument(one, first);
    EXPECT_EQ(one.str(), std::string(c.want) + "\n");
  }
}

// A file over two regions: one app line per region, and the regions named where a version or an
// app stands in each; the JSON document carries the further region's app and each version's region.
TEST(StatusTextTest, SeveralRegionsNameTheirRegion) {
  // The report is filled in by hand, without a platform, as the helper above deploys to only one
  // region.
  status::StatusReport report;
  report.app.key = sdk::AppKey{"acme", "web", "1.1"};
  report.app.region = "EU";
  report.app.app = sdk::App{};
  report.app.inSync = true;
  // Copied only after the key is set, so both regions carry version 1.1. Clearing app is what
  // makes the US entry read as missing; the EU entry holds an empty App and reads as existing.
  status::AppStatus us = report.app;
  us.region = "US";
  us.app.reset();
  us.inSync = false;
  us.differences = {"Application does not exist"};
  report.otherRegionApps = {us};
  report.retiresOtherVersions = true;
  // The same older version is left in both regions, so its number alone would not tell the two
  // entries apart.
  for (const char* region : {"EU", "US"}) {
    apply::OtherVersion v;
    v.App.Key = sdk::AppKey{"acme", "web", "1.0"};
    v.Region = region;
    report.otherVersions.Versions.push_back(v);
  }
  std::ostringstream text;
  // The current time will do here, because the report has no instances and so no age is printed.
  WriteStatusText(text, report, "deploy.yaml", TableStyle{}, WallClock::now());
  EXPECT_THAT(text.str(), HasSubstr("App acme/web 1.1 in EU: exists"));
  EXPECT_THAT(text.str(), HasSubstr("App acme/web 1.1 in US: missing"));
  EXPECT_THAT(text.str(), HasSubstr("  1.0 in EU: no instance on this file's cloudlets"));
  EXPECT_THAT(text.str(), HasSubstr("  1.0 in US: no instance on this file's cloudlets"));
  EXPECT_THAT(
      StatusSummary(report, "deploy.yaml"),
      HasSubstr("not in sync with deploy.yaml: app missing in US, version 1.0 left over in EU, version "
                "1.0 left over in US"));

  std::ostringstream json;
  WriteStatusDocument(json, MakeStatusDocument("deploy.yaml", &report));
  // The first region's app keeps its place under "app" and only the further one is listed here.
  // The documents for a single region, compared in full above, do not have this key at all.
  EXPECT_THAT(json.str(), HasSubstr(R"("other_region_apps":[{"key":{"organization":"acme","name":"web",)"
                                    R"("version":"1.1"},"region":"US","exists":false,"in_sync":false)"));
  EXPECT_THAT(json.str(), HasSubstr(R"("left_over":true,"region":"US"})"));
}

// A null report stands for a run that failed before reading anything. The document keeps the same
// top-level keys as a full one, with app null, empty lists and zero ready instances, so a consumer
// can parse both alike and find the reason in error.
TEST(StatusJSONTest, FailureBeforeReading) {
  std::ostringstream out;
  WriteStatusDocument(out, MakeStatusDocument("x.yaml", nullptr, "configuration file not found: /w/x.yaml"));
  EXPECT_EQ(
      out.str(),
      R"({"format_version":1,"command":"status","file":"x.yaml","in_sync":false,"app":null,"instances":[],"other_versions":[],)"
      R"("all_ready":false,"ready_instances":0,"error":"configuration file not found: /w/x.yaml"})"
      "\n");
}

}  // namespace
}  // namespace ulvane::cli
