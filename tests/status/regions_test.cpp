// status over a file whose targets span two regions: the app is read in each region, and each
// region's app is in sync, or missing, on its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apply/versioned_platform.hpp"
#include "status/report.hpp"
#include "status/verification.hpp"

namespace ulvane::status {
namespace {

using apply::testing::Document;
using apply::testing::Target;
using apply::testing::VersionedPlatform;

// The order matters to the test below: index 0 is c1, which takes Target's default region and is
// expected back as EU, and index 1 is c2 in US.
config::UlvaneConfig twoRegions() {
  config::UlvaneConfig doc = Document({});
  doc.Spec.InfraTemplate = {Target("c1"), Target("c2", "US")};
  return doc;
}

TEST(StatusRegions, TheAppIsReadInEachRegion) {
  const config::UlvaneConfig doc = twoRegions();
  struct Case {
    const char* name;
    std::vector<config::InfraTemplate> deployed;
    bool inSync;
  };
  const std::vector<Case> cases = {
      {"both regions", doc.Spec.InfraTemplate, true},
      {"EU only", {doc.Spec.InfraTemplate[0]}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new platform for each case, so the US app deployed for "both regions" is not still there
    // for "EU only".
    VersionedPlatform platform;
    platform.Deploy("1.0", c.deployed);
    auto report = ReadStatus(Context::Background(), platform, doc);
    ASSERT_TRUE(report) << report.error().Message();
    EXPECT_EQ(report->InSync(), c.inSync);
    EXPECT_EQ(report->app.region, "EU");
    // EU is deployed in both cases, so its app stays in sync even when the report as a whole is
    // not.
    EXPECT_TRUE(report->app.inSync);
    ASSERT_EQ(report->otherRegionApps.size(), 1u);
    const AppStatus& us = report->otherRegionApps[0];
    EXPECT_EQ(us.region, "US");
    EXPECT_EQ(us.inSync, c.inSync);
    EXPECT_EQ(us.app.has_value(), c.inSync);
    // A target with nothing deployed keeps its entry, with no instance in it, so the size is 2 in
    // both cases.
    ASSERT_EQ(report->instances.size(), 2u);
    EXPECT_EQ(report->instances[1].instance.has_value(), c.inSync);
    if (!c.inSync) {
      EXPECT_THAT(Differences(*report),
                  ::testing::Contains(::testing::HasSubstr("app web 1.0 (US) differs from the file")));
    }
  }
}

}  // namespace
}  // namespace ulvane::status
