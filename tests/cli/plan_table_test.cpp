// apply and delete with --output table: the plan block as in text mode, then one row per target
// (region, cloudlet, action, version, flavor), in a dry run and before the prompt.
#include <gtest/gtest.h>

#include "cli/declarative_fixture.hpp"

namespace ulvane::cli {
namespace {

using Args = std::vector<std::string>;

class PlanTableTest : public DeclarativeCommandTest {
 protected:
  // The table of a run's standard output: from its heading to the blank line after it.
  static std::string tableOf(const std::string& out) {
    std::size_t at = out.find("REGION  CLOUDLET");
    if (at == std::string::npos) return "";
    at = out.rfind('\n', at) + 1;  // a WAVE column may stand before it
    return out.substr(at, out.find("\n\n", at) + 1 - at);
  }
  // Version 1.0 of the fixture's file deployed, its instances on m4.small.
  void deployOld() { ASSERT_EQ(Run({"apply", "-f", deployment_, "--auto-approve"}).exitCode, 0); }
};

TEST_F(PlanTableTest, ApplyShowsEachTargetsAction) {
  const std::string bumped = [] {
    std::string d = Document();
    d.replace(d.find("\"1.0\""), 5, "\"2.0\"");
    d.replace(d.rfind("m4.small"), 8, "m4.large");
    return d;
  }();
  struct Case {
    const char* name;
    bool deployed;
    std::string document;
    std::string table;
  };
  const Case cases[] = {
      {"fresh", false, Document(),
       "REGION  CLOUDLET      ACTION  VERSION  FLAVOR\n"
       "EU      edge/munich   create  1.0      m4.small\n"
       "EU      edge2/berlin  create  1.0      m4.small\n"},
      {"nothing to do", true, Document(),
       "REGION  CLOUDLET      ACTION  VERSION  FLAVOR\n"
       "EU      edge/munich   keep    1.0      m4.small\n"
       "EU      edge2/berlin  keep    1.0      m4.small\n"},
      {"recreate with a new flavor", true,
       [] {
         std::string d = Document();
         d.replace(d.rfind("m4.small"), 8, "m4.large");
         return d;
       }(),
       // The recreate strategy deletes and creates every instance, changed or not.
       "REGION  CLOUDLET      ACTION    VERSION  FLAVOR\n"
       "EU      edge/munich   recreate  1.0      m4.small\n"
       "EU      edge2/berlin  recreate  1.0      m4.small -> m4.large\n"},
      {"blue-green to a new version", true, bumped + "  deploymentStrategy: blue-green\n",
       "REGION  CLOUDLET      ACTION  VERSION  FLAVOR\n"
       "EU      edge/munich   create  2.0      m4.small\n"
       "EU      edge/munich   retire  1.0      m4.small\n"
       "EU      edge2/berlin  create  2.0      m4.small -> m4.large\n"
       "EU      edge2/berlin  retire  1.0      m4.small\n"
       "EU      -             retire  1.0      -\n"},
      {"blue-green in waves, the second target first", true,
       bumped + "  deploymentStrategy: blue-green\n  rollout:\n    waves:\n      - cloudlets: [berlin]\n",
       // Wave by wave; the old app goes after the last wave.
       "WAVE  REGION  CLOUDLET      ACTION  VERSION  FLAVOR\n"
       "1     EU      edge2/berlin  create  2.0      m4.small -> m4.large\n"
       "1     EU      edge2/berlin  retire  1.0      m4.small\n"
       "2     EU      edge/munich   create  2.0      m4.small\n"
       "2     EU      edge/munich   retire  1.0      m4.small\n"
       "2     EU      -             retire  1.0      -\n"},
      {"recreate to a new version", true, bumped,
       // The other version stays: recreate retires nothing.
       "REGION  CLOUDLET      ACTION  VERSION  FLAVOR\n"
       "EU      edge/munich   create  2.0      m4.small\n"
       "EU      edge2/berlin  create  2.0      m4.small -> m4.large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.Clear();
    WriteFile("deploy.yaml", Document());
    if (c.deployed) deployOld();
    WriteFile("deploy.yaml", c.document);
    auto text = Run({"apply", "-f", deployment_, "--dry-run"});
    auto r = Run({"apply", "-f", deployment_, "--dry-run", "--output", "table"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(tableOf(r.out), c.table) << r.out;
    // The text is the same around the table.
    const std::string shown = "\n" + c.table;
    ASSERT_NE(r.out.find(shown), std::string::npos) << r.out;
    EXPECT_EQ(std::string(r.out).erase(r.out.find(shown), shown.size()), text.out);

    // Before the prompt as well; nothing changes on a no.
    const std::size_t changes = platform_.Changes();
    auto asked = Run({"apply", "-f", deployment_, "--output", "table"}, "no\n");
    EXPECT_EQ(asked.exitCode, 0);
    EXPECT_EQ(tableOf(asked.out), c.table);
    EXPECT_EQ(platform_.Changes(), changes);
  }
}

TEST_F(PlanTableTest, DeleteShowsEachDeletion) {
  auto none = Run({"delete", "-f", deployment_, "--dry-run", "--output", "table"});
  EXPECT_EQ(none.exitCode, 0) << none.err;
  EXPECT_NE(none.out.find("\nNo resources found.\n"), std::string::npos) << none.out;

  deployOld();
  const std::string table =
      "REGION  CLOUDLET      ACTION  VERSION  FLAVOR\n"
      "EU      edge/munich   delete  1.0      m4.small\n"
      "EU      edge2/berlin  delete  1.0      m4.small\n"
      "EU      -             delete  1.0      -\n";
  auto r = Run({"delete", "-f", deployment_, "--dry-run", "--output", "table"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(tableOf(r.out), table) << r.out;
  auto asked = Run({"delete", "-f", deployment_, "--output", "table"}, "no\n");
  EXPECT_EQ(tableOf(asked.out), table) << asked.out;
  EXPECT_EQ(platform_.Calls("DeleteAppInst"), 0u);
  // Without it, the text is as it was.
  EXPECT_EQ(Run({"delete", "-f", deployment_, "--dry-run"}).out.find("REGION"), std::string::npos);
}

}  // namespace
}  // namespace ulvane::cli
