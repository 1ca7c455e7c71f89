// The deletion planner against a double of the platform: what it looks up, what it keeps, and
// how a failed query becomes a warning and fails the planning.
#include "deletion/planner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "deletion/mock_client.hpp"
#include "sdk/errors.hpp"

namespace ulvane::deletion {
namespace {

using ::testing::_;
using ::testing::InSequence;
using ::testing::Invoke;
using testing::MockDeletionClient;
using ::testing::Return;
using ::testing::StrictMock;
using namespace std::chrono_literals;

// The instance name the planner is expected to ask for: the name and version from document(), web
// and 1.0, followed by "-instance". Changing the metadata there means changing this too.
constexpr const char* kInstanceName = "web-1.0-instance";

config::InfraTemplate target(std::string region, std::string cloudletOrg, std::string cloudlet) {
  return config::InfraTemplate{std::move(region), std::move(cloudletOrg), std::move(cloudlet), "m4.small"};
}

config::UlvaneConfig document(std::vector<config::InfraTemplate> targets) {
  config::UlvaneConfig doc;
  doc.Kind = "ulvane-deployment";
  doc.Metadata = config::Metadata{"web", "1.0", "acme"};
  doc.Spec.K8sApp = config::K8sApp{"/tmp/manifest.yaml"};
  doc.Spec.InfraTemplate = std::move(targets);
  return doc;
}

// AppKey stays unset here. Tests in which the planner has to tell apps or versions apart fill it
// in through their own helper named of.
sdk::AppInstance instance(std::string name, std::string cloudletOrg, std::string cloudlet) {
  sdk::AppInstance inst;
  inst.Key = sdk::AppInstanceKey{"acme", std::move(name),
                                 sdk::CloudletKey{std::move(cloudletOrg), std::move(cloudlet)}};
  return inst;
}

sdk::App app(std::string name, std::string version) {
  sdk::App a;
  a.Key = sdk::AppKey{"acme", std::move(name), std::move(version)};
  return a;
}

// Gives a status without any wrapping, which matters for the app query: a bare 404 is silent
// absence, while a wrapped one is absence with a warning.
Error apiError(int status) {
  sdk::APIError e;
  e.StatusCode = status;
  e.Messages = {"refused"};
  return sdk::ToError(std::move(e));
}

// What the real clients return for a missing app: the sentinel, wrapped.
Error clientNotFound() {
  return Wrapf(sdk::ErrResourceNotFound, "app acme/web version 1.0 in region EU: {}");
}

using InstanceAnswer = Result<std::vector<sdk::AppInstance>>;

std::string describe(const InstanceDeletion& d) {
  return d.Name + "|" + d.Organization + "|" + d.Region + "|" + d.CloudletOrg + "|" + d.CloudletName;
}

// Keeps the order of the list, so comparing the result also checks the order in which deletions
// are planned.
std::vector<std::string> describe(const std::vector<InstanceDeletion>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(describe(d));
  return out;
}

// Runs each case through a fresh planner and client and checks the whole result. An instance costs
// 5s and an app 3s, so two instances and the app give three actions and 13s.
TEST(DeletionPlanner, Plans) {
  struct Case {
    std::string what;
    // May be longer than the list of answers: after a failed instance query the remaining targets
    // are not queried. With munich, paris and rome and a failure on paris, two answers are enough.
    std::vector<config::InfraTemplate> targets;
    // Answer per cloudlet name, in the order the targets are queried.
    std::vector<InstanceAnswer> instances;
    // One answer is enough because the targets of every case here are in EU, and the app is looked
    // up once per region.
    Result<sdk::App> app;
    std::vector<std::string> wantInstances;  // "name|org|region|cloudletOrg|cloudlet"
    bool wantApp;
    std::vector<std::string> wantWarnings;
    // Instances plus apps. Zero also means that the plan must report itself as empty.
    int wantTotal;
    // Computed with the default options, which delete one instance after the other.
    Duration wantEstimate;
    std::string wantSummary;
    // Defaults to empty so that successful cases can leave it out. When it is set, the plan fields
    // above are not compared, since there is no plan.
    std::string wantError = {};  // planning failed: no plan, this error
  };
  const std::string instanceErr = apiError(500).Message();
  // Three outcomes of a query are told apart. Absence lets the planning go on, silently for a bare
  // 404 and with a warning for a wrapped error on the app query. Any other failure adds a warning
  // and fails the planning. If both kinds of query fail, both warnings are kept, but the error is
  // that of the instance query.
  const Case cases[] = {
      {"nothing found",
       {target("EU", "edge", "munich")},
       {InstanceAnswer{}},
       Fail(apiError(404)),
       {},
       false,
       {},
       0,
       0s,
       "No resources found to delete"},
      {"two instances and the app",
       {target("EU", "edge", "munich")},
       {InstanceAnswer{
           {instance(kInstanceName, "edge", "munich"), instance(kInstanceName, "edge2", "berlin")}}},
       app("web", "1.0"),
       {"web-1.0-instance|acme|EU|edge|munich", "web-1.0-instance|acme|EU|edge2|berlin"},
       true,
       {},
       3,
       13s,
       "Deletion plan for 'web':\n- DELETE 2 instance(s)\n  Across 2 cloudlet(s)\n"
       "- DELETE application 'web' version 1.0\nEstimated duration: 13s"},
      {"instances found, app missing",
       {target("EU", "edge", "munich"), target("EU", "edge", "paris")},
       {InstanceAnswer{{instance(kInstanceName, "edge", "munich")}},
        InstanceAnswer{{instance(kInstanceName, "edge", "paris")}}},
       Fail(apiError(404)),
       {"web-1.0-instance|acme|EU|edge|munich", "web-1.0-instance|acme|EU|edge|paris"},
       false,
       {},
       2,
       10s,
       "Deletion plan for 'web':\n- DELETE 2 instance(s)\n  Across 2 cloudlet(s)\nEstimated duration: 10s"},
      // The warning the operator has always seen for an app that is gone; the plan goes on.
      {"app missing as the clients report it",
       {target("EU", "edge", "munich")},
       {InstanceAnswer{}},
       Fail(clientNotFound()),
       {},
       false,
       {"Error querying app: " + clientNotFound().Message()},
       0,
       0s,
       "No resources found to delete"},
      {"a wrapped 404 is absence too",
       {target("EU", "edge", "munich")},
       {InstanceAnswer{}},
       Fail(Wrap(apiError(404), "ShowApp failed")),
       {},
       false,
       {"Error querying app: " + Wrap(apiError(404), "ShowApp failed").Message()},
       0,
       0s,
       "No resources found to delete"},
      {"query error on the second of three targets fails the planning; the app is still looked up",
       {target("EU", "edge", "munich"), target("EU", "edge", "paris"), target("EU", "edge", "rome")},
       {InstanceAnswer{{instance(kInstanceName, "edge", "munich")}}, Fail(apiError(500))},
       app("web", "1.0"),
       {},
       false,
       {"Error querying instances: " + instanceErr},
       0,
       0s,
       "",
       "failed to query instances: " + instanceErr},
      {"both queries fail: instance warning first, the error is the first",
       {target("EU", "edge", "munich")},
       {Fail(apiError(500))},
       Fail(apiError(403)),
       {},
       false,
       {"Error querying instances: " + instanceErr, "Error querying app: " + apiError(403).Message()},
       0,
       0s,
       "",
       "failed to query instances: " + instanceErr},
      {"the app query refused (wrong credentials)",
       {target("EU", "edge", "munich")},
       {InstanceAnswer{{instance(kInstanceName, "edge", "munich")}}},
       Fail(apiError(401)),
       {},
       false,
       {"Error querying app: " + apiError(401).Message()},
       0,
       0s,
       "",
       "failed to query app: " + apiError(401).Message()},
      {"a give-up whose URL holds 404 is no absence",
       {target("EU", "edge", "munich")},
       {Fail(Error("POST http://127.0.0.1:40404/api/v1/auth/ctrl/ShowAppInst giving up after 4 attempt(s)"))},
       app("web", "1.0"),
       {},
       false,
       {"Error querying instances: POST http://127.0.0.1:40404/api/v1/auth/ctrl/ShowAppInst giving up after "
        "4 "
        "attempt(s)"},
       0,
       0s,
       "",
       "failed to query instances: POST http://127.0.0.1:40404/api/v1/auth/ctrl/ShowAppInst giving up after "
       "4 "
       "attempt(s)"},
      {"a bare 404 on an instance query skips the target",
       {target("EU", "edge", "munich"), target("EU", "edge", "paris")},
       {Fail(apiError(404)), InstanceAnswer{{instance(kInstanceName, "edge", "paris")}}},
       app("web", "1.0"),
       {"web-1.0-instance|acme|EU|edge|paris"},
       true,
       {},
       2,
       8s,
       "Deletion plan for 'web':\n- DELETE 1 instance(s)\n  Across 1 cloudlet(s)\n"
       "- DELETE application 'web' version 1.0\nEstimated duration: 8s"},
      {"duplicates across targets are kept",
       {target("EU", "edge", "munich"), target("EU", "edge", "munich")},
       {InstanceAnswer{{instance(kInstanceName, "edge", "munich")}},
        InstanceAnswer{{instance(kInstanceName, "edge", "munich")}}},
       Fail(apiError(404)),
       {"web-1.0-instance|acme|EU|edge|munich", "web-1.0-instance|acme|EU|edge|munich"},
       false,
       {},
       2,
       10s,
       "Deletion plan for 'web':\n- DELETE 2 instance(s)\n  Across 1 cloudlet(s)\nEstimated duration: 10s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The strict mock turns a call without an expectation into a failure, so a query made after
    // the planner should have stopped is caught.
    auto client = std::make_shared<StrictMock<MockDeletionClient>>();
    {
      // The sequence is needed for more than checking the order. The instance expectations have
      // identical matchers, and gmock tries the newest first; without the sequence a second call
      // would hit the same, already used expectation instead of the next answer.
      InSequence order;
      for (const InstanceAnswer& answer : c.instances)
        EXPECT_CALL(*client, ShowAppInstances(_, _, _, _)).WillOnce(Return(answer));
      // Expected in the failing cases too: a failed instance query does not stop the app lookup,
      // so the operator gets the warnings of both at once.
      EXPECT_CALL(*client, ShowApp(_, _, _)).WillOnce(Return(c.app));
    }
    auto result =
        NewPlanner(client).PlanWithOptions(Context::Background(), document(c.targets), PlanOptions{});
    // The outer Result holds a value even when a query failed; the failure is in the PlanResult,
    // next to the warnings gathered so far.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->Warnings, c.wantWarnings);
    if (!c.wantError.empty()) {
      ASSERT_TRUE(result->Error);
      EXPECT_EQ(result->Error->Message(), c.wantError);
      EXPECT_EQ(result->Plan, nullptr);  // nothing may be deleted on what could not be read
      continue;
    }
    ASSERT_NE(result->Plan, nullptr);
    const DeletionPlan& plan = *result->Plan;
    EXPECT_FALSE(result->Error.has_value());
    EXPECT_EQ(describe(plan.InstancesToDelete), c.wantInstances);
    // Has to be an ASSERT, as the checks below index the first entry.
    ASSERT_EQ(plan.AppsToDelete.size(), c.wantApp ? 1u : 0u);
    if (c.wantApp) {
      EXPECT_EQ(plan.AppsToDelete[0].Name, "web");
      EXPECT_EQ(plan.AppsToDelete[0].Version, "1.0");
      EXPECT_EQ(plan.AppsToDelete[0].Organization, "acme");
      // The region is taken from the target, since the app's key as answered carries only
      // organization, name and version.
      EXPECT_EQ(plan.AppsToDelete[0].Region, c.targets.front().Region);
    }
    EXPECT_EQ(result->Warnings, c.wantWarnings);
    EXPECT_EQ(plan.TotalActions, c.wantTotal);
    EXPECT_EQ(plan.EstimatedDuration, c.wantEstimate);
    EXPECT_EQ(plan.Summary, c.wantSummary);
    EXPECT_EQ(plan.IsEmpty(), c.wantTotal == 0);
    EXPECT_EQ(plan.ConfigName, "web");
  }
}

// The empty description makes gmock build the failure text from the matcher's name and its
// parameters.
MATCHER_P4(InstanceKeyIs, org, name, cloudletOrg, cloudlet, "") {
  return arg.Organization == org && arg.Name == name && arg.CloudletKey.Organization == cloudletOrg &&
         arg.CloudletKey.Name == cloudlet;
}
// Compares all three fields exactly, so an empty string demands an empty field and is no wildcard.
// The instance queries below rely on that.
MATCHER_P3(AppKeyIs, org, name, version, "") {
  return arg.Organization == org && arg.Name == name && arg.Version == version;
}

// The keys and regions of every query: target by target, then the app in each region of the
// targets, in the order the regions first appear.
TEST(DeletionPlanner, QueriesInOrderWithTheDocumentsKeys) {
  auto client = std::make_shared<StrictMock<MockDeletionClient>>();
  {
    InSequence order;
    // The instance key carries the full identity, while the app key of this query holds the name
    // alone, without organization or version.
    EXPECT_CALL(*client, ShowAppInstances(_, InstanceKeyIs("acme", kInstanceName, "edge", "munich"),
                                          AppKeyIs("", "web", ""), "EU"))
        .WillOnce(Return(InstanceAnswer{}));
    EXPECT_CALL(*client, ShowAppInstances(_, InstanceKeyIs("acme", kInstanceName, "edge-us", "boston"),
                                          AppKeyIs("", "web", ""), "US"))
        .WillOnce(Return(InstanceAnswer{}));
    EXPECT_CALL(*client, ShowApp(_, AppKeyIs("acme", "web", "1.0"), "EU"))
        .WillOnce(Return(app("web", "1.0")));
    // Absence in one region does not fail the planning: the result must still hold a plan, which
    // the checks below read.
    EXPECT_CALL(*client, ShowApp(_, AppKeyIs("acme", "web", "1.0"), "US"))
        .WillOnce(Return(Fail(apiError(404))));
  }
  PlanOptions options;
  // Set to see that the option is carried into the plan; the lookups expected above are made all
  // the same.
  options.DryRun = true;
  // Taken before planning as a lower bound, so the check on CreatedAt needs no fixed clock.
  const auto before = std::chrono::system_clock::now();
  auto result = NewPlanner(client).PlanWithOptions(
      Context::Background(), document({target("EU", "edge", "munich"), target("US", "edge-us", "boston")}),
      options);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->Plan->DryRun);
  EXPECT_GE(result->Plan->CreatedAt, before);
}

// The answer's own keys name what is deleted, not the document's.
TEST(DeletionPlanner, EntriesComeFromThePlatformsRecords) {
  auto client = std::make_shared<StrictMock<MockDeletionClient>>();
  // Name, organization, cloudlet organization and cloudlet name all differ from the document, so
  // an entry built from any of the document's values would show. Only the region, EU, still comes
  // from the target.
  sdk::AppInstance other = instance("legacy-name", "edge-x", "munich-2");
  other.Key.Organization = "acme-ops";
  EXPECT_CALL(*client, ShowAppInstances(_, _, _, _)).WillOnce(Return(InstanceAnswer{{other}}));
  // Name and version match the document here; the organization set below is what tells the record
  // from the document.
  sdk::App platformApp = app("web", "1.0");
  platformApp.Key.Organization = "acme-ops";
  EXPECT_CALL(*client, ShowApp(_, _, _)).WillOnce(Return(platformApp));
  auto result = NewPlanner(client).PlanWithOptions(Context::Background(),
                                                   document({target("EU", "edge", "munich")}), {});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(describe(result->Plan->InstancesToDelete),
            std::vector<std::string>{"legacy-name|acme-ops|EU|edge-x|munich-2"});
  ASSERT_EQ(result->Plan->AppsToDelete.size(), 1u);
  EXPECT_EQ(result->Plan->AppsToDelete[0].Organization, "acme-ops");
}

// Validation keeps such a document away; handed over anyway, nothing is looked up or planned,
// and the warning says why.
TEST(DeletionPlanner, DocumentWithoutTargets) {
  // No expectation is set, so with the strict mock any lookup at all fails the test.
  auto client = std::make_shared<StrictMock<MockDeletionClient>>();
  auto result = NewPlanner(client).PlanWithOptions(Context::Background(), document({}), {});
  ASSERT_TRUE(result.has_value());
  // There is still a plan, an empty one, and not a null pointer as after a failed query.
  EXPECT_TRUE(result->Plan->IsEmpty());
  EXPECT_EQ(result->Plan->TotalActions, 0);
  EXPECT_EQ(result->Plan->Summary, "No resources found to delete");
  ASSERT_EQ(result->Warnings.size(), 1u);
  EXPECT_NE(result->Warnings[0].find("no infraTemplate targets"), std::string::npos) << result->Warnings[0];
}

// Absence is decided by the status code or the sentinel, also through wrapping, and never by the
// text. A message that merely contains 404, such as a URL with port 40404, must count as a real
// failure, or the planner would take an unread cloudlet for an empty one.
TEST(DeletionPlanner, NotFoundTest) {
  EXPECT_TRUE(IsNotFoundError(apiError(404)));
  EXPECT_TRUE(IsNotFoundError(Wrap(apiError(404), "outer")));
  EXPECT_TRUE(IsNotFoundError(clientNotFound()));
  EXPECT_FALSE(IsNotFoundError(apiError(400)));
  EXPECT_FALSE(IsNotFoundError(Error("404 not found")));  // words alone, no decision behind them
}

}  // namespace
}  // namespace ulvane::deletion

namespace ulvane::deletion {
namespace {

// Deleting another version of the app (delete --app-version): the app stays while instances of
// that version run on cloudlets the file does not name, and the warning says where.
TEST(DeletionPlanner, AnAppStillInUseElsewhereIsKept) {
  struct Case {
    const char* name;
    std::vector<sdk::AppInstance> all;  // the search's answer
    bool appKept;
  };
  // Fills in the AppKey that instance() leaves unset. The defaults describe the app being deleted,
  // so a case names a version or an app only where it should not count.
  auto of = [](sdk::AppInstance i, std::string version = "1.0", std::string app = "web") {
    i.AppKey = sdk::AppKey{"acme", std::move(app), std::move(version)};
    return i;
  };
  // An instance keeps the app only if it has the same app and version and sits on a cloudlet the
  // file does not name. In the second case munich is named and oslo is not, so one instance
  // remains and the app stays.
  const std::vector<Case> cases = {
      {"only on the file's cloudlets", {of(instance(kInstanceName, "edge", "munich"))}, false},
      {"also elsewhere",
       {of(instance(kInstanceName, "edge", "munich")), of(instance(kInstanceName, "edge", "oslo"))},
       true},
      {"none at all", {}, false},
      // A search may answer with more than it was asked for: only this version keeps the app.
      {"another version elsewhere",
       {of(instance(kInstanceName, "edge", "munich")),
        of(instance("web-2.0-instance", "edge", "oslo"), "2.0")},
       false},
      {"another app elsewhere",
       {of(instance(kInstanceName, "edge", "munich")),
        of(instance(kInstanceName, "edge", "oslo"), "1.0", "shop")},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<StrictMock<MockDeletionClient>>();
    // Two actions mean exactly two calls: first the query for the munich target, then the search
    // for instances elsewhere. The first answer has no AppKey and its instance is planned all the
    // same; only the search's answers are sorted by app and version.
    EXPECT_CALL(*client, ShowAppInstances(_, _, _, "EU"))
        .WillOnce(Return(std::vector<sdk::AppInstance>{instance(kInstanceName, "edge", "munich")}))
        .WillOnce(Invoke(
            [&](const Context&, const sdk::AppInstanceKey&, const sdk::AppKey& appKey, const std::string&) {
              // The search itself asks for this version's instances.
              EXPECT_EQ(appKey.Version, "1.0");
              return Result<std::vector<sdk::AppInstance>>(c.all);
            }));
    EXPECT_CALL(*client, ShowApp(_, _, "EU")).WillOnce(Return(app("web", "1.0")));
    PlanOptions options;
    // Without this option the search is not made, and the second answer above would be left unused
    // and fail the test.
    options.KeepAppInUseElsewhere = true;
    auto r = NewPlanner(client).PlanWithOptions(Context::Background(),
                                                document({target("EU", "edge", "munich")}), options);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->Plan);
    // Keeping the app does not spare the file's own instance, which is planned for deletion in
    // each case.
    EXPECT_EQ(r->Plan->InstancesToDelete.size(), 1u);
    EXPECT_EQ(r->Plan->AppsToDelete.size(), c.appKept ? 0u : 1u);
    if (c.appKept) {
      // The count covers only what stays behind: munich is in the answer too but is deleted by
      // this plan, so the text says one. The region is not mentioned, as the targets have only
      // one.
      EXPECT_EQ(r->Warnings,
                (std::vector<std::string>{
                    "app web version 1.0 is kept: 1 of its instance(s) remain on cloudlets this file "
                    "does not name: web-1.0-instance on edge:oslo"}));
    } else {
      EXPECT_TRUE(r->Warnings.empty());
    }
  }
}

// Targets in two regions: each instance in its own region, and the app deleted in each region
// where it is found (the platform keys apps by region); the plan's lines say which region. The
// search for instances elsewhere is made per region, and keeps only that region's app.
TEST(DeletionPlanner, TargetsInSeveralRegionsDeleteTheAppInEach) {
  // The answers for EU are the same in all cases; what varies is the US side, so a decision made
  // there must not change the one for EU.
  struct Case {
    const char* name;
    Result<sdk::App> us;                // the answer for the app in US
    std::vector<sdk::AppInstance> all;  // the search in US, with KeepAppInUseElsewhere
    bool keep;
    // The regions in which the app is deleted, in the order the targets first name them.
    std::vector<std::string> wantApps;
    std::string wantSummary;
    std::vector<std::string> wantWarnings;
  };
  auto of = [](sdk::AppInstance i) {
    i.AppKey = sdk::AppKey{"acme", "web", "1.0"};
    return i;
  };
  // Three instances take 15s, and each app deletion adds 3s: 21s for both regions, 18s for one.
  // The summary names the region only when the app is deleted in more than one, whereas the
  // warning names it even if a single app is kept, because the targets span two.
  const std::vector<Case> cases = {
      {"found in both",
       app("web", "1.0"),
       {},
       false,
       {"EU", "US"},
       "Deletion plan for 'web':\n- DELETE 3 instance(s)\n  Across 3 cloudlet(s)\n"
       "- DELETE application 'web' version 1.0 in EU\n- DELETE application 'web' version 1.0 in US\n"
       "Estimated duration: 21s",
       {}},
      {"missing in one",
       Fail(apiError(404)),
       {},
       false,
       {"EU"},
       "Deletion plan for 'web':\n- DELETE 3 instance(s)\n  Across 3 cloudlet(s)\n"
       "- DELETE application 'web' version 1.0\nEstimated duration: 18s",
       {}},
      {"in use elsewhere in one region",
       app("web", "1.0"),
       {of(instance(kInstanceName, "edge", "boston")), of(instance(kInstanceName, "edge", "munich"))},
       true,
       {"EU"},
       "Deletion plan for 'web':\n- DELETE 3 instance(s)\n  Across 3 cloudlet(s)\n"
       "- DELETE application 'web' version 1.0\nEstimated duration: 18s",
       // munich is a target in EU, not in US: there it is elsewhere.
       {"app web version 1.0 in region US is kept: 1 of its instance(s) remain on cloudlets this file does "
        "not name: web-1.0-instance on edge:munich"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<StrictMock<MockDeletionClient>>();
    {
      // Fixes the full order: the three targets as the document lists them, EU, US, EU, then the
      // app once per region, and last the searches. Paris adds no second app lookup, since EU has
      // already been seen.
      InSequence order;
      EXPECT_CALL(*client, ShowAppInstances(_, _, _, "EU"))
          .WillOnce(Return(InstanceAnswer{{instance(kInstanceName, "edge", "munich")}}));
      EXPECT_CALL(*client, ShowAppInstances(_, _, _, "US"))
          .WillOnce(Return(InstanceAnswer{{instance(kInstanceName, "edge", "boston")}}));
      EXPECT_CALL(*client, ShowAppInstances(_, _, _, "EU"))
          .WillOnce(Return(InstanceAnswer{{instance(kInstanceName, "edge", "paris")}}));
      EXPECT_CALL(*client, ShowApp(_, _, "EU")).WillOnce(Return(app("web", "1.0")));
      EXPECT_CALL(*client, ShowApp(_, _, "US")).WillOnce(Return(c.us));
      // The searches are expected only with the option set; otherwise the strict mock would reject
      // them.
      if (c.keep) {
        // Munich is a target in EU, so nothing remains elsewhere and the app is deleted there.
        EXPECT_CALL(*client, ShowAppInstances(_, _, _, "EU"))
            .WillOnce(Return(std::vector<sdk::AppInstance>{of(instance(kInstanceName, "edge", "munich"))}));
        // Boston is a US target and does not count. Munich does, since cloudlets are compared
        // together with their region, and that alone keeps the app in US.
        EXPECT_CALL(*client, ShowAppInstances(_, _, _, "US")).WillOnce(Return(c.all));
      }
    }
    PlanOptions options;
    options.KeepAppInUseElsewhere = c.keep;
    auto r = NewPlanner(client).PlanWithOptions(
        Context::Background(),
        document(
            {target("EU", "edge", "munich"), target("US", "edge", "boston"), target("EU", "edge", "paris")}),
        options);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->Plan) << (r->Error ? r->Error->Message() : "");
    std::vector<std::string> apps;
    for (const AppDeletion& a : r->Plan->AppsToDelete) apps.push_back(a.Region);
    EXPECT_EQ(apps, c.wantApps);
    // The order is that of the document and not grouped by region: boston stays between the two EU
    // instances. All three are planned even where the app is missing or kept.
    EXPECT_EQ(describe(r->Plan->InstancesToDelete),
              (std::vector<std::string>{"web-1.0-instance|acme|EU|edge|munich",
                                        "web-1.0-instance|acme|US|edge|boston",
                                        "web-1.0-instance|acme|EU|edge|paris"}));
    EXPECT_EQ(r->Plan->Summary, c.wantSummary);
    EXPECT_EQ(r->Warnings, c.wantWarnings);
  }
}

}  // namespace
}  // namespace ulvane::deletion
