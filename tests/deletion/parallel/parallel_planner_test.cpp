// The deletion planner making its queries several at a time: the same plan and warnings as one
// query after the other, the bound on queries in flight, and the estimate in rounds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.hpp"
#include "deletion/parallel/gated_client.hpp"
#include "deletion/planner.hpp"
#include "sdk/errors.hpp"

namespace ulvane::deletion {
namespace {

using testing::GatedClient;
using namespace std::chrono_literals;

// Even indexes land in EU and odd ones in US, so one target gives a single region while two or
// more give both. The app is looked up once per region, so the count of targets also decides how
// many app deletions a plan can hold.
config::UlvaneConfig document(int targets) {
  config::UlvaneConfig doc;
  doc.Kind = "ulvane-deployment";
  doc.Metadata = config::Metadata{"web", "1.0", "acme"};
  doc.Spec.K8sApp = config::K8sApp{"/tmp/manifest.yaml"};
  for (int i = 0; i < targets; ++i)
    doc.Spec.InfraTemplate.push_back(
        config::InfraTemplate{i % 2 ? "US" : "EU", "edge", "cloudlet-" + std::to_string(i), "m4.small"});
  return doc;
}

sdk::AppInstance instance(const std::string& cloudlet) {
  sdk::AppInstance inst;
  inst.Key = sdk::AppInstanceKey{"acme", "web-1.0-instance", sdk::CloudletKey{"edge", cloudlet}};
  return inst;
}

Error apiError(int status, const std::string& why) {
  sdk::APIError e;
  e.StatusCode = status;
  e.Messages = {why};
  return sdk::ToError(std::move(e));
}

PlanOptions parallelBy(int n) {
  PlanOptions options;
  options.Parallel = n;
  return options;
}

// Flattens a result into text so that two plans can be compared in one check, with list order
// included. The estimate and the summary that ends with it are left out on purpose: they depend on
// Parallel, as eight instances take 40s one at a time and 10s five at a time.
std::string describe(const PlanResult& r) {
  std::string out = r.Error ? "error: " + r.Error->Message() + "\n" : "";
  for (const auto& w : r.Warnings) out += "warning: " + w + "\n";
  // A failed planning has no plan, so its text is the error and the warnings alone.
  if (!r.Plan) return out;
  for (const auto& d : r.Plan->InstancesToDelete)
    out += d.Name + "|" + d.Region + "|" + d.CloudletOrg + ":" + d.CloudletName + "\n";
  for (const auto& app : r.Plan->AppsToDelete) out += "app " + app.Name + " " + app.Region + "\n";
  out += "total " + std::to_string(r.Plan->TotalActions) + "\n";
  return out;
}

TEST(ParallelDeletionPlanning, SamePlanAsOneQueryAfterTheOther) {
  struct Case {
    std::string what;
    std::function<void(GatedClient&)> platform;
  } cases[] = {
      {"everything there",
       [](GatedClient& c) {
         for (int i = 0; i < 8; ++i)
           c.AnswerInstances("cloudlet-" + std::to_string(i), {{instance("cloudlet-" + std::to_string(i))}});
         // One query may answer with several records, and both must come out in the same place as
         // in the serial plan.
         c.AnswerInstances("cloudlet-3", {{instance("cloudlet-3"), instance("cloudlet-3b")}});
       }},
      {"some cloudlets empty or absent, the app missing",
       [](GatedClient& c) {
         c.AnswerInstances("cloudlet-1", {{instance("cloudlet-1")}});
         c.AnswerInstances("cloudlet-2", Fail(apiError(404, "not here")));
         c.AnswerInstances("cloudlet-6", {{instance("cloudlet-6")}});
         c.AnswerApp(Fail(Wrapf(sdk::ErrResourceNotFound, "app acme/web version 1.0 in region EU: {}")));
       }},
      {"two queries fail: the first in document order is the one reported",
       [](GatedClient& c) {
         c.AnswerInstances("cloudlet-0", {{instance("cloudlet-0")}});
         // One query at a time, planning stops at this failure and never reaches cloudlet-7. The
         // parallel run must therefore report this one alone, even if the later query fails as
         // well.
         c.AnswerInstances("cloudlet-2", Fail(apiError(500, "first")));
         c.AnswerInstances("cloudlet-7", Fail(apiError(500, "second")));
       }},
      {"the app query fails", [](GatedClient& c) { c.AnswerApp(Fail(apiError(503, "overloaded"))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each planner gets its own client with the same scripted answers, so the in-flight peaks are
    // counted apart.
    auto one = std::make_shared<GatedClient>(0);
    auto five = std::make_shared<GatedClient>(5);
    c.platform(*one);
    c.platform(*five);
    const config::UlvaneConfig doc = document(8);
    auto serial = NewPlanner(one).PlanWithOptions(Context::Background(), doc, PlanOptions{});
    auto parallel = NewPlanner(five).PlanWithOptions(Context::Background(), doc, parallelBy(5));
    // Holds for the failing cases too: a failed query is reported inside the PlanResult, not by
    // the outer Result.
    ASSERT_TRUE(serial && parallel);
    EXPECT_FALSE(five->TimedOut());
    EXPECT_EQ(one->MaxInFlight(), 1u);
    // Eight targets are more than the bound, so a peak of exactly five shows both that the bound
    // is reached and that it is not passed.
    EXPECT_EQ(five->MaxInFlight(), 5u);
    EXPECT_EQ(describe(*parallel), describe(*serial));
  }
}

// Instances cost 5s for each started round of Parallel deletions, and each app deletion adds 3s.
// With 11 instances and parallel 5 there are three rounds, 15s, plus two regions at 3s, which
// makes 21s. With 4 instances and parallel 9 one round is enough, 5s.
TEST(ParallelDeletionPlanning, TheEstimateCountsRoundsOfParallelDeletions) {
  struct Case {
    int instances;
    int parallel;
    bool app;
    Duration want;
  } cases[] = {
      // Two targets or more are in two regions: the app is deleted in both, 3s each.
      {2, 1, true, 16s}, {10, 1, false, 50s}, {10, 5, true, 16s}, {11, 5, true, 21s},
      {3, 5, false, 5s}, {0, 5, true, 3s},    {7, 2, true, 26s},  {4, 9, false, 5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.instances << " instances, parallel " << c.parallel);
    auto client = std::make_shared<GatedClient>(0);
    for (int i = 0; i < c.instances; ++i)
      client->AnswerInstances("cloudlet-" + std::to_string(i), {{instance("cloudlet-" + std::to_string(i))}});
    if (!c.app) client->AnswerApp(Fail(apiError(404, "no such app")));
    // At least one target is kept even for zero instances, because a document without targets is
    // not looked up at all. That single target is in EU, so the app is deleted once and the
    // estimate is 3s.
    auto planned = NewPlanner(client).PlanWithOptions(
        Context::Background(), document(std::max(c.instances, 1)), parallelBy(c.parallel));
    ASSERT_TRUE(planned && planned->Plan);
    EXPECT_EQ(planned->Plan->EstimatedDuration, c.want);
    EXPECT_THAT(planned->Plan->Summary, ::testing::EndsWith("Estimated duration: " + FormatDuration(c.want)));
  }
}

}  // namespace
}  // namespace ulvane::deletion
