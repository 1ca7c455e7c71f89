// The plan's own operations: emptiness, target cloudlets, validation order and the summary text.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apply/types.hpp"

namespace ulvane::apply {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks a plan's own operations on hand-built plans, with no client or engine involved. Small
// builders produce actions that pass validation, and the "without" helpers then strip a single
// field, so a case can break chosen rules and leave the others intact. The later tests are tables
// that feed such plans to Validate and GenerateSummary and compare the complete text, so a change
// of wording, indentation or order shows up here.
InstanceAction instance(ActionType type, std::string org, std::string cloudlet,
                        std::vector<std::string> changes = {}, std::string name = "web-1.0-instance") {
  InstanceAction a;
  a.Type = type;
  a.Target.Region = "EU";
  a.Target.CloudletOrg = std::move(org);
  a.Target.CloudletName = std::move(cloudlet);
  a.Target.FlavorName = "small";
  // Copied here because the same string is moved into the desired state below; moving it first
  // would leave this name unspecified.
  a.InstanceName = name;
  // The optional must hold a value before the next line writes through it, since using -> on an
  // empty one is undefined behaviour.
  a.Desired = InstanceState{};
  a.Desired->Name = std::move(name);
  a.Changes = std::move(changes);
  return a;
}

// Desired is filled in for every type, NONE included; appWithoutDesired builds the variant that
// lacks it.
AppAction app(ActionType type, std::vector<std::string> changes = {}) {
  AppAction a;
  a.Type = type;
  a.Desired = AppState{};
  a.Desired->Name = "web";
  a.Changes = std::move(changes);
  return a;
}

// The estimate is stored as given and not worked out from the actions, so the durations in the
// summary cases are simply the seconds passed in here.
DeploymentPlan plan(AppAction appAction, std::vector<InstanceAction> instances,
                    Duration estimate = seconds(30)) {
  DeploymentPlan p;
  p.ConfigName = "web";
  p.AppAction = std::move(appAction);
  p.InstanceActions = std::move(instances);
  p.EstimatedDuration = estimate;
  return p;
}

// Messages and summaries embed these texts, so their case matters: action types are upper case and
// app types lower case. The last check goes through the formatter instead of String.
TEST(EnumText, ValuesReadAsTheirText) {
  EXPECT_EQ(String(ActionType::Create), "CREATE");
  EXPECT_EQ(String(ActionType::Update), "UPDATE");
  EXPECT_EQ(String(ActionType::Delete), "DELETE");
  EXPECT_EQ(String(ActionType::None), "NONE");
  EXPECT_EQ(String(AppType::K8s), "k8s");
  EXPECT_EQ(String(AppType::Docker), "docker");
  EXPECT_EQ(fmt::format("{}/{}", ActionType::Update, AppType::Docker), "UPDATE/docker");
}

TEST(PlanIsEmpty, OnlyWhenEveryActionIsNone) {
  EXPECT_TRUE(plan(app(ActionType::None), {}).IsEmpty());
  // A list holding only NONE actions counts the same as no list at all.
  EXPECT_TRUE(plan(app(ActionType::None), {instance(ActionType::None, "o", "c")}).IsEmpty());
  EXPECT_FALSE(plan(app(ActionType::Update), {instance(ActionType::None, "o", "c")}).IsEmpty());
  EXPECT_FALSE(plan(app(ActionType::None),
                    {instance(ActionType::None, "o", "c"), instance(ActionType::Create, "o", "d")})
                   .IsEmpty());
  // A deletion makes the plan non-empty, even though the summary prints no line for it.
  EXPECT_FALSE(plan(app(ActionType::None), {instance(ActionType::Delete, "o", "c")}).IsEmpty());
}

TEST(PlanTargetCloudlets, EachActiveCloudletOnceInOrderOfFirstAppearance) {
  // Creating the app adds no cloudlet; only instance actions other than NONE do.
  EXPECT_THAT(plan(app(ActionType::Create),
                   {instance(ActionType::None, "o1", "c1"), instance(ActionType::None, "o2", "c2")})
                  .GetTargetCloudlets(),
              IsEmpty());
  // The entries go in unsorted, with o2 before o1, to show that order of appearance is kept. The
  // NONE action on c0 is skipped and the second o2:c2 is dropped, while c1 and c3 both stay
  // because the key joins organisation and cloudlet name.
  const DeploymentPlan p = plan(app(ActionType::None), {
                                                           instance(ActionType::Create, "o2", "c2"),
                                                           instance(ActionType::None, "o0", "c0"),
                                                           instance(ActionType::Update, "o1", "c1"),
                                                           instance(ActionType::Create, "o2", "c2"),
                                                           instance(ActionType::Create, "o1", "c3"),
                                                       });
  EXPECT_THAT(p.GetTargetCloudlets(), ElementsAre("o2:c2", "o1:c1", "o1:c3"));
}

struct ValidateCase {
  const char* name;
  DeploymentPlan plan;
  const char* error;  // nullptr: valid
};

DeploymentPlan withoutConfigName(DeploymentPlan p) {
  p.ConfigName.clear();
  return p;
}

// Takes a type and not an action, since it builds the action itself. The result is invalid for
// CREATE or UPDATE but accepted for NONE.
AppAction appWithoutDesired(ActionType type) {
  AppAction a = app(type);
  a.Desired.reset();
  return a;
}

// Working on a copy lets these helpers be nested, as in withoutName(withoutDesired(...)), to break
// two rules in one action.
InstanceAction withoutDesired(InstanceAction a) {
  a.Desired.reset();
  return a;
}

InstanceAction withoutName(InstanceAction a) {
  a.InstanceName.clear();
  return a;
}

// Validate stops at the first broken rule: the config name, then the app's desired state, then the
// instances in list order, each checked for desired state before name.
TEST(PlanValidate, FirstBrokenRuleInOrder) {
  // Positions in the messages count from zero and include skipped NONE actions. In the case
  // "instance without a name", entry 0 is broken but NONE, entry 1 is fine, and entry 2 is
  // reported as "instance action 2".
  const std::vector<ValidateCase> cases = {
      {"valid", plan(app(ActionType::Create), {instance(ActionType::Create, "o", "c")}), nullptr},
      {"config name before every other rule",
       withoutConfigName(plan(appWithoutDesired(ActionType::Create),
                              {withoutDesired(instance(ActionType::Create, "o", "c"))})),
       "deployment plan must have a config name"},
      {"app without desired state",
       plan(appWithoutDesired(ActionType::Update), {withoutDesired(instance(ActionType::Create, "o", "c"))}),
       "app action of type UPDATE must have desired state"},
      {"app of type NONE needs no desired state", plan(appWithoutDesired(ActionType::None), {}), nullptr},
      {"instance without desired state, with its position and type",
       plan(app(ActionType::None),
            {instance(ActionType::Create, "o", "a"), withoutDesired(instance(ActionType::Update, "o", "b"))}),
       "instance action 1 of type UPDATE must have desired state"},
      {"desired state checked before the name",
       plan(app(ActionType::None), {withoutName(withoutDesired(instance(ActionType::Create, "o", "a")))}),
       "instance action 0 of type CREATE must have desired state"},
      {"instance without a name",
       plan(app(ActionType::None),
            {withoutName(withoutDesired(instance(ActionType::None, "o", "a"))),
             instance(ActionType::Create, "o", "b"), withoutName(instance(ActionType::Create, "o", "c"))}),
       "instance action 2 must have an instance name"},
      {"the first broken instance wins",
       plan(app(ActionType::None), {withoutName(instance(ActionType::Update, "o", "a")),
                                    withoutDesired(instance(ActionType::Create, "o", "b"))}),
       "instance action 0 must have an instance name"},
      {"NONE instances are not checked",
       plan(app(ActionType::None), {withoutName(withoutDesired(instance(ActionType::None, "o", "a")))}),
       nullptr},
  };
  for (const ValidateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> r = c.plan.Validate();
    if (c.error == nullptr) {
      // The streamed message is evaluated only if the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      // ASSERT leaves the test here if the plan was accepted, because the next line reads an error
      // that would not exist.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

struct SummaryCase {
  const char* name;
  DeploymentPlan plan;
  std::string summary;
};

TEST(PlanSummary, ExactText) {
  // A single change entry that brings its own line breaks and indentation. The summary puts its "
  // - " in front of the first line only and adds a newline after the entry, so the newline already
  // at the end yields the blank line before the estimate.
  const std::string outbound =
      "Outbound connections changed:\n"
      "  - Added outbound connection: tcp 443-443 to 0.0.0.0/0\n"
      "  - Removed outbound connection: tcp 80-80 to 0.0.0.0/0\n";
  // The cloudlet count on the CREATE line covers every active cloudlet once: two creations on c1
  // give 1, while one creation and one update on different cloudlets give 2. The UPDATE line
  // counts all updates, so three are reported although only "first" and "second" have changes to
  // list. Minutes appear only when needed: 180 seconds print as 3m0s and 45 as 45s.
  const std::vector<SummaryCase> cases = {
      {"no actions", plan(app(ActionType::None), {}),
       "No changes required - configuration matches current state"},
      {"all NONE",
       plan(app(ActionType::None),
            {instance(ActionType::None, "o1", "c1"), instance(ActionType::None, "o2", "c2")}),
       "No changes required - configuration matches current state"},
      {"everything new on two cloudlets",
       plan(app(ActionType::Create, {"Create new application"}),
            {instance(ActionType::Create, "o1", "c1", {"Create new instance"}),
             instance(ActionType::Create, "o2", "c2", {"Create new instance"})},
            seconds(180)),
       "Deployment plan for 'web':\n"
       "- CREATE application 'web'\n"
       "  - Create new application\n"
       "- CREATE 2 instance(s) across 2 cloudlet(s)\n"
       "Estimated duration: 3m0s"},
      {"two creations on one cloudlet",
       plan(app(ActionType::None),
            {instance(ActionType::Create, "o1", "c1"), instance(ActionType::Create, "o1", "c1")},
            seconds(150)),
       "Deployment plan for 'web':\n"
       "- CREATE 2 instance(s) across 1 cloudlet(s)\n"
       "Estimated duration: 2m30s"},
      {"cloudlets of updates are counted too; an update without changes gets no block",
       plan(app(ActionType::None),
            {instance(ActionType::Create, "o1", "c1"), instance(ActionType::Update, "o2", "c2")},
            seconds(150)),
       "Deployment plan for 'web':\n"
       "- CREATE 1 instance(s) across 2 cloudlet(s)\n"
       "- UPDATE 1 instance(s)\n"
       "Estimated duration: 2m30s"},
      {"updates with changes in plan order",
       plan(app(ActionType::Update, {"App type changed: docker -> k8s"}),
            {instance(ActionType::Update, "o1", "c1",
                      {"Flavor changed: small -> large", "Cloudlet org changed: a -> o1"}, "first"),
             instance(ActionType::None, "o2", "c2", {"ignored"}, "skipped"),
             instance(ActionType::Update, "o3", "c3", {}, "unchanged"),
             instance(ActionType::Update, "o4", "c4", {"Flavor changed: tiny -> small"}, "second")},
            seconds(105)),
       "Deployment plan for 'web':\n"
       "- UPDATE application 'web'\n"
       "  - App type changed: docker -> k8s\n"
       "- UPDATE 3 instance(s)\n"
       "  - Instance 'first':\n"
       "    - Flavor changed: small -> large\n"
       "    - Cloudlet org changed: a -> o1\n"
       "  - Instance 'second':\n"
       "    - Flavor changed: tiny -> small\n"
       "Estimated duration: 1m45s"},
      {"a multi-line change entry is written unchanged",
       plan(app(ActionType::Update, {"Manifest hash changed: aa -> bb", outbound}), {}, seconds(45)),
       "Deployment plan for 'web':\n"
       "- UPDATE application 'web'\n"
       "  - Manifest hash changed: aa -> bb\n"
       "  - Outbound connections changed:\n"
       "  - Added outbound connection: tcp 443-443 to 0.0.0.0/0\n"
       "  - Removed outbound connection: tcp 80-80 to 0.0.0.0/0\n"
       "\n"
       "Estimated duration: 45s"},
      {"DELETE instance actions are not shown",
       plan(app(ActionType::None), {instance(ActionType::Delete, "o1", "c1", {"gone"})}),
       "Deployment plan for 'web':\n"
       "Estimated duration: 30s"},
  };
  for (const SummaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole string, so the absence of a newline after the estimate is part of the
    // expected text.
    EXPECT_EQ(c.plan.GenerateSummary(), c.summary);
  }
}

}  // namespace
}  // namespace ulvane::apply
