// `delete -f --parallel N` end to end, in both API versions: the real ulvane against the real
// emulator, whose deletions take a while and whose counters say how many were in flight at once.
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.hpp"

namespace ulvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kCloudlets = 12;

std::string cloudlet(int i) {
  return fmt::format("edge-{:02}", i);
}

class ParallelDelete : public E2ETest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    WriteFile("deploy/manifest.yaml", "apiVersion: v1\nkind: Pod\nmetadata: {name: shop}\n");
    std::string doc =
        "kind: ulvane-deployment\n"
        "metadata: {name: shop, appVersion: \"2.0\", organization: acme}\n"
        "spec:\n"
        "  k8sApp: {manifestFile: manifest.yaml}\n"
        "  infraTemplate:\n";
    for (int i = 1; i <= kCloudlets; ++i)
      doc += fmt::format("    - {{region: EU, cloudletOrg: ops, cloudletName: {}, flavorName: m4.small}}\n",
                         cloudlet(i));
    file_ = WriteFile("deploy/deployment.yaml", doc);
  }

  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.end(), {"--api-version", GetParam()});
    return Ulvane(args, Credentials());
  }

  // The deployment on the emulator, deletions taking `deleteDuration` each, with `more` faults.
  void Deploy(std::vector<std::string> more = {}) {
    MakeUser();
    std::vector<std::string> args = {"--users", UsersFile(),           "--delete-duration",
                                     "300ms",   "--progress-interval", "100ms"};
    args.insert(args.end(), more.begin(), more.end());
    StartEmulator(args);
    auto r = Run({"apply", "-f", file_, "--auto-approve"});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    ASSERT_EQ(Emu().State().Instances.size(), static_cast<std::size_t>(kCloudlets));
  }

  long maxDeletionsInFlight() {
    std::smatch m;
    const std::string counters = Emu().Get("/counters");
    if (!std::regex_search(counters, m, std::regex("\"max_deletions_in_flight\":([0-9]+)"))) return -1;
    return std::stol(m[1]);
  }

  std::set<std::string> remainingCloudlets() {
    std::set<std::string> out;
    for (const auto& i : Emu().State().Instances) out.insert(i.AppInst.Key.CloudletKey.Name);
    return out;
  }

  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  std::string file_;
};

TEST_P(ParallelDelete, AtMostNInFlightAndTheAppLast) {
  Deploy();
  auto r = Run({"delete", "-f", file_, "--auto-approve", "--parallel", "3"});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_EQ(maxDeletionsInFlight(), 3);
  EXPECT_TRUE(Emu().State().Instances.empty());
  EXPECT_TRUE(Emu().State().Apps.empty());
  // Four rounds of three instances and the app.
  EXPECT_THAT(r.out, HasSubstr("This will delete 13 resource(s). Estimated time: 23s\n"));
  EXPECT_THAT(r.out, HasSubstr("Estimated duration: 23s\n"));
  EXPECT_EQ(count(r.out, "   ✅ instance shop-2.0-instance\n"), static_cast<std::size_t>(kCloudlets));
  EXPECT_THAT(r.out, HasSubstr("   ✅ instance shop-2.0-instance\n   ✅ app shop:2.0\n"));
  EXPECT_EQ(count(r.err, "Successfully deleted instance: shop-2.0-instance\n"),
            static_cast<std::size_t>(kCloudlets));
  EXPECT_THAT(r.err, HasSubstr("Successfully deleted app: shop\n"));
}

// A refused deletion among the first five: the others in flight finish, nothing else starts, the
// app stays, and what the run reports deleted is exactly what is gone.
TEST_P(ParallelDelete, AFailureMidwayWithFive) {
  Deploy({"--refuse-delete", cloudlet(3) + ":1"});
  auto r = Run({"delete", "-f", file_, "--auto-approve", "--parallel", "5"});
  ASSERT_EQ(r.exitCode, 1) << Describe(r);
  EXPECT_LE(maxDeletionsInFlight(), 5);
  EXPECT_THAT(r.err, HasSubstr("Error: deletion failed: failed to delete instance shop-2.0-instance: "));
  EXPECT_THAT(r.err, HasSubstr("under maintenance"));
  EXPECT_EQ(Emu().State().Apps.size(), 1u) << "the app stays while instances remain";
  EXPECT_THAT(r.err, Not(HasSubstr("Deleting app")));

  std::set<std::string> gone;
  for (int i = 1; i <= kCloudlets; ++i) gone.insert(cloudlet(i));
  for (const auto& c : remainingCloudlets()) gone.erase(c);
  // The first two were taken before the refused one; the fourth and fifth only if their workers
  // took them before the refusal came back (a slow machine answers it first).
  EXPECT_TRUE(gone.contains(cloudlet(1)) && gone.contains(cloudlet(2))) << ::testing::PrintToString(gone);
  for (const auto& c : gone) {
    EXPECT_TRUE(c == cloudlet(1) || c == cloudlet(2) || c == cloudlet(4) || c == cloudlet(5))
        << c << " was deleted after the failure";
  }
  // What the run reports deleted is exactly what is gone, and nothing else started.
  EXPECT_EQ(count(r.out, "   ✅ instance shop-2.0-instance\n"), gone.size()) << r.out;
  EXPECT_EQ(count(r.err, "Successfully deleted instance: shop-2.0-instance\n"), gone.size());
  EXPECT_EQ(count(r.err, "Deleting instance: shop-2.0-instance\n"), gone.size() + 1);

  // The rest goes with a second run.
  r = Run({"delete", "-f", file_, "--auto-approve", "--parallel", "5"});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_TRUE(Emu().State().Instances.empty());
  EXPECT_TRUE(Emu().State().Apps.empty());
}

// With deletions ending in any order, every outcome of the JSON document names its own cloudlet
// (all instances share one name): the ones it calls deleted are gone, the refused one is still
// there. Standard error names each cloudlet's fate, which the specified text does not.
TEST_P(ParallelDelete, EveryOutcomeNamesItsOwnCloudlet) {
  Deploy({"--refuse-delete", cloudlet(3) + ":1"});
  auto r = Run({"delete", "-f", file_, "--auto-approve", "--parallel", "5", "--output", "json"});
  ASSERT_EQ(r.exitCode, 1) << Describe(r);
  const std::regex outcome(
      R"re(\{"type":"DELETE","resource":"instance","target":"shop-2\.0-instance","cloudlet":\{"organization":"ops","name":"(edge-[0-9]+)"\},"success":(true|false))re");
  std::map<std::string, bool> reported;
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), outcome); it != std::sregex_iterator();
       ++it)
    reported[(*it)[1]] = (*it)[2] == "true";
  ASSERT_TRUE(reported.contains(cloudlet(3))) << r.out;
  EXPECT_FALSE(reported[cloudlet(3)]);
  const std::set<std::string> remaining = remainingCloudlets();
  for (const auto& [c, deleted] : reported) {
    EXPECT_EQ(deleted, !remaining.contains(c)) << c << " is reported " << (deleted ? "deleted" : "failed");
    EXPECT_THAT(r.err, HasSubstr(fmt::format("Cloudlet ops:{}: instance shop-2.0-instance {}\n", c,
                                             deleted ? "deleted" : "not deleted")));
  }
  EXPECT_EQ(count(r.err, "Cloudlet ops:"), static_cast<std::size_t>(kCloudlets));
}

INSTANTIATE_TEST_SUITE_P(E2E, ParallelDelete, ::testing::Values("v1", "v2"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace ulvane::e2e
