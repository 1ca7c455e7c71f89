// What apply's plan says about the run it would start, as processes against the fake platform:
// the recreate strategy's deletions in the warnings block and its steps in the JSON plan, an
// update that needs an outage refused before the prompt, and a file whose targets span
// regions refused before any query (a dry run plans it, with the reason among the warnings).
#include <gtest/gtest.h>

#include <set>

#include "cli/declarative_fixture.hpp"
#include "cli/render/plan_json.hpp"
#include "sdk/codec/json.hpp"

namespace ulvane::cli {
namespace {

using Args = std::vector<std::string>;

class PlanPreviewTest : public DeclarativeCommandTest {
 protected:
  Args applyArgs(Args extra = {}) {
    Args args{"apply", "-f", deployment_};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The app as a finished deployment of the document left it; `manifest` as the platform holds it.
  void deployedApp(const std::string& manifest) {
    sdk::App app;
    app.Key = sdk::AppKey{"acme", "web", "1.0"};
    app.Deployment = "kubernetes";
    app.DeploymentManifest = manifest;
    app.RequiredOutboundConnections = std::vector<sdk::SecurityRule>{{443, 443, "tcp", "0.0.0.0/0"}};
    platform_.AddApp("EU", app);
  }
  void deployedInstance(const std::string& org, const std::string& cloudlet, const std::string& flavor) {
    platform_.AddInstance("EU", sdk::AppInstanceKey{"acme", kInstanceName, sdk::CloudletKey{org, cloudlet}},
                          sdk::AppKey{"acme", "web", "1.0"}, flavor);
  }

  static RunDocument document(const ulvane::testing::ProcessResult& r) {
    auto doc = sdk::DecodeJSON<RunDocument>(r.out, sdk::ApiVersion::V2);
    EXPECT_TRUE(doc) << r.out;
    return doc ? *doc : RunDocument{};
  }

  // "PHASE TYPE resource where (planned)" per step; a pause as "PHASE PAUSE SECONDS".
  static std::vector<std::string> steps(const RunDocument& doc) {
    std::vector<std::string> out;
    if (!doc.plan || !doc.plan->execution) return {"no execution"};
    for (const ExecutionStepDoc& s : *doc.plan->execution) {
      if (s.type == "PAUSE") {
        out.push_back(fmt::format("{} PAUSE {}", s.phase, s.pauseSeconds.value_or(-1)));
        continue;
      }
      const std::string where =
          s.cloudlet ? s.cloudlet->organization + "/" + s.cloudlet->name : s.target.value_or("?");
      out.push_back(fmt::format("{} {} {} {} {} ({})", s.phase, s.type, s.resource.value_or("?"), where,
                                s.region.value_or("?"), s.planned.value_or("?")));
    }
    return out;
  }
};

const std::string kTwoRecreated =
    "Recreate strategy: 2 instance(s) will be deleted and re-created (1 of them without changes); each "
    "cloudlet is without the app in between";
const std::string kTwoUnchangedRecreated =
    "Recreate strategy: 2 instance(s) will be deleted and re-created (2 of them without changes); each "
    "cloudlet is without the app in between";
const std::string kAppRecreated = "Recreate strategy: application 'web' will be deleted and re-created";

// The plan never understates what the run deletes: the warnings name every deletion, the steps
// list them in the order the strategy takes them, with the pause only where version 2 waits.
TEST_F(PlanPreviewTest, WarningsAndStepsPerKindOfPlan) {
  struct Case {
    const char* name;
    // What the platform holds: nothing when `appManifest` is null; else the app with this
    // manifest and both instances, munich with `munichFlavor`.
    const char* appManifest;
    const char* munichFlavor;
    std::vector<std::string> warnings;
    std::vector<std::string> v2Steps;  // v1: the same without the pause
    std::string v1Warning;             // v1 only, after the others: what its rollback cannot restore
  };
  const std::string createBoth[] = {"4 CREATE instance edge/munich EU", "4 CREATE instance edge2/berlin EU"};
  const Case cases[] = {
      {"fresh",
       nullptr,
       "",
       {},
       {"3 CREATE app web EU (CREATE)", createBoth[0] + " (CREATE)", createBoth[1] + " (CREATE)"},
       ""},
      {"instance change only",
       kManifest,
       "m4.large",
       {kTwoRecreated},
       {"1 DELETE instance edge/munich EU (UPDATE)", "1 DELETE instance edge2/berlin EU (NONE)", "1 PAUSE 5",
        createBoth[0] + " (UPDATE)", createBoth[1] + " (NONE)"},
       "Rollback cannot put back the 2 instance(s) this run deletes (API v1 keeps no backups): should the "
       "run fail, they stay deleted"},
      {"manifest change",
       "kind: Deployment\n",
       "m4.small",
       {"Manifest file has changed - instances may need to be recreated", kTwoUnchangedRecreated,
        kAppRecreated},
       {"1 DELETE instance edge/munich EU (NONE)", "1 DELETE instance edge2/berlin EU (NONE)", "1 PAUSE 5",
        "2 DELETE app web EU (UPDATE)", "3 CREATE app web EU (UPDATE)", createBoth[0] + " (NONE)",
        createBoth[1] + " (NONE)"},
       "Rollback cannot put back the 2 instance(s) and the application this run deletes (API v1 keeps no "
       "backups): should the run fail, they stay deleted"},
      {"nothing to do", kManifest, "m4.small", {}, {}, ""},
  };
  for (const Case& c : cases) {
    for (const std::string version : {"v2", "v1"}) {
      SCOPED_TRACE(std::string(c.name) + " " + version);
      platform_.Clear();
      if (c.appManifest != nullptr) {
        deployedApp(c.appManifest);
        deployedInstance("edge", "munich", c.munichFlavor);
        deployedInstance("edge2", "berlin", "m4.small");
      }
      auto json = Run(applyArgs({"--dry-run", "--api-version", version, "--output", "json"}));
      ASSERT_EQ(json.exitCode, 0) << json.err;
      const RunDocument doc = document(json);
      std::vector<std::string> warnings = c.warnings;
      if (version == "v1" && !c.v1Warning.empty()) warnings.push_back(c.v1Warning);
      EXPECT_EQ(doc.warnings, warnings);
      std::vector<std::string> want = c.v2Steps;
      if (version == "v1") std::erase(want, "1 PAUSE 5");
      EXPECT_EQ(steps(doc), want);

      // The console shows the same warnings in the block under the plan.
      auto text = Run(applyArgs({"--dry-run", "--api-version", version}));
      std::string block;
      if (!warnings.empty()) {
        block = "\n⚠️  Warnings:\n";
        for (const std::string& w : warnings) block += "   • " + w + "\n";
      }
      EXPECT_TRUE(text.out.ends_with(std::string(50, '=') + "\n" + block +
                                     "\n🔍 Dry-run complete. No changes were made.\n"))
          << text.out;
    }
  }
  EXPECT_EQ(platform_.Changes(), 0u);
}

// A change the strategy cannot make without an outage (the app changed, its version did not): the
// dry run says so; a real run shows the plan and fails with the strategy's own text before the
// question, asking and changing nothing.
TEST_F(PlanPreviewTest, AnUpdateThatNeedsAnOutageIsRefusedBeforeThePrompt) {
  for (const std::string strategy : {"rolling", "blue-green"}) {
    SCOPED_TRACE(strategy);
    WriteFile("deploy.yaml", Document() + "  deploymentStrategy: " + strategy + "\n");
    platform_.Clear();
    deployedApp("another manifest");
    const std::string error = "but keeps its version: the platform holds one app per version, so the " +
                              strategy +
                              " strategy cannot change it without an outage; raise appVersion in the file to "
                              "update without an outage, or choose deploymentStrategy: recreate";

    auto dry = Run(applyArgs({"--dry-run", "--output", "json"}));
    EXPECT_EQ(dry.exitCode, 0) << dry.err;
    const RunDocument doc = document(dry);
    ASSERT_FALSE(doc.warnings.empty()) << dry.out;
    EXPECT_NE(
        doc.warnings.back().find(error + ": this plan cannot be carried out; apply stops before it asks"),
        std::string::npos)
        << doc.warnings.back();
    ASSERT_TRUE(doc.plan);
    EXPECT_FALSE(doc.plan->execution);

    for (const Args& extra : {Args{}, Args{"--auto-approve"}}) {
      auto r = Run(applyArgs(extra), "yes\n");
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.out.find("Do you want to proceed?"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("This will perform"), std::string::npos) << r.out;
      EXPECT_NE(r.err.find(error), std::string::npos) << r.err;
      // The strategy's name, then the refusal.
      EXPECT_NE(r.err.find("Strategy: " + strategy +
                           " (deploymentStrategy)\nError: deployment "
                           "failed: application web version 1.0 has changed"),
                std::string::npos)
          << r.err;
    }
    EXPECT_EQ(platform_.Changes(), 0u);
  }
}

// Targets in two regions: the plan groups its lines per region and draws one wave per region;
// the run creates the app in each region before that region's instances.
TEST_F(PlanPreviewTest, TargetsInSeveralRegionsArePlannedAndAppliedPerRegion) {
  WriteFile("deploy.yaml",
            Document("    - {region: US, cloudletOrg: edge3, cloudletName: dallas, flavorName: m4.small}\n"));
  auto dry = Run(applyArgs({"--dry-run"}));
  EXPECT_EQ(dry.exitCode, 0) << dry.err;
  const std::size_t eu = dry.out.find("Region EU:\n- CREATE application 'web'\n");
  const std::size_t us = dry.out.find("Region US:\n- CREATE application 'web'\n");
  ASSERT_NE(eu, std::string::npos) << dry.out;
  ASSERT_NE(us, std::string::npos) << dry.out;
  EXPECT_LT(eu, us);
  EXPECT_NE(dry.out.find("Wave 1 of 2: 2 cloudlet(s) in EU"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("Wave 2 of 2: 1 cloudlet(s) in US (dallas)"), std::string::npos) << dry.out;
  EXPECT_EQ(platform_.Changes(), 0u);

  auto r = Run(applyArgs({"--auto-approve"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::set<std::string> apps;
  for (const auto& app : platform_.Apps()) apps.insert(app.region);
  EXPECT_EQ(apps, (std::set<std::string>{"EU", "US"}));
  std::set<std::string> placed;
  for (const auto& inst : platform_.Instances())
    placed.insert(inst.region + "/" + inst.instance.Key.CloudletKey.Name);
  EXPECT_EQ(placed, (std::set<std::string>{"EU/munich", "EU/berlin", "US/dallas"}));
}

// A rollout in waves: the plan lists the waves before the prompt; a manual pause ends the run
// with status 3 and its line (and "paused" in the JSON document); the next apply says which
// waves are done and finishes.
TEST_F(PlanPreviewTest, AManualPauseEndsTheRunAndTheNextApplyFinishes) {
  WriteFile("deploy.yaml",
            Document() + "  rollout:\n    waves:\n      - {cloudlets: [munich], pause: manual}\n");
  auto dry = Run(applyArgs({"--dry-run"}));
  ASSERT_EQ(dry.exitCode, 0) << dry.err;
  EXPECT_NE(
      dry.out.find("\n\nWaves:\n   Wave 1 of 2: 1 cloudlet(s) in EU (munich); then a pause until apply is "
                   "run again\n   Wave 2 of 2: 1 cloudlet(s) in EU (berlin)\n"),
      std::string::npos)
      << dry.out;

  // The JSON plan: every wave, and the wave of each step.
  const RunDocument planned = document(Run(applyArgs({"--dry-run", "--output", "json"})));
  ASSERT_TRUE(planned.plan && planned.plan->waves && planned.plan->execution);
  const std::vector<WaveDoc>& waves = *planned.plan->waves;
  ASSERT_EQ(waves.size(), 2u);
  EXPECT_EQ(waves[0].pause, "manual");
  ASSERT_EQ(waves[0].cloudlets.size(), 1u);
  EXPECT_EQ(waves[0].cloudlets[0].name, "munich");
  EXPECT_FALSE(waves[1].pause);
  EXPECT_FALSE(waves[0].done);
  std::set<std::int64_t> stepWaves;
  for (const ExecutionStepDoc& step : *planned.plan->execution) {
    stepWaves.insert(step.wave);
    if (step.cloudlet) {
      EXPECT_EQ(step.cloudlet->name, "munich") << "the run ends at the pause after wave 1";
    }
  }
  EXPECT_EQ(stepWaves, std::set<std::int64_t>{1});

  auto paused = Run(applyArgs({"--auto-approve"}));
  EXPECT_EQ(paused.exitCode, 3) << paused.err;
  EXPECT_TRUE(paused.out.ends_with(
      "\nPaused after wave 1 of 2: 1 of 2 cloudlets on 1.0; run apply again to continue\n"))
      << paused.out;
  EXPECT_EQ(platform_.Instances().size(), 1u);

  auto resumed = Run(applyArgs({"--auto-approve", "--output", "json"}));
  EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
  const RunDocument doc = document(resumed);
  EXPECT_EQ(doc.outcome, "succeeded");
  EXPECT_EQ(platform_.Instances().size(), 2u);

  auto again = Run(applyArgs({"--dry-run"}));
  EXPECT_NE(again.out.find("No changes required"), std::string::npos) << again.out;
}

// Recreate cannot re-create a changed app one wave at a time: refused before the prompt.
TEST_F(PlanPreviewTest, RecreateOfAChangedAppInWavesIsRefused) {
  deployedApp("another manifest");
  deployedInstance("edge", "munich", "m4.small");
  deployedInstance("edge2", "berlin", "m4.small");
  WriteFile("deploy.yaml", Document() + "  rollout:\n    waves:\n      - cloudlets: [munich]\n");
  auto r = Run(applyArgs({"--auto-approve"}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("cannot be carried out in waves"), std::string::npos) << r.err;
  EXPECT_EQ(platform_.Changes(), 0u);
}

}  // namespace
}  // namespace ulvane::cli
