// The planner against a mocked platform: what it asks, what it decides, and how it fails.
#include "apply/planner.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apply/mock_client.hpp"
#include "config/temp_dir.hpp"
#include "sdk/errors.hpp"
#include "support/activity_recorder.hpp"

namespace ulvane::apply {
namespace {

using std::chrono::seconds;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::InSequence;
using ::testing::IsEmpty;
using ::testing::Return;
using ::testing::StrictMock;

// Digests of well-known inputs.
constexpr const char* kSha256Empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// This is also the digest of the fixture's manifest, `kManifest`, so it is the hash expected
// wherever a test plans with `manifestPath_`.
constexpr const char* kSha256Abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kSha256MillionA = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// The whole summary of a plan without actions. Neither the heading with the name nor the estimate
// is printed then.
constexpr const char* kNoChanges = "No changes required - configuration matches current state";

// The default flavor is the one the document wants. Tests that need a difference give the
// platform's instance another flavor and leave the target alone.
config::InfraTemplate target(std::string region, std::string org, std::string cloudlet,
                             std::string flavor = "small") {
  return config::InfraTemplate{.Region = std::move(region),
                               .CloudletOrg = std::move(org),
                               .CloudletName = std::move(cloudlet),
                               .FlavorName = std::move(flavor)};
}

// Both ends of the range get the same port, which is why the change texts below show ranges such
// as 80-80 and 443-443.
sdk::SecurityRule rule(std::string protocol, std::int64_t port) {
  return sdk::SecurityRule{
      .PortRangeMax = port, .PortRangeMin = port, .Protocol = std::move(protocol), .RemoteCIDR = "0.0.0.0/0"};
}

// Name and version are fixed, so the instance name is "web-1.0-instance" throughout. The Docker
// tests start from this document too: they pass an empty manifest path, reset `K8sApp` and set
// `DockerApp`.
config::UlvaneConfig k8sDocument(std::string manifestPath, std::vector<config::InfraTemplate> targets) {
  config::UlvaneConfig doc;
  doc.Kind = "ulvane-deployment";
  doc.Metadata = {.Name = "web", .AppVersion = "1.0", .Organization = "acme"};
  doc.Spec.K8sApp = config::K8sApp{.ManifestFile = std::move(manifestPath)};
  doc.Spec.InfraTemplate = std::move(targets);
  return doc;
}

// Writes the rules into the document in the document's own type, so one list of `rule()` values
// can describe both the wanted and the existing state. Without this call the document has no
// network section, which the planner compares as having no rules.
void setRules(config::UlvaneConfig& doc, const std::vector<sdk::SecurityRule>& rules) {
  config::NetworkConfig net;
  for (const sdk::SecurityRule& r : rules)
    net.OutboundConnections.push_back(config::OutboundConnection{.Protocol = r.Protocol,
                                                                 .PortRangeMin = r.PortRangeMin,
                                                                 .PortRangeMax = r.PortRangeMax,
                                                                 .RemoteCIDR = r.RemoteCIDR});
  doc.Spec.Network = net;
}

// The platform's view of the document's app, as if created from it.
sdk::App platformApp(std::string manifest, std::string deployment = "kubernetes",
                     std::optional<std::vector<sdk::SecurityRule>> rules = std::nullopt) {
  // Without further arguments this matches `k8sDocument` when the manifest text is the fixture's:
  // same kind, no rules. The image path stays empty, so Docker tests that expect no change must
  // set it.
  sdk::App app;
  app.Key = {.Organization = "acme", .Name = "web", .Version = "1.0"};
  app.Deployment = std::move(deployment);
  app.DeploymentManifest = std::move(manifest);
  app.RequiredOutboundConnections = std::move(rules);
  return app;
}

// An empty flavor means the target's own, which gives an instance that needs no action. Any other
// flavor makes the planner see an update.
sdk::AppInstance platformInstance(const config::InfraTemplate& t, std::string flavor = "") {
  sdk::AppInstance inst;
  inst.Key = {.Organization = "acme",
              .Name = "web-1.0-instance",
              .CloudletKey = {.Organization = t.CloudletOrg, .Name = t.CloudletName}};
  inst.AppKey = {.Organization = "acme", .Name = "web", .Version = "1.0"};
  inst.Flavor.Name = flavor.empty() ? t.FlavorName : flavor;
  inst.State = "Ready";
  inst.PowerState = "PowerOn";
  return inst;
}

// Wraps the clients' sentinel instead of only repeating its text. The planner recognises absence
// by the sentinel, and a plain error with similar words counts as a failure.
Error notFound() {
  return Wrapf(sdk::ErrResourceNotFound, "app acme/web: {}");
}

// Holds a manifest on disk, a strict mock of the platform and a stream for the changes line.
// `plan` builds a new planner each time but passes the same mock and stream, so a test that plans
// more than once must verify its expectations in between and clear the stream if it compares it.
class PlannerTest : public ::testing::Test {
 protected:
  // The manifest is a real file, because the planner opens and hashes it even when the state check
  // is skipped.
  PlannerTest() { manifestPath_ = dir_.Write("app/manifest.yaml", kManifest); }

  // Runs one planning with a default-constructed context.
  Outcome<PlanResult> plan(const config::UlvaneConfig& doc, PlanOptions options = DefaultPlanOptions()) {
    return NewPlanner(client_, &changes_).PlanWithOptions(Context::Background(), doc, options);
  }

  static constexpr const char* kManifest = "abc";

  config::testutil::TempDir dir_;
  std::string manifestPath_;
  // Strict, so a query that a test did not announce fails it. Several tests rely on that to show
  // that the planner stopped asking, and they have no other check for it.
  std::shared_ptr<StrictMock<testing::MockApplyClient>> client_ =
      std::make_shared<StrictMock<testing::MockApplyClient>>();
  std::ostringstream changes_;
};

// These values matter to callers that change a single field, as most tests below do: they start
// from the defaults so that the timeout stays at 30 seconds.
TEST_F(PlannerTest, DefaultOptions) {
  const PlanOptions o = DefaultPlanOptions();
  EXPECT_FALSE(o.DryRun);
  EXPECT_FALSE(o.SkipStateCheck);
  EXPECT_EQ(o.Timeout, seconds(30));
}

// Three targets in two regions, so the plan needs the app twice. The first target's region goes to
// `AppAction` and the other one to `OtherRegionApps`.
TEST_F(PlannerTest, SkipStateCheckCreatesEverythingWithoutAskingThePlatform) {
  const auto doc = k8sDocument(
      manifestPath_, {target("EU", "o1", "c1"), target("EU", "o2", "c2"), target("US", "o3", "c3")});
  PlanOptions options = DefaultPlanOptions();
  options.SkipStateCheck = true;
  // Taken before planning, as the lower bound for the plan's creation time.
  const auto before = std::chrono::system_clock::now();
  const Outcome<PlanResult> out = plan(doc, options);  // StrictMock: any client call fails the test

  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_FALSE(out.Value.Error);
  EXPECT_THAT(out.Value.Warnings, IsEmpty());
  ASSERT_TRUE(out.Value.Plan);
  const DeploymentPlan& p = *out.Value.Plan;
  EXPECT_EQ(p.ConfigName, "web");
  EXPECT_GE(p.CreatedAt, before);
  EXPECT_FALSE(p.DryRun);
  EXPECT_EQ(p.AppAction.Type, ActionType::Create);
  EXPECT_EQ(p.AppAction.Reason, "Creating app (state check skipped)");
  EXPECT_THAT(p.AppAction.Changes, ElementsAre("Create new application"));
  // With the check skipped nothing was read, so there is no current state to show. Code that
  // prints a plan has to cope with an empty `Current`.
  EXPECT_FALSE(p.AppAction.Current);
  ASSERT_TRUE(p.AppAction.Desired);
  EXPECT_EQ(p.AppAction.Desired->ManifestHash, kSha256Abc);
  // The hash stands both in the desired state and on the action itself, and the two have to agree.
  EXPECT_EQ(p.AppAction.ManifestHash, kSha256Abc);
  EXPECT_EQ(p.AppAction.Desired->AppType, AppType::K8s);
  ASSERT_EQ(p.InstanceActions.size(), 3u);
  for (const InstanceAction& a : p.InstanceActions) {
    EXPECT_EQ(a.Type, ActionType::Create);
    EXPECT_EQ(a.Reason, "Creating instance (state check skipped)");
    EXPECT_THAT(a.Changes, ElementsAre("Create new instance"));
    EXPECT_EQ(a.InstanceName, "web-1.0-instance");
    EXPECT_FALSE(a.Current);
    EXPECT_TRUE(a.Desired);
  }
  // The instance actions keep the order of the document's targets, also across regions.
  EXPECT_EQ(p.InstanceActions[2].Target.Region, "US");
  EXPECT_EQ(p.InstanceActions[2].Target.CloudletName, "c3");
  // The platform keys apps by region: the US target needs the app there too.
  EXPECT_EQ(p.AppAction.Desired->Region, "EU");
  ASSERT_EQ(p.OtherRegionApps.size(), 1u);
  EXPECT_EQ(p.OtherRegionApps[0].Type, ActionType::Create);
  ASSERT_TRUE(p.OtherRegionApps[0].Desired);
  EXPECT_EQ(p.OtherRegionApps[0].Desired->Region, "US");
  // Two app creations, one for each region, and three instance creations.
  EXPECT_EQ(p.TotalActions, 5);
  // The same 180 seconds as for one app and one instance in one region (see the wrapped sentinel
  // test), so neither the second app nor the further instances add to the estimate.
  EXPECT_EQ(p.EstimatedDuration, seconds(180));
  // The "Region" headings appear because the plan spans two regions. The single-region summary in
  // the Estimates test has none. Instances are counted within their own region: two in EU, one in
  // US.
  EXPECT_EQ(p.Summary,
            "Deployment plan for 'web':\n"
            "Region EU:\n"
            "- CREATE application 'web'\n"
            "  - Create new application\n"
            "- CREATE 2 instance(s) across 2 cloudlet(s)\n"
            "Region US:\n"
            "- CREATE application 'web'\n"
            "  - Create new application\n"
            "- CREATE 1 instance(s) across 1 cloudlet(s)\n"
            "Estimated duration: 3m0s");
  // Creations write no changes line. The stream is for updates to an app that already exists.
  EXPECT_EQ(changes_.str(), "");
}

TEST_F(PlannerTest, UnchangedDeploymentPlansNothing) {
  const config::InfraTemplate t1 = target("EU", "o1", "c1"), t2 = target("EU", "o2", "c2");
  auto doc = k8sDocument(manifestPath_, {t1, t2});
  // The document says "tcp" and the platform answers "TCP". The plan stays empty, so the protocol
  // is compared without regard to case.
  setRules(doc, {rule("tcp", 80)});
  EXPECT_CALL(*client_, ShowApp(_, _, _))
      .WillOnce(Return(platformApp(kManifest, "kubernetes", {{rule("TCP", 80)}})));
  // The answers are used up in call order: the first query gets the instance for t1, the second
  // the one for t2. Asking in another order would hand each target the wrong cloudlet and show up
  // as a change.
  EXPECT_CALL(*client_, ShowAppInstance(_, _, _, _))
      .WillOnce(Return(platformInstance(t1)))
      .WillOnce(Return(platformInstance(t2)));

  auto activities = std::make_shared<ulvane::testing::ActivityRecorder>();
  PlanOptions options = DefaultPlanOptions();
  options.Activities = activities;
  const Outcome<PlanResult> out = plan(doc, options);
  ASSERT_FALSE(out.Err) << out.Err->Message();
  // Each query is bracketed by a start and an end event and ends before the next one starts, so
  // the queries run one after another. The cloudlets are numbered from 1, with the total next to
  // them.
  EXPECT_THAT(activities->Events(),
              ElementsAre("start querying app web", "end querying app web",
                          "start querying cloudlet 1 of 2 (o1:c1)", "end querying cloudlet 1 of 2 (o1:c1)",
                          "start querying cloudlet 2 of 2 (o2:c2)", "end querying cloudlet 2 of 2 (o2:c2)"));
  const DeploymentPlan& p = *out.Value.Plan;
  EXPECT_EQ(p.AppAction.Type, ActionType::None);
  EXPECT_EQ(p.AppAction.Reason, "No action needed");
  EXPECT_THAT(p.AppAction.Changes, IsEmpty());
  ASSERT_TRUE(p.AppAction.Current);
  EXPECT_TRUE(p.AppAction.Current->Exists);
  EXPECT_EQ(p.AppAction.Current->ManifestHash, kSha256Abc);
  EXPECT_EQ(p.AppAction.Current->Region, "EU");
  // State read from the platform is stamped with a time, while the desired state keeps the default
  // value.
  EXPECT_NE(p.AppAction.Current->LastUpdated, WallTime{});
  for (const InstanceAction& a : p.InstanceActions) {
    EXPECT_EQ(a.Type, ActionType::None);
    EXPECT_EQ(a.Reason, "No action needed");
    ASSERT_TRUE(a.Current);
    EXPECT_TRUE(a.Current->Exists);
    EXPECT_EQ(a.Current->State, "Ready");
    EXPECT_EQ(a.Current->PowerState, "PowerOn");
    EXPECT_EQ(a.Current->AppName, "web");
  }
  // An empty plan still lists its actions, all of type None. Emptiness depends on the types and
  // not on the length of the lists.
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_EQ(p.Summary, kNoChanges);
  EXPECT_EQ(p.TotalActions, 0);
  // An empty plan is still given 30 seconds. The other expected values fit this as a fixed base:
  // 45 for an app update is the base plus 15.
  EXPECT_EQ(p.EstimatedDuration, seconds(30));
  EXPECT_THAT(out.Value.Warnings, IsEmpty());
  EXPECT_EQ(changes_.str(), "");
}

// Two differences at once: the manifest text and a rule that the document no longer has. Both end
// up in a single app update, and the instance stays as it is.
TEST_F(PlannerTest, ChangedManifestUpdatesTheAppWithAWarningAndAChangesLine) {
  const config::InfraTemplate t1 = target("EU", "o1", "c1");
  const auto doc = k8sDocument(manifestPath_, {t1});
  // The platform's empty manifest text is hashed too.
  EXPECT_CALL(*client_, ShowApp(_, _, _))
      .WillOnce(Return(platformApp("", "kubernetes", {{rule("tcp", 80)}})));
  EXPECT_CALL(*client_, ShowAppInstance(_, _, _, _)).WillOnce(Return(platformInstance(t1)));

  const Outcome<PlanResult> out = plan(doc);
  ASSERT_FALSE(out.Err) << out.Err->Message();
  const DeploymentPlan& p = *out.Value.Plan;
  // Old digest first, new one second. The old one is the digest of an empty text, so an empty
  // manifest on the platform is treated as content that differs and not as unknown.
  const std::string manifestLine =
      std::string("Manifest hash changed: ") + kSha256Empty + " -> " + kSha256Abc;
  // All rule differences share one entry of the list, with line breaks inside and one at the end.
  // Splitting them into separate entries would change `Changes` as well as the changes line.
  const std::string rulesEntry =
      "Outbound connections changed:\n  - Removed outbound connection: tcp 80-80 to 0.0.0.0/0\n";
  EXPECT_EQ(p.AppAction.Type, ActionType::Update);
  EXPECT_EQ(p.AppAction.Reason, "Application configuration has changed");
  EXPECT_TRUE(p.AppAction.ManifestChanged);
  EXPECT_THAT(p.AppAction.Changes, ElementsAre(manifestLine, rulesEntry));
  EXPECT_THAT(out.Value.Warnings,
              ElementsAre("Manifest file has changed - instances may need to be recreated"));
  // The list is printed in brackets with a space between entries. The closing bracket lands on a
  // new line because the rules entry itself ends with a line break.
  EXPECT_EQ(changes_.str(), "Changes: [" + manifestLine + " " + rulesEntry + "]\n");
  // Only the app is updated. The instance action is None and does not count, although the warning
  // says that instances may need to be recreated.
  EXPECT_EQ(p.TotalActions, 1);
  EXPECT_EQ(p.EstimatedDuration, seconds(45));
}

TEST_F(PlannerTest, RulesOnlyChangeUpdatesWithoutWarning) {
  const config::InfraTemplate t1 = target("EU", "o1", "c1");
  auto doc = k8sDocument(manifestPath_, {t1});
  setRules(doc, {rule("tcp", 443)});
  // The manifest is the same and the platform reports no rules at all, so the missing list is
  // compared as an empty one and the wanted rule shows up as added.
  EXPECT_CALL(*client_, ShowApp(_, _, _)).WillOnce(Return(platformApp(kManifest)));
  EXPECT_CALL(*client_, ShowAppInstance(_, _, _, _)).WillOnce(Return(platformInstance(t1)));

  const Outcome<PlanResult> out = plan(doc);
  ASSERT_FALSE(out.Err) << out.Err->Message();
  const DeploymentPlan& p = *out.Value.Plan;
  EXPECT_EQ(p.AppAction.Type, ActionType::Update);
  EXPECT_FALSE(p.AppAction.ManifestChanged);
  EXPECT_THAT(
      p.AppAction.Changes,
      ElementsAre(
          "Outbound connections changed:\n  - Added outbound connection: tcp 443-443 to 0.0.0.0/0\n"));
  // The warning belongs to a changed manifest. An app update on its own does not raise it.
  EXPECT_THAT(out.Value.Warnings, IsEmpty());
  EXPECT_EQ(changes_.str(),
            "Changes: [Outbound connections changed:\n  - Added outbound connection: tcp 443-443 to "
            "0.0.0.0/0\n]\n");
}

TEST_F(PlannerTest, DockerAppWithoutManifestNeverReportsAManifestChange) {
  const config::InfraTemplate t1 = target("EU", "o1", "c1");
  // The empty path is no mistake: the K8s section is removed on the next line and the Docker
  // section names no manifest either.
  config::UlvaneConfig doc = k8sDocument("", {t1});
  doc.Spec.K8sApp.reset();
  doc.Spec.DockerApp = config::DockerApp{.ManifestFile = "", .Image = "nginx:1"};
  // The platform holds a manifest text although the document has none. With no wanted hash there
  // is nothing to compare it with, so it must not count as a change.
  sdk::App onPlatform = platformApp("kind: Deployment", "docker");
  // Set to the wanted image, as a differing image would turn the app action into an update and
  // hide what is tested here.
  onPlatform.ImagePath = "nginx:1";
  EXPECT_CALL(*client_, ShowApp(_, _, _)).WillOnce(Return(onPlatform));
  EXPECT_CALL(*client_, ShowAppInstance(_, _, _, _)).WillOnce(Return(platformInstance(t1)));

  const Outcome<PlanResult> out = plan(doc);
  ASSERT_FALSE(out.Err) << out.Err->Message();
  const DeploymentPlan& p = *out.Value.Plan;
  EXPECT_EQ(p.AppAction.Desired->ManifestHash, "");
  EXPECT_EQ(p.AppAction.Desired->AppType, AppType::Docker);
  EXPECT_EQ(p.AppAction.Type, ActionType::None);
  EXPECT_FALSE(p.AppAction.ManifestChanged);
}

// The image is what a Docker app without a manifest runs: a bumped image (or an app the platform
// holds without one) is an app update, shown on the changes line, without the manifest warning.
TEST_F(PlannerTest, DockerImageIsComparedWithThePlatformsImagePath) {
  struct Case {
    const char* name;
    std::string platformImage;
    ActionType type;
    std::vector<std::string> changes;
  };
  // The document wants "shop/web:2.0" in each case and only the platform's image varies. An empty
  // image there is written as "(none)", so the text never shows a blank before the arrow.
  const std::vector<Case> cases = {
      {"same image", "shop/web:2.0", ActionType::None, {}},
      {"bumped image", "shop/web:1.0", ActionType::Update, {"Image changed: shop/web:1.0 -> shop/web:2.0"}},
      {"no image on the platform", "", ActionType::Update, {"Image changed: (none) -> shop/web:2.0"}},
  };
  const config::InfraTemplate t1 = target("EU", "o1", "c1");
  config::UlvaneConfig doc = k8sDocument("", {t1});
  doc.Spec.K8sApp.reset();
  doc.Spec.DockerApp = config::DockerApp{.ManifestFile = "", .Image = "shop/web:2.0"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream is shared by the runs of this loop. Without clearing it, the line of the bumped
    // image would still be there when the next case compares the text.
    changes_.str("");
    sdk::App onPlatform = platformApp("", "docker");
    onPlatform.ImagePath = c.platformImage;
    EXPECT_CALL(*client_, ShowApp(_, _, _)).WillOnce(Return(onPlatform));
    EXPECT_CALL(*client_, ShowAppInstance(_, _, _, _)).WillOnce(Return(platformInstance(t1)));
    const Outcome<PlanResult> out = plan(doc);
    ASSERT_FALSE(out.Err) << out.Err->Message();
    const DeploymentPlan& p = *out.Value.Plan;
    EXPECT_EQ(p.AppAction.Type, c.type);
    EXPECT_EQ(p.AppAction.Changes, c.changes);
    EXPECT_EQ(p.AppAction.Current->Image, c.platformImage);
    EXPECT_FALSE(p.AppAction.ManifestChanged);
    EXPECT_THAT(out.Value.Warnings, IsEmpty());
    // The instance matches its target in each case, so the app update is the only action that can
    // be counted.
    EXPECT_EQ(p.TotalActions, c.type == ActionType::None ? 0 : 1);
    EXPECT_EQ(changes_.str(), c.changes.empty() ? "" : "Changes: [" + c.changes.front() + "]\n");
    ::testing::Mock::VerifyAndClearExpectations(client_.get());
  }
}

TEST_F(PlannerTest, DockerManifestIsHashedWhenNamed) {
  config::UlvaneConfig doc = k8sDocument("", {target("EU", "o1", "c1")});
  doc.Spec.K8sApp.reset();
  doc.Spec.DockerApp = config::DockerApp{.ManifestFile = manifestPath_, .Image = "nginx:1"};
  // The state check is skipped, so no query runs and the mock needs no expectations. The result
  // depends on hashing the file alone.
  PlanOptions options;
  options.SkipStateCheck = true;
  const Outcome<PlanResult> out = plan(doc, options);
  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_EQ(out.Value.Plan->AppAction.ManifestHash, kSha256Abc);
}

// The kind is matched exactly, including case. Whatever else the platform reports, even an empty
// text or "helm", reads as a Docker app, and the change text then says "docker" and not the
// platform's own word.
TEST_F(PlannerTest, OnlyTheExactKindKubernetesReadsAsK8s) {
  struct Case {
    const char* deployment;
    ActionType type;
    std::vector<std::string> changes;
  };
  const std::vector<Case> cases = {
      {"kubernetes", ActionType::None, {}},
      {"Kubernetes", ActionType::Update, {"App type changed: docker -> k8s"}},
      {"", ActionType::Update, {"App type changed: docker -> k8s"}},
      {"helm", ActionType::Update, {"App type changed: docker -> k8s"}},
  };
  const config::InfraTemplate t1 = target("EU", "o1", "c1");
  const auto doc = k8sDocument(manifestPath_, {t1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deployment);
    EXPECT_CALL(*client_, ShowApp(_, _, _)).WillOnce(Return(platformApp(kManifest, c.deployment)));
    EXPECT_CALL(*client_, ShowAppInstance(_, _, _, _)).WillOnce(Return(platformInstance(t1)));
    const Outcome<PlanResult> out = plan(doc);
    ASSERT_FALSE(out.Err) << out.Err->Message();
    EXPECT_EQ(out.Value.Plan->AppAction.Type, c.type);
    EXPECT_EQ(out.Value.Plan->AppAction.Changes, c.changes);
    ::testing::Mock::VerifyAndClearExpectations(client_.get());
  }
}

// Builds an error that carries a status and the platform's own messages. A plain `Error` with the
// same text lacks both, and the cases below depend on that difference.
Error platformError(int status, std::string message) {
  return sdk::ToError(
      sdk::APIError{.StatusCode = status, .Code = "", .Messages = {std::move(message)}, .Body = ""});
}

// Absence is what the client or the platform decided, never a word or a number that happens to
// stand in the text around it (a URL, a port, a host name).
TEST_F(PlannerTest, AbsenceIsReadFromTheErrorNotFromItsText) {
  struct Case {
    std::string message;  // names the case
    Error err;
    bool absent;
  };
  // Absence has three sources: the sentinel, status 404 whatever the message, and a platform
  // answer saying "not found" or "does not exist" in any case, even with status 400. Wrapping
  // hides none of them. A plain error never qualifies, not even with the words "resource not
  // found", nor does one with 404 in a port number.
  const std::vector<Case> cases = {
      {"the clients' sentinel", notFound(), true},
      {"status 404", platformError(404, "gone"), true},
      {"status 404, wrapped", Wrap(platformError(404, "gone"), "ShowApp failed"), true},
      {"the platform says not found", platformError(400, "App NOT Found in region"), true},
      {"the platform says does not exist", platformError(400, "the app Does Not Exist"), true},
      {"a give-up on a port with 404 in it",
       Error("POST http://127.0.0.1:40404/api/v1/auth/ctrl/ShowApp giving up after 4 attempt(s)"), false},
      {"a host name with not-found in it",
       Wrap(Error("Could not resolve host: not-found.example"), "HTTP request failed"), false},
      {"plain text without the sentinel", Error("resource not found"), false},
      {"a refusal", platformError(403, "forbidden"), false},
      {"a busy platform", platformError(503, "ShowApp failed with status 503"), false},
  };
  const config::InfraTemplate t1 = target("EU", "o1", "c1");
  const auto doc = k8sDocument(manifestPath_, {t1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The app query.
    EXPECT_CALL(*client_, ShowApp(_, _, _)).WillOnce(Return(Fail(c.err)));
    // A missing app does not end the planning, so the instance is still queried. For other errors
    // no expectation is set, and the strict mock fails the test if the planner asks on after the
    // app query has failed.
    if (c.absent) EXPECT_CALL(*client_, ShowAppInstance(_, _, _, _)).WillOnce(Return(Fail(c.err)));
    Outcome<PlanResult> out = plan(doc);
    if (c.absent) {
      ASSERT_FALSE(out.Err) << out.Err->Message();
      const DeploymentPlan& p = *out.Value.Plan;
      EXPECT_EQ(p.AppAction.Type, ActionType::Create);
      EXPECT_EQ(p.AppAction.Reason, "Application does not exist");
      EXPECT_THAT(p.AppAction.Changes, ElementsAre("Create new application"));
      // Absence leaves `Current` empty instead of holding a state with `Exists` set to false.
      EXPECT_FALSE(p.AppAction.Current);
      EXPECT_EQ(p.InstanceActions[0].Type, ActionType::Create);
      EXPECT_EQ(p.InstanceActions[0].Reason, "Instance does not exist");
      EXPECT_THAT(p.InstanceActions[0].Changes, ElementsAre("Create new instance"));
      EXPECT_FALSE(p.InstanceActions[0].Current);
    } else {
      ASSERT_TRUE(out.Err);
      // The stage is put in front of the client's text, so the cause stays readable. The instance
      // query further down uses a text of its own.
      EXPECT_EQ(out.Err->Message(), "failed to query current app state: " + c.err.Message());
      ASSERT_TRUE(out.Value.Error);
      // For a failed query the result holds the same error as the one returned, with no extra
      // layer.
      EXPECT_TRUE(out.Value.Error->SameAs(*out.Err));
      // This matters to callers: taking a failure for absence would plan to create things that may
      // well exist, so no plan is handed out.
      EXPECT_FALSE(out.Value.Plan);
    }
    ::testing::Mock::VerifyAndClearExpectations(client_.get());

    // The instance query, with the app found.
    EXPECT_CALL(*client_, ShowApp(_, _, _)).WillOnce(Return(platformApp(kManifest)));
    EXPECT_CALL(*client_, ShowAppInstance(_, _, _, _)).WillOnce(Return(Fail(c.err)));
    out = plan(doc);
    if (c.absent) {
      ASSERT_FALSE(out.Err) << out.Err->Message();
      EXPECT_EQ(out.Value.Plan->InstanceActions[0].Type, ActionType::Create);
    } else {
      ASSERT_TRUE(out.Err);
      EXPECT_EQ(out.Err->Message(), "failed to query current instance state: " + c.err.Message());
      EXPECT_FALSE(out.Value.Plan);
    }
    ::testing::Mock::VerifyAndClearExpectations(client_.get());
  }
}

TEST_F(PlannerTest, TheWrappedNotFoundSentinelOfTheClientsCountsAsAbsence) {
  const auto doc = k8sDocument(manifestPath_, {target("EU", "o1", "c1")});
  EXPECT_CALL(*client_, ShowApp(_, _, _)).WillOnce(Return(Fail(notFound())));
  EXPECT_CALL(*client_, ShowAppInstance(_, _, _, _)).WillOnce(Return(Fail(notFound())));
  const Outcome<PlanResult> out = plan(doc);
  ASSERT_FALSE(out.Err) << out.Err->Message();
  // One app and one instance. The estimate of 180 seconds is 15 more than for an app update with
  // two instance creations, so creating the app is rated higher than updating it.
  EXPECT_EQ(out.Value.Plan->TotalActions, 2);
  EXPECT_EQ(out.Value.Plan->EstimatedDuration, seconds(180));
}

// The expected values fit a sum of a base of 30 seconds and one share for each sort of work, where
// the instance share is the same for one creation as for two.
TEST_F(PlannerTest, Estimates) {
  const config::InfraTemplate t1 = target("EU", "o1", "c1"), t2 = target("EU", "o2", "c2"),
                              t3 = target("EU", "o3", "c3");
  auto doc = k8sDocument(manifestPath_, {t1, t2});
  setRules(doc, {rule("tcp", 443)});
  {
    SCOPED_TRACE("one app update and two instance creations");
    EXPECT_CALL(*client_, ShowApp(_, _, _)).WillOnce(Return(platformApp(kManifest)));
    EXPECT_CALL(*client_, ShowAppInstance(_, _, _, _)).Times(2).WillRepeatedly(Return(Fail(notFound())));
    const Outcome<PlanResult> out = plan(doc);
    ASSERT_FALSE(out.Err) << out.Err->Message();
    EXPECT_EQ(out.Value.Plan->TotalActions, 3);
    // 30 as the base, 15 for the app update and 120 for the creations make 165.
    EXPECT_EQ(out.Value.Plan->EstimatedDuration, seconds(165));
    ::testing::Mock::VerifyAndClearExpectations(client_.get());
  }
  {
    SCOPED_TRACE("three instance updates alone");
    // A second document without rules, so that the app matches the platform's and only the
    // instances differ.
    const auto doc3 = k8sDocument(manifestPath_, {t1, t2, t3});
    EXPECT_CALL(*client_, ShowApp(_, _, _)).WillOnce(Return(platformApp(kManifest)));
    EXPECT_CALL(*client_, ShowAppInstance(_, _, _, _))
        .WillOnce(Return(platformInstance(t1, "large")))
        .WillOnce(Return(platformInstance(t2, "large")))
        .WillOnce(Return(platformInstance(t3, "large")));
    const Outcome<PlanResult> out = plan(doc3);
    ASSERT_FALSE(out.Err) << out.Err->Message();
    const DeploymentPlan& p = *out.Value.Plan;
    EXPECT_EQ(p.TotalActions, 3);
    // The base of 30 and 60 for the updates. Three updates are not rated at three times the time
    // of one.
    EXPECT_EQ(p.EstimatedDuration, seconds(90));
    for (const InstanceAction& a : p.InstanceActions) {
      EXPECT_EQ(a.Type, ActionType::Update);
      EXPECT_EQ(a.Reason, "Instance configuration has changed");
      EXPECT_THAT(a.Changes, ElementsAre("Flavor changed: large -> small"));
    }
    // A single region, so no heading for it. The instance name is made from name and version
    // alone, so the three entries look the same although they stand for three cloudlets.
    EXPECT_EQ(p.Summary,
              "Deployment plan for 'web':\n"
              "- UPDATE 3 instance(s)\n"
              "  - Instance 'web-1.0-instance':\n"
              "    - Flavor changed: large -> small\n"
              "  - Instance 'web-1.0-instance':\n"
              "    - Flavor changed: large -> small\n"
              "  - Instance 'web-1.0-instance':\n"
              "    - Flavor changed: large -> small\n"
              "Estimated duration: 1m30s");
    ::testing::Mock::VerifyAndClearExpectations(client_.get());
  }
}

// The platform answers with records whose names differ from the ones asked for. This shows that
// the current state is filled from the answer: had the planner copied its own query keys, the test
// would see "web" and "berlin".
TEST_F(PlannerTest, CurrentStateIsReadFromThePlatformsRecords) {
  const config::InfraTemplate t1 = target("EU", "telco", "berlin");
  sdk::App app = platformApp(kManifest);
  app.Key = {.Organization = "acme-old", .Name = "web-old", .Version = "0.9"};
  sdk::AppInstance inst = platformInstance(t1, "large");
  inst.Key = {.Organization = "acme-old",
              .Name = "legacy-instance",
              .CloudletKey = {.Organization = "other", .Name = "munich"}};
  inst.AppKey = {.Organization = "acme-old", .Name = "web-old", .Version = "0.9"};
  EXPECT_CALL(*client_, ShowApp(_, _, _)).WillOnce(Return(app));
  EXPECT_CALL(*client_, ShowAppInstance(_, _, _, _)).WillOnce(Return(inst));

  const Outcome<PlanResult> out = plan(k8sDocument(manifestPath_, {t1}));
  ASSERT_FALSE(out.Err) << out.Err->Message();
  const DeploymentPlan& p = *out.Value.Plan;
  ASSERT_TRUE(p.AppAction.Current);
  EXPECT_EQ(p.AppAction.Current->Name, "web-old");
  EXPECT_EQ(p.AppAction.Current->Version, "0.9");
  EXPECT_EQ(p.AppAction.Current->Organization, "acme-old");
  EXPECT_EQ(p.AppAction.Type, ActionType::None);  // identity is not compared

  const InstanceAction& a = p.InstanceActions[0];
  ASSERT_TRUE(a.Current);
  EXPECT_EQ(a.Current->Name, "legacy-instance");
  EXPECT_EQ(a.Current->Organization, "acme-old");
  EXPECT_EQ(a.Current->AppName, "web-old");
  EXPECT_EQ(a.Current->AppVersion, "0.9");
  // The region is the exception: it comes from the target, as the record has no other region to
  // offer.
  EXPECT_EQ(a.Current->Region, "EU");
  EXPECT_EQ(a.Current->CloudletOrg, "other");
  EXPECT_EQ(a.Current->CloudletName, "munich");
  EXPECT_EQ(a.Current->FlavorName, "large");
  EXPECT_EQ(a.Type, ActionType::Update);
  // The entries have a fixed order, flavor, cloudlet, cloudlet organization, and texts that join
  // them depend on it. The differing instance name and organization are not listed.
  EXPECT_THAT(a.Changes, ElementsAre("Flavor changed: large -> small", "Cloudlet changed: munich -> berlin",
                                     "Cloudlet org changed: other -> telco"));
  ASSERT_TRUE(a.Desired);
  EXPECT_EQ(a.Desired->Name, "web-1.0-instance");
  EXPECT_EQ(a.Desired->AppName, "");
  EXPECT_EQ(a.Desired->AppVersion, "1.0");
  EXPECT_EQ(a.Desired->Organization, "acme");
  EXPECT_EQ(a.Desired->CloudletOrg, "telco");
  EXPECT_EQ(a.Desired->FlavorName, "small");
  // The desired state is a wish and not something observed, so it claims no existence and has no
  // time stamp.
  EXPECT_FALSE(a.Desired->Exists);
  EXPECT_EQ(a.Desired->LastUpdated, WallTime{});
}

// Only the configuration is compared. An error state or a power-off leads to no action, but the
// state remains readable in `Current`.
TEST_F(PlannerTest, InstanceInAnErrorStateWithTheSameFlavorIsLeftAlone) {
  const config::InfraTemplate t1 = target("EU", "o1", "c1");
  sdk::AppInstance broken = platformInstance(t1);
  broken.State = "Error";
  broken.PowerState = "PowerOff";
  EXPECT_CALL(*client_, ShowApp(_, _, _)).WillOnce(Return(platformApp(kManifest)));
  EXPECT_CALL(*client_, ShowAppInstance(_, _, _, _)).WillOnce(Return(broken));
  const Outcome<PlanResult> out = plan(k8sDocument(manifestPath_, {t1}));
  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_EQ(out.Value.Plan->InstanceActions[0].Type, ActionType::None);
  EXPECT_EQ(out.Value.Plan->InstanceActions[0].Current->State, "Error");
}

// One failed query voids the run, even though the app and the first target were already answered.
// A partial plan would leave out the targets that were not asked.
TEST_F(PlannerTest, DeadlineOnTheSecondOfThreeTargetsFailsTheWholeRun) {
  auto doc = k8sDocument(manifestPath_,
                         {target("EU", "o1", "c1"), target("EU", "o2", "c2"), target("EU", "o3", "c3")});
  setRules(doc, {rule("tcp", 443)});
  // Fixes the order across both methods: the app first, then the instances.
  InSequence seq;
  EXPECT_CALL(*client_, ShowApp(_, _, _)).WillOnce(Return(platformApp("")));  // an update with a warning
  EXPECT_CALL(*client_, ShowAppInstance(_, _, _, _))
      .WillOnce(Return(Fail(notFound())))
      .WillOnce(Return(Fail(Wrap(ErrDeadlineExceeded, "Post \"https://host/api/v1/ShowAppInst\""))));
  // The third target is never asked (StrictMock).

  const Outcome<PlanResult> out = plan(doc);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Message(),
            "failed to query current instance state: Post \"https://host/api/v1/ShowAppInst\": context "
            "deadline exceeded");
  // The sentinel can still be found under both layers of text, so callers can tell a timeout from
  // other failures without reading the message.
  EXPECT_TRUE(Is(*out.Err, ErrDeadlineExceeded));
  ASSERT_TRUE(out.Value.Error);
  EXPECT_TRUE(out.Value.Error->SameAs(*out.Err));
  EXPECT_FALSE(out.Value.Plan);
  // The app's changed manifest would have given a warning. It is dropped with the plan, so a
  // failed run returns nothing but the error.
  EXPECT_THAT(out.Value.Warnings, IsEmpty());
}

TEST_F(PlannerTest, QueriesCarryTheDocumentsKeysAndRegions) {
  const auto doc = k8sDocument(manifestPath_, {target("EU", "o1", "c1"), target("US", "o2", "c2")});
  std::vector<sdk::AppInstanceKey> instanceKeys;
  std::vector<sdk::AppKey> appKeys;
  std::vector<std::string> regions;
  // With this in place the expectations must be met in the order they are written: the app in EU,
  // the app in US, then the instances.
  InSequence seq;
  // The app in each region, in the order the regions first appear, before any instance.
  for (const char* region : {"EU", "US"}) {
    // Matching on the region ties each expectation to one query. With wildcards the two calls
    // could not be told apart.
    EXPECT_CALL(*client_, ShowApp(_, _, region))
        .WillOnce([](const Context&, const sdk::AppKey& key, const std::string&) -> Result<sdk::App> {
          EXPECT_EQ(key.Organization, "acme");
          EXPECT_EQ(key.Name, "web");
          EXPECT_EQ(key.Version, "1.0");
          return Fail(notFound());
        });
  }
  // The arguments are collected here and checked after the run, where the index tells which target
  // a query belongs to.
  EXPECT_CALL(*client_, ShowAppInstance(_, _, _, _))
      .Times(2)
      .WillRepeatedly([&](const Context&, const sdk::AppInstanceKey& key, const sdk::AppKey& appKey,
                          const std::string& region) -> Result<sdk::AppInstance> {
        instanceKeys.push_back(key);
        appKeys.push_back(appKey);
        regions.push_back(region);
        return Fail(notFound());
      });

  const Outcome<PlanResult> out = plan(doc);
  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_EQ(out.Value.Plan->AppAction.Desired->Region, "EU");
  ASSERT_EQ(out.Value.Plan->OtherRegionApps.size(), 1u);
  EXPECT_EQ(out.Value.Plan->OtherRegionApps[0].Desired->Region, "US");
  // Each instance is asked for in its own target's region, in the document's order.
  EXPECT_THAT(regions, ElementsAre("EU", "US"));
  ASSERT_EQ(instanceKeys.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(instanceKeys[i].Organization, "acme");
    EXPECT_EQ(instanceKeys[i].Name, "web-1.0-instance");
    EXPECT_EQ(instanceKeys[i].CloudletKey.Organization, i == 0 ? "o1" : "o2");
    EXPECT_EQ(instanceKeys[i].CloudletKey.Name, i == 0 ? "c1" : "c2");
    EXPECT_EQ(appKeys[i].Organization, "");
    EXPECT_EQ(appKeys[i].Name, "");
    EXPECT_EQ(appKeys[i].Version, "");
  }
}

// Each query gets its own context with the full timeout, instead of all of them sharing one
// budget, so slow early targets do not use up the time of later ones.
TEST_F(PlannerTest, EachQueryHasItsOwnDeadlineReleasedAfterwards) {
  const auto doc = k8sDocument(manifestPath_, {target("EU", "o1", "c1"), target("EU", "o2", "c2")});
  PlanOptions options = DefaultPlanOptions();
  // Differs from the default of 30 seconds, so a planner that ignored the option would miss the
  // bounds below.
  options.Timeout = seconds(7);
  // The contexts are kept beyond the calls because their release can be seen only after the
  // planner has returned.
  std::vector<Context> seen;
  std::vector<Clock::time_point> started;
  std::vector<std::optional<Clock::time_point>> deadlines;
  // The time is taken inside the call, when the deadline has already been set. That makes it a
  // valid upper reference. The context must also still be live at this point, as it would
  // otherwise have been released too early.
  auto record = [&](const Context& ctx) {
    started.push_back(Clock::now());
    deadlines.push_back(ctx.Deadline());
    EXPECT_FALSE(ctx.Err());
    seen.push_back(ctx);
  };
  EXPECT_CALL(*client_, ShowApp(_, _, _))
      .WillOnce([&](const Context& ctx, const sdk::AppKey&, const std::string&) -> Result<sdk::App> {
        record(ctx);
        return Fail(notFound());
      });
  EXPECT_CALL(*client_, ShowAppInstance(_, _, _, _))
      .Times(2)
      .WillRepeatedly([&](const Context& ctx, const sdk::AppInstanceKey&, const sdk::AppKey&,
                          const std::string&) -> Result<sdk::AppInstance> {
        record(ctx);
        return Fail(notFound());
      });

  const Clock::time_point before = Clock::now();
  const Outcome<PlanResult> out =
      NewPlanner(client_, &changes_).PlanWithOptions(Context::Background(), doc, options);
  ASSERT_FALSE(out.Err) << out.Err->Message();
  // One app query and two instance queries.
  ASSERT_EQ(deadlines.size(), 3u);
  for (std::size_t i = 0; i < deadlines.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(deadlines[i]);
    // Counted from the query's own start: no later than its start plus the timeout, and no
    // earlier than the planning's start plus the timeout.
    EXPECT_LE(*deadlines[i], started[i] + seconds(7));
    // The clock was read before planning started, so a deadline set later cannot lie before this
    // sum. Together with the upper bound it pins the deadline without needing exact times.
    EXPECT_GE(*deadlines[i], before + seconds(7));
    // Released once the query returned.
    ASSERT_TRUE(seen[i].Err());
    // The text is that of a cancellation and not of a passed deadline: the seven seconds are not
    // over, so the planner must have released the context itself.
    EXPECT_EQ(seen[i].Err()->Message(), "context canceled");
  }
}

TEST_F(PlannerTest, CallersCancellationReachesTheQuery) {
  const auto doc = k8sDocument(manifestPath_, {target("EU", "o1", "c1")});
  const Context parent = Context::Background().WithCancel();
  // Cancelled before planning starts. The planner still makes the first query and leaves it to the
  // client to notice, so the error comes back as a failed app query.
  parent.Cancel();
  EXPECT_CALL(*client_, ShowApp(_, _, _))
      .WillOnce([](const Context& ctx, const sdk::AppKey&, const std::string&) -> Result<sdk::App> {
        // Passes on what the derived context reports. If the parent's cancellation did not reach
        // it, the fallback would answer "not found", the planner would go on to the instance
        // query, and the strict mock would object.
        if (auto err = ctx.Err()) return Fail(*err);
        return Fail(notFound());
      });
  const Outcome<PlanResult> out =
      NewPlanner(client_, &changes_).PlanWithOptions(parent, doc, DefaultPlanOptions());
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Message(), "failed to query current app state: context canceled");
}

// A dry run differs from a skipped state check: both queries are expected here, and the flag is
// merely carried into the plan for whoever executes it.
TEST_F(PlannerTest, DryRunIsCopiedAndThePlatformStillAsked) {
  const config::InfraTemplate t1 = target("EU", "o1", "c1");
  EXPECT_CALL(*client_, ShowApp(_, _, _)).WillOnce(Return(platformApp(kManifest)));
  EXPECT_CALL(*client_, ShowAppInstance(_, _, _, _)).WillOnce(Return(platformInstance(t1)));
  PlanOptions options = DefaultPlanOptions();
  options.DryRun = true;
  const Outcome<PlanResult> out = plan(k8sDocument(manifestPath_, {t1}), options);
  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_TRUE(out.Value.Plan->DryRun);
}

TEST_F(PlannerTest, UnreadableManifestFailsBeforeAnyQuery) {
  // Never written, so opening it fails. The directory on the next line can be opened but not read,
  // which gives the second error text and its different stage.
  const std::string missing = dir_ / "nope.yaml";
  const std::string directory = dir_.Mkdir("adir");
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {missing, "failed to calculate manifest hash: failed to open manifest file: open " + missing +
                    ": no such file or directory"},
      {directory, "failed to calculate manifest hash: failed to hash manifest file: read " + directory +
                      ": is a directory"},
  };
  // Both modes hash the manifest, and do so first: no query is expected even with the state check
  // on, so the strict mock would report one made too early.
  for (bool skip : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + (skip ? " skipping the state check" : ""));
      PlanOptions options = DefaultPlanOptions();
      options.SkipStateCheck = skip;
      const Outcome<PlanResult> out = plan(k8sDocument(c.path, {target("EU", "o1", "c1")}), options);
      ASSERT_TRUE(out.Err);
      EXPECT_EQ(out.Err->Message(), c.error);
      ASSERT_TRUE(out.Value.Error);
      EXPECT_TRUE(out.Value.Error->SameAs(*out.Err));
      EXPECT_FALSE(out.Value.Plan);
    }
  }
}

TEST_F(PlannerTest, InvalidPlanNamesTheStageInTheResultOnly) {
  // A document without a name (never valid, but not checked here) gives a plan without one.
  auto doc = k8sDocument(manifestPath_, {target("EU", "o1", "c1")});
  // Name and version of the app come from the same metadata, but only the plan's own name is
  // complained about.
  doc.Metadata.Name = "";
  EXPECT_CALL(*client_, ShowApp(_, _, _)).WillOnce(Return(platformApp("")));  // raises a warning first
  EXPECT_CALL(*client_, ShowAppInstance(_, _, _, _)).WillOnce(Return(Fail(notFound())));
  const Outcome<PlanResult> out = plan(doc);
  ASSERT_TRUE(out.Err);
  // The returned error is the bare one here. The result adds the stage in front and keeps the
  // returned error as its cause, unlike the failed queries, where both are the same.
  EXPECT_EQ(out.Err->Message(), "deployment plan must have a config name");
  ASSERT_TRUE(out.Value.Error);
  EXPECT_EQ(out.Value.Error->Message(), "invalid deployment plan: deployment plan must have a config name");
  EXPECT_TRUE(out.Value.Error->Cause()->SameAs(*out.Err));
  EXPECT_FALSE(out.Value.Plan);
  // The empty manifest text on the platform had raised a warning before the validation failed, and
  // that warning is not handed out.
  EXPECT_THAT(out.Value.Warnings, IsEmpty());
}

// The app's region is taken from the first target, so an empty list has to be refused before that
// is read. It is refused in both modes and before any query.
TEST_F(PlannerTest, DocumentWithoutTargetsIsAnErrorNotACrash) {
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip);
    PlanOptions options = DefaultPlanOptions();
    options.SkipStateCheck = skip;
    const Outcome<PlanResult> out = plan(k8sDocument(manifestPath_, {}), options);
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.Err->Message(), "deployment document has no infrastructure targets");
    EXPECT_TRUE(out.Value.Error);
    EXPECT_FALSE(out.Value.Plan);
  }
}

// The stream is optional. The manifest differs here so that there is a changes line to write, and
// without a stream it is left out while the update is planned as usual.
TEST_F(PlannerTest, NoChangesStreamWritesNothing) {
  const config::InfraTemplate t1 = target("EU", "o1", "c1");
  EXPECT_CALL(*client_, ShowApp(_, _, _)).WillOnce(Return(platformApp("")));
  EXPECT_CALL(*client_, ShowAppInstance(_, _, _, _)).WillOnce(Return(platformInstance(t1)));
  const Outcome<PlanResult> out =
      NewPlanner(client_, nullptr)
          .PlanWithOptions(Context::Background(), k8sDocument(manifestPath_, {t1}), DefaultPlanOptions());
  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_EQ(out.Value.Plan->AppAction.Type, ActionType::Update);
}

TEST(CalculateManifestHash, StreamedDigestOfTheFileBytes) {
  config::testutil::TempDir dir;
  // An empty path means that there is no manifest. It gives an empty hash and no error, which
  // differs from an empty file: that one has a digest, as the next line shows.
  EXPECT_EQ(CalculateManifestHash("").value(), "");
  EXPECT_EQ(CalculateManifestHash(dir.Write("empty", "")).value(), kSha256Empty);
  EXPECT_EQ(CalculateManifestHash(dir.Write("abc", "abc")).value(), kSha256Abc);
  // Larger than one read, so the digest spans several updates.
  EXPECT_EQ(CalculateManifestHash(dir.Write("million", std::string(1000000, 'a'))).value(), kSha256MillionA);
  // The length of 7 keeps the zero byte and what follows it in the path. Built from the literal
  // alone the string would end after "abc". The path is refused as invalid instead of opening the
  // shorter name, and the message repeats all seven bytes.
  EXPECT_EQ(
      CalculateManifestHash(std::string("abc\0def", 7)).error().Message(),
      std::string("failed to open manifest file: open ") + std::string("abc\0def", 7) + ": invalid argument");
}

// The parts are joined with hyphens and the dots of the version stay as they are. The organization
// does not enter the name, and neither does the cloudlet, so the instances of one app version
// share it.
TEST(GetInstanceName, NameAndVersion) {
  config::UlvaneConfig doc;
  doc.Metadata = {.Name = "shop", .AppVersion = "2.1.0", .Organization = "acme"};
  EXPECT_EQ(GetInstanceName(doc), "shop-2.1.0-instance");
}

}  // namespace
}  // namespace ulvane::apply
