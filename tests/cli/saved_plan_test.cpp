// Saved plans through the real binary against the fake platform: a plan saved by a dry run is
// carried out as it was shown, or refused before any change, naming every difference, when the
// files, the options, the platform's records or the plan's origin no longer match.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/declarative_fixture.hpp"

namespace ulvane::cli {
namespace {

using Args = std::vector<std::string>;
using Apps = std::vector<testing::FakePlatform::StoredApp>;
using Instances = std::vector<testing::FakePlatform::StoredInstance>;

class SavedPlanTest : public DeclarativeCommandTest {
 protected:
  void SetUp() override {
    DeclarativeCommandTest::SetUp();
    plan_ = (home_ / "plan.json").string();
    reset();
  }

  // The app and one instance are there, the other instance is missing: a plan that creates one.
  void reset() {
    platform_.Clear();
    WriteFile("manifest.yaml", kManifest);
    WriteFile("deploy.yaml", Document());
    platform_.AddApp("EU", deployedApp());
    platform_.AddInstance("EU",
                          sdk::AppInstanceKey{"acme", kInstanceName, sdk::CloudletKey{"edge", "munich"}},
                          sdk::AppKey{"acme", "web", "1.0"}, "m4.small");
  }

  static sdk::App deployedApp() {
    sdk::App app;
    app.Key = sdk::AppKey{"acme", "web", "1.0"};
    app.Deployment = "kubernetes";
    app.DeploymentManifest = kManifest;
    app.RequiredOutboundConnections = std::vector<sdk::SecurityRule>{sdk::SecurityRule{}};
    auto& rule = (*app.RequiredOutboundConnections)[0];
    rule.Protocol = "tcp";
    rule.PortRangeMin = 443;
    rule.PortRangeMax = 443;
    rule.RemoteCIDR = "0.0.0.0/0";
    return app;
  }

  ulvane::testing::ProcessResult save(Args extra = {}) {
    Args args{"apply", "-f", deployment_, "--dry-run", "--save-plan", plan_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }
  ulvane::testing::ProcessResult applyPlan(Args extra = {}) {
    Args args{"apply", "--plan", plan_, "-f", deployment_, "--auto-approve"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }
  std::string planText() const {
    std::ifstream in(plan_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void editPlan(const std::string& from, const std::string& to) {
    std::string text = planText();
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    WriteFile(plan_, text);
  }

  std::string plan_;
};

// Saved, then carried out: the same plan and dialogue as a plain apply, exactly the saved steps,
// and a document that holds digests and fingerprints but no manifest, password or token.
TEST_F(SavedPlanTest, SavedPlanIsCarriedOutAsShown) {
  // A fresh deployment: only creations, so no pause after deletions.
  platform_.Clear();
  auto saved = save({"--password", "S3cr3tPw"});
  ASSERT_EQ(saved.exitCode, 0) << saved.err;
  EXPECT_NE(
      saved.err.find("Saved the plan to " + plan_ + "; carry it out with: ulvane apply --plan " + plan_),
      std::string::npos)
      << saved.err;
  const std::string text = planText();
  for (const std::string& secret : {std::string("S3cr3tPw"), std::string("T0kenXYZ"),
                                    std::string("registry.example.com/web:1.0"), std::string("containers")})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  for (const std::string_view member :
       {"\"format_version\":1", "\"kind\":\"ulvane-saved-plan\"", "\"api_version\":\"v2\"",
        "\"read\":\"app\",\"region\":\"EU\"", "\"read\":\"instance\",\"region\":\"EU\"", "\"found\":false",
        "\"execution\":[", "\"planned\":\"CREATE\""})
    EXPECT_NE(text.find(member), std::string::npos) << member << " in " << text;
  EXPECT_EQ(platform_.Changes(), 0u);

  auto carried = applyPlan();
  ASSERT_EQ(carried.exitCode, 0) << carried.err;
  // The saved steps: the app, then both instances, nothing deleted.
  EXPECT_EQ(platform_.Calls("CreateApp"), 1u);
  EXPECT_EQ(platform_.Calls("CreateAppInst"), 2u);
  EXPECT_EQ(platform_.Changes(), 3u);
  // The same dialogue as an apply without a saved plan.
  platform_.Clear();
  auto direct = Run({"apply", "-f", deployment_, "--auto-approve"});
  ASSERT_EQ(direct.exitCode, 0) << direct.err;
  EXPECT_EQ(StableDurations(carried.out), StableDurations(direct.out));
  // Once carried out, the saved plan is history: applying it again is refused.
  auto again = applyPlan();
  EXPECT_EQ(again.exitCode, 1);
  for (const char* d : {"app web 1.0 appeared since the plan",
                        "edge:munich: instance web-1.0-instance appeared since the plan",
                        "edge2:berlin: instance web-1.0-instance appeared since the plan"})
    EXPECT_NE(again.err.find(d), std::string::npos) << again.err;
  EXPECT_EQ(platform_.Changes(), 3u);
}

// Each change since the plan refuses it before any change to the platform, naming the change.
TEST_F(SavedPlanTest, ChangesSinceThePlanRefuseIt) {
  struct Case {
    std::string name;
    std::function<void()> change;
    Args extra;  // of the run that carries the plan out
    std::vector<std::string> differences;
  };
  auto t_home = [this] { return home_.string(); };
  const Case cases[] = {
      {"flavor",
       [this] {
         platform_.Edit([](Apps&, Instances& instances) { instances[0].instance.Flavor.Name = "m4.large"; });
       },
       {},
       {"edge:munich: instance web-1.0-instance changed since the plan: flavor m4.small -> m4.large"}},
      {"instance appeared",
       [this] {
         platform_.AddInstance(
             "EU", sdk::AppInstanceKey{"acme", kInstanceName, sdk::CloudletKey{"edge2", "berlin"}},
             sdk::AppKey{"acme", "web", "1.0"}, "m4.small");
       },
       {},
       {"edge2:berlin: instance web-1.0-instance appeared since the plan"}},
      {"app gone",
       [this] { platform_.Edit([](Apps& apps, Instances&) { apps.clear(); }); },
       {},
       {"app web 1.0 is gone since the plan"}},
      {"manifest",
       [this] { WriteFile("manifest.yaml", std::string(kManifest) + "# edited\n"); },
       {},
       {"the manifest " + (t_home() + "/manifest.yaml") + " changed since the plan (sha256 "}},
      {"deployment file",
       [this] { WriteFile("deploy.yaml", Document() + "# a comment\n"); },
       {},
       {"the deployment file " + (t_home() + "/deploy.yaml") + " changed since the plan (sha256 "}},
      {"options", nullptr, {"--batch", "2"}, {"--batch 2 differs from the plan's 1"}},
      {"API version", nullptr, {"--api-version", "v1"}, {"was made for API version v2, this run uses v1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    ASSERT_EQ(save().exitCode, 0);
    if (c.change) c.change();
    const std::size_t changesBefore = platform_.Changes();
    auto r = applyPlan(c.extra);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    for (const std::string& d : c.differences) EXPECT_NE(r.err.find(d), std::string::npos) << r.err;
    EXPECT_EQ(platform_.Changes(), changesBefore) << "nothing changed";
    EXPECT_EQ(r.out.find("Starting deployment"), std::string::npos) << r.out;
  }
}

// A plan made elsewhere or by another version is refused with its reason, before any read.
TEST_F(SavedPlanTest, PlanOfAnotherOriginIsRefused) {
  struct Case {
    std::string from, to, reason;
  };
  ASSERT_EQ(save().exitCode, 0);
  const std::string original = planText();
  const std::string url = server_.BaseURL();
  const Case cases[] = {
      {"\"base_url\":\"" + url + "\"", "\"base_url\":\"https://other.example.com\"",
       "was made for the platform at https://other.example.com, this run's base URL is " + url},
      {"\"ulvane_version\":\"", "\"ulvane_version\":\"0.0.1-", "was made by ulvane 0.0.1-"},
      {"\"format_version\":1", "\"format_version\":2",
       "its format_version 2 is not 1, the one this ulvane reads"},
      {"\"kind\":\"ulvane-saved-plan\"", "\"kind\":\"something\"", "not a saved plan of ulvane"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    WriteFile(plan_, original);
    editPlan(c.from, c.to);
    server_.ClearRequests();
    auto r = applyPlan();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(platform_.Calls("ShowApp") + platform_.Calls("ShowAppInst"), 0u) << "nothing read";
  }
}

// status --plan tells whether the saved plan would still apply, and changes nothing.
TEST_F(SavedPlanTest, StatusTellsWhetherThePlanStillApplies) {
  ASSERT_EQ(save().exitCode, 0);
  auto applies = Run({"status", "-f", deployment_, "--plan", plan_});
  EXPECT_EQ(applies.exitCode, 0) << applies.err;
  EXPECT_NE(applies.out.find("The saved plan " + plan_ + " would still apply.\n"), std::string::npos)
      << applies.out;
  platform_.Edit([](Apps&, Instances& instances) { instances[0].instance.Flavor.Name = "m4.large"; });
  auto refused = Run({"status", "-f", deployment_, "--plan", plan_});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(
      refused.err.find("Error: the saved plan " + plan_ +
                       " no longer applies (1 difference):\n  edge:munich: "
                       "instance web-1.0-instance changed since the plan: flavor m4.small -> m4.large\n"),
      std::string::npos)
      << refused.err;
  EXPECT_EQ(platform_.Changes(), 0u);
}

}  // namespace
}  // namespace ulvane::cli
