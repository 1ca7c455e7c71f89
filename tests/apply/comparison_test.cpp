// Current-against-desired comparisons: which differences produce a change line, in which order
// and with which text.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apply/planner.hpp"

namespace ulvane::apply {
namespace {

sdk::SecurityRule rule(std::string protocol, std::int64_t min, std::int64_t max,
                       std::string cidr = "0.0.0.0/0") {
  // Designated initializers must follow the declaration order of the struct's members, which is
  // why the maximum is set before the minimum although the parameters come the other way round.
  return sdk::SecurityRule{.PortRangeMax = max,
                           .PortRangeMin = min,
                           .Protocol = std::move(protocol),
                           .RemoteCIDR = std::move(cidr)};
}

using Rules = std::vector<sdk::SecurityRule>;

// The cases fill this struct by position, so in each row the last two brace lists are the added
// lines and then the removed lines. Swapping these two fields would still compile, but it would
// reverse what the cases mean.
struct RulesCase {
  const char* name;
  Rules current;
  Rules desired;
  std::vector<std::string> added;    // in any order
  std::vector<std::string> removed;  // in any order, all after the added lines
};

TEST(CompareOutboundConnections, SetSemantics) {
  // Although case is ignored for matching, the output keeps the spelling of the rule it reports.
  // With desired rules tcp 22 and then TCP 22, both share one identity, the later one wins, and
  // the single line reads "TCP 22-22".
  const std::vector<RulesCase> cases = {
      {"both empty", {}, {}, {}, {}},
      {"same rules in another order",
       {rule("tcp", 80, 80), rule("udp", 53, 53, "10.0.0.0/8")},
       {rule("udp", 53, 53, "10.0.0.0/8"), rule("tcp", 80, 80)},
       {},
       {}},
      {"protocol case is ignored", {rule("TCP", 80, 80)}, {rule("tcp", 80, 80)}, {}, {}},
      {"duplicates collapse", {rule("tcp", 80, 80)}, {rule("tcp", 80, 80), rule("tcp", 80, 80)}, {}, {}},
      {"one port replaced",
       {rule("tcp", 80, 80)},
       {rule("tcp", 443, 443)},
       {"  - Added outbound connection: tcp 443-443 to 0.0.0.0/0"},
       {"  - Removed outbound connection: tcp 80-80 to 0.0.0.0/0"}},
      {"no desired rules removes every current one",
       {rule("tcp", 80, 80), rule("UDP", 1000, 2000, "10.0.0.0/8")},
       {},
       {},
       {"  - Removed outbound connection: tcp 80-80 to 0.0.0.0/0",
        "  - Removed outbound connection: UDP 1000-2000 to 10.0.0.0/8"}},
      {"lower bound differs",
       {rule("tcp", 1000, 2000)},
       {rule("tcp", 1001, 2000)},
       {"  - Added outbound connection: tcp 1001-2000 to 0.0.0.0/0"},
       {"  - Removed outbound connection: tcp 1000-2000 to 0.0.0.0/0"}},
      {"upper bound differs",
       {rule("tcp", 1000, 2000)},
       {rule("tcp", 1000, 1999)},
       {"  - Added outbound connection: tcp 1000-1999 to 0.0.0.0/0"},
       {"  - Removed outbound connection: tcp 1000-2000 to 0.0.0.0/0"}},
      {"remote range compared exactly",
       {rule("icmp", 1, 1, "10.0.0.0/8")},
       {rule("icmp", 1, 1, "10.0.0.0/08")},
       {"  - Added outbound connection: icmp 1-1 to 10.0.0.0/08"},
       {"  - Removed outbound connection: icmp 1-1 to 10.0.0.0/8"}},
      {"the protocol is shown as written",
       {},
       {rule("Tcp", 22, 22), rule("UDP", 53, 53)},
       {"  - Added outbound connection: Tcp 22-22 to 0.0.0.0/0",
        "  - Added outbound connection: UDP 53-53 to 0.0.0.0/0"},
       {}},
      {"a later duplicate replaces the earlier one",
       {},
       {rule("tcp", 22, 22), rule("TCP", 22, 22)},
       {"  - Added outbound connection: TCP 22-22 to 0.0.0.0/0"},
       {}},
      {"added lines come before removed lines",
       {rule("tcp", 1, 1), rule("tcp", 2, 2), rule("tcp", 3, 3)},
       {rule("udp", 1, 1), rule("tcp", 2, 2), rule("udp", 3, 3)},
       {"  - Added outbound connection: udp 1-1 to 0.0.0.0/0",
        "  - Added outbound connection: udp 3-3 to 0.0.0.0/0"},
       {"  - Removed outbound connection: tcp 1-1 to 0.0.0.0/0",
        "  - Removed outbound connection: tcp 3-3 to 0.0.0.0/0"}},
  };
  for (const RulesCase& c : cases) {
    // Adds the case name to any failure message inside the loop body, since the line numbers alone
    // are the same for every row.
    SCOPED_TRACE(c.name);
    const std::vector<std::string> lines = UlvanePlanner::compareOutboundConnections(c.current, c.desired);
    // This has to be an ASSERT: the code below cuts the result at added.size(), and with fewer
    // lines than that the iterator would run past the end. A mismatch leaves the whole test, so
    // later rows are not run, and the actual lines are printed.
    ASSERT_EQ(lines.size(), c.added.size() + c.removed.size()) << ::testing::PrintToString(lines);
    // Splitting by position is what checks that added lines come first. With two added and two
    // removed lines, entries 0 and 1 must be the added ones; a removed line among them fails the
    // match below. The cast gives the iterator offset its signed type.
    const std::vector<std::string> added(lines.begin(),
                                         lines.begin() + static_cast<std::ptrdiff_t>(c.added.size()));
    const std::vector<std::string> removed(lines.begin() + static_cast<std::ptrdiff_t>(c.added.size()),
                                           lines.end());
    // Order within each half is deliberately left open, so a change in how the planner iterates
    // over rules does not break the test.
    EXPECT_THAT(added, ::testing::UnorderedElementsAreArray(c.added));
    EXPECT_THAT(removed, ::testing::UnorderedElementsAreArray(c.removed));
  }
}

// Name, version, organization and region are the same for every state built here, so two results
// differ only in what the arguments vary. A case that needs another identity must overwrite the
// fields afterwards.
AppState appState(std::string hash, AppType type, Rules rules = {}, std::string image = "") {
  AppState s;
  s.Image = std::move(image);
  s.Name = "web";
  s.Version = "1.0";
  s.Organization = "acme";
  s.Region = "EU";
  s.ManifestHash = std::move(hash);
  s.AppType = type;
  s.OutboundConnections = std::move(rules);
  return s;
}

// Unlike the rule cases, the expected changes are matched in exact order, and a difference in
// rules counts as one entry however many lines its text spans.
struct AppCase {
  const char* name;
  AppState current;
  AppState desired;
  std::vector<std::string> changes;
  bool manifestChanged;
};

// The rows fix these rules: the image line and the manifest line each precede the type line, and
// the rules entry follows the type. A manifest change needs a hash on both sides, so "aa" against
// "" reports nothing. The image is compared when the desired app is Docker, whatever the current
// type is, and a missing current image is shown as (none).
TEST(CompareAppStates, ChangeLinesInOrder) {
  // Keeps the hash and type of the desired state it is paired with, so any change line could only
  // come from the fields overwritten here.
  AppState otherIdentity = appState("aa", AppType::K8s);
  otherIdentity.Name = "other";
  otherIdentity.Version = "2.0";
  otherIdentity.Organization = "rival";
  otherIdentity.Region = "US";
  otherIdentity.Exists = true;
  const std::vector<AppCase> cases = {
      {"equal",
       appState("aa", AppType::K8s, {rule("tcp", 80, 80)}),
       appState("aa", AppType::K8s, {rule("TCP", 80, 80)}),
       {},
       false},
      {"manifest differs",
       appState("aa", AppType::K8s),
       appState("bb", AppType::K8s),
       {"Manifest hash changed: aa -> bb"},
       true},
      {"no desired manifest", appState("aa", AppType::Docker), appState("", AppType::Docker), {}, false},
      {"no current manifest", appState("", AppType::K8s), appState("bb", AppType::K8s), {}, false},
      {"type differs",
       appState("aa", AppType::Docker),
       appState("aa", AppType::K8s),
       {"App type changed: docker -> k8s"},
       false},
      {"identity, region and existence are not compared",
       otherIdentity,
       appState("aa", AppType::K8s),
       {},
       false},
      {"rules differ: one entry spanning lines",
       appState("aa", AppType::K8s, {rule("tcp", 80, 80)}),
       appState("aa", AppType::K8s, {rule("tcp", 443, 443)}),
       {"Outbound connections changed:\n"
        "  - Added outbound connection: tcp 443-443 to 0.0.0.0/0\n"
        "  - Removed outbound connection: tcp 80-80 to 0.0.0.0/0\n"},
       false},
      {"docker image differs",
       appState("", AppType::Docker, {}, "shop/web:1.0"),
       appState("", AppType::Docker, {}, "shop/web:2.0"),
       {"Image changed: shop/web:1.0 -> shop/web:2.0"},
       false},
      {"docker app without an image on the platform",
       appState("", AppType::Docker),
       appState("", AppType::Docker, {}, "shop/web:2.0"),
       {"Image changed: (none) -> shop/web:2.0"},
       false},
      {"docker image compared exactly",
       appState("", AppType::Docker, {}, "shop/web:2.0"),
       appState("", AppType::Docker, {}, "Shop/web:2.0"),
       {"Image changed: shop/web:2.0 -> Shop/web:2.0"},
       false},
      {"same docker image",
       appState("", AppType::Docker, {}, "shop/web:2.0"),
       appState("", AppType::Docker, {}, "shop/web:2.0"),
       {},
       false},
      // A Kubernetes app's image is part of its manifest, compared by the hash.
      {"k8s app: the platform's image path is not compared",
       appState("aa", AppType::K8s, {}, "registry/other:9"),
       appState("aa", AppType::K8s),
       {},
       false},
      {"k8s app on the platform, docker app in the file",
       appState("aa", AppType::K8s, {}, "registry/other:9"),
       appState("", AppType::Docker, {}, "shop/web:2.0"),
       {"Image changed: registry/other:9 -> shop/web:2.0", "App type changed: k8s -> docker"},
       false},
      {"everything differs: manifest, type, rules",
       appState("aa", AppType::K8s, {rule("udp", 53, 53)}),
       appState("bb", AppType::Docker),
       {"Manifest hash changed: aa -> bb", "App type changed: k8s -> docker",
        "Outbound connections changed:\n  - Removed outbound connection: udp 53-53 to 0.0.0.0/0\n"},
       true},
  };
  for (const AppCase& c : cases) {
    SCOPED_TRACE(c.name);
    const UlvanePlanner::AppComparison r = UlvanePlanner::compareAppStates(c.current, c.desired);
    EXPECT_EQ(r.Changes, c.changes);
    // The flag is checked apart from the text because it covers the manifest alone: changes of
    // type, image or rules produce lines yet leave it false.
    EXPECT_EQ(r.ManifestChanged, c.manifestChanged);
  }
}

// The argument order is flavor, cloudlet organization, cloudlet name, whereas the change lines
// report the cloudlet before its organization. All three are strings, so a mix-up would compile.
InstanceState instanceState(std::string flavor, std::string cloudletOrg, std::string cloudlet) {
  InstanceState s;
  s.Name = "web-1.0-instance";
  s.AppVersion = "1.0";
  s.Organization = "acme";
  s.Region = "EU";
  s.CloudletOrg = std::move(cloudletOrg);
  s.CloudletName = std::move(cloudlet);
  s.FlavorName = std::move(flavor);
  return s;
}

// Each of the three compared fields gives its own line, in the order of the test's name, and
// unchanged fields are left out: with the cloudlet equal, the flavor line is followed directly by
// the organization line.
TEST(CompareInstanceStates, FlavorThenCloudletThenCloudletOrg) {
  const InstanceState desired = instanceState("small", "telco", "berlin");
  // Starts as a copy of the desired state so that flavor, cloudlet and cloudlet organization stay
  // equal while the other fields set below differ. If one of those came to be compared, the case
  // expecting no lines would fail.
  InstanceState unrelated = desired;
  unrelated.Name = "x";
  unrelated.AppName = "y";
  unrelated.AppVersion = "9";
  unrelated.Organization = "z";
  unrelated.Region = "US";
  unrelated.State = "HealthCheckFailRootlbOffline";
  unrelated.PowerState = "PowerOff";
  unrelated.Exists = true;

  // Holds no desired state because all rows are compared with the one above; in the expected text
  // the right side of each arrow is therefore small, berlin or telco.
  struct Case {
    const char* name;
    InstanceState current;
    std::vector<std::string> changes;
  };
  const std::vector<Case> cases = {
      {"equal", desired, {}},
      {"state, power state and identity are not compared", unrelated, {}},
      {"flavor", instanceState("large", "telco", "berlin"), {"Flavor changed: large -> small"}},
      {"flavor case matters", instanceState("Small", "telco", "berlin"), {"Flavor changed: Small -> small"}},
      {"flavor and cloudlet org",
       instanceState("large", "other", "berlin"),
       {"Flavor changed: large -> small", "Cloudlet org changed: other -> telco"}},
      {"all three",
       instanceState("large", "other", "munich"),
       {"Flavor changed: large -> small", "Cloudlet changed: munich -> berlin",
        "Cloudlet org changed: other -> telco"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares whole vectors, so a missing, extra or reordered line fails the row, but the
    // remaining rows still run.
    EXPECT_EQ(UlvanePlanner::compareInstanceStates(c.current, desired), c.changes);
  }
}

}  // namespace
}  // namespace ulvane::apply
