// The held text of a list: records taken by parts on their own threads, joined in stream order,
// and written whole once the answer ended.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstddef>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/render/listing.hpp"
#include "sdk/codec/describe.hpp"
#include "sdk/codec/json.hpp"
#include "sdk/records.hpp"

namespace ulvane::cli {
namespace {

using sdk::ApiVersion;
using sdk::App;
using Listing = HeldListing<App>;

// App `i`, its manifest `manifest` bytes long: a few long ones outgrow a block of the text.
App app(int i, std::size_t manifest) {
  App a;
  a.Key.Organization = "acme";
  a.Key.Name = fmt::format("svc-{:05}", i);
  a.Key.Version = fmt::format("1.{}", i % 7);
  a.Deployment = "kubernetes";
  a.DeploymentManifest = std::string(manifest, static_cast<char>('a' + i % 26));
  return a;
}

std::string written(Listing& listing) {
  std::ostringstream out;
  listing.WriteTo(out);
  return out.str();
}

// Fills one part per entry of `sizes` on a thread of its own (all at once), then joins them in
// order, as the side-by-side reading does; `apps` gets the records in stream order.
void readInParts(Listing& listing, const std::vector<int>& sizes, std::size_t manifest,
                 std::vector<App>& apps) {
  std::vector<std::unique_ptr<sdk::RecordSink<App>>> parts;
  std::vector<std::vector<App>> records(sizes.size());
  for (std::size_t p = 0; p < sizes.size(); ++p) {
    parts.push_back(listing.Fork());
    for (int i = 0; i < sizes[p]; ++i) {
      records[p].push_back(app(static_cast<int>(apps.size()), i % 5 == 4 ? manifest : i % 300));
      apps.push_back(records[p].back());
    }
  }
  std::vector<std::jthread> threads;
  for (std::size_t p = 0; p < sizes.size(); ++p) {
    threads.emplace_back([&, p] {
      for (App& a : records[p]) parts[p]->Add(a);
    });
  }
  threads.clear();
  for (auto& part : parts) listing.Join(std::move(part));
}

TEST(HeldListingTest, PartsFilledSideBySideAreWrittenInStreamOrder) {
  struct Case {
    const char* name;
    std::vector<int> parts;  // records per part; a part may take none
    std::size_t manifest;    // the length of every fifth record's manifest
  };
  constexpr std::size_t kMegabyte = std::size_t{1} << 20;
  const Case cases[] = {
      {"one part", {40}, 100},
      {"empty parts between and at the ends", {0, 30, 0, 0, 25, 0}, 100},
      {"every part empty", {0, 0, 0}, 100},
      {"records longer than a block", {6, 3, 4, 1}, kMegabyte + kMegabyte / 2},
      {"several blocks per part", {900, 1100, 700, 1300}, 3000},
  };
  for (const Case& c : cases) {
    for (ApiVersion version : {ApiVersion::V2, ApiVersion::V1}) {
      SCOPED_TRACE(fmt::format("{}, v{}", c.name, version == ApiVersion::V1 ? 1 : 2));
      std::vector<App> apps;
      Listing text(Listing::Form::Text, "Applications:\n", version);
      readInParts(text, c.parts, c.manifest, apps);
      std::string want = "Applications:\n";
      for (const App& a : apps) want += sdk::Describe(a, version) + "\n";
      EXPECT_TRUE(written(text) == want) << "the text differs from the records in stream order";

      std::vector<App> again;
      Listing json(Listing::Form::JSON, "", version);
      readInParts(json, c.parts, c.manifest, again);
      EXPECT_FALSE(json.Failure().has_value());
      EXPECT_TRUE(written(json) == sdk::EncodeJSON(again, version).value() + "\n") << "the JSON differs";
    }
  }
}

// A new answer (the transport retried) drops what an earlier one held; the heading stays one.
TEST(HeldListingTest, RestartForgetsTheEarlierAnswer) {
  for (Listing::Form form : {Listing::Form::Text, Listing::Form::JSON}) {
    Listing listing(form, "Applications:\n", ApiVersion::V2);
    std::vector<App> dropped;
    readInParts(listing, {300, 200}, 3000, dropped);
    listing.Restart();
    std::vector<App> apps;
    readInParts(listing, {2, 0, 3}, 10, apps);
    std::string want;
    if (form == Listing::Form::Text) {
      want = "Applications:\n";
      for (const App& a : apps) want += sdk::Describe(a, ApiVersion::V2) + "\n";
    } else {
      want = sdk::EncodeJSON(apps, ApiVersion::V2).value() + "\n";
    }
    EXPECT_EQ(written(listing), want);
  }
}

}  // namespace
}  // namespace ulvane::cli
