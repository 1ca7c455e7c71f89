// The comparison of the planner's reads for a saved plan with the same reads made again: what
// counts as a change, and how each is named.
#include <gtest/gtest.h>

#include <functional>

#include "status/fingerprint.hpp"

namespace ulvane::status {
namespace {

// The instance name is built from the version, so "2.0" yields web-2.0-instance, which is the text
// the expected messages quote. The organization, app name and cloudlet org are fixed, which leaves
// cloudlet, version and flavor to tell two instances apart.
sdk::AppInstance instance(const std::string& cloudlet, const std::string& version,
                          const std::string& flavor) {
  sdk::AppInstance i;
  i.Key = sdk::AppInstanceKey{"acme", "web-" + version + "-instance", sdk::CloudletKey{"edge", cloudlet}};
  i.AppKey = sdk::AppKey{"acme", "web", version};
  i.Flavor.Name = flavor;
  i.State = "Ready";
  return i;
}

// An empty list gives found = false and no records, so a search that matched nothing is still a
// read that was made. Records keep the order of the argument.
ReadPrint search(std::vector<sdk::AppInstance> found) {
  ReadPrint r{.read = "instances",
              .region = "EU",
              .organization = "acme",
              .name = "web",
              .version = {},
              .cloudletOrg = {},
              .cloudlet = {},
              .found = !found.empty(),
              .records = {}};
  for (const auto& i : found) r.records.push_back(PrintOf(i));
  return r;
}

// A nullopt stands for a read that found nothing. The read's own name is fixed, so pass instances
// of version 2.0, and pass `cloudlet` whenever the read is not for munich.
ReadPrint one(const std::optional<sdk::AppInstance>& found, const std::string& cloudlet = "munich") {
  ReadPrint r{.read = "instance",
              .region = "EU",
              .organization = "acme",
              .name = "web-2.0-instance",
              .version = {},
              .cloudletOrg = "edge",
              .cloudlet = cloudlet,
              .found = found.has_value(),
              .records = {}};
  if (found) r.records.push_back(PrintOf(*found));
  return r;
}

TEST(CompareReads, NamesEachChange) {
  sdk::App app;
  app.Key = sdk::AppKey{"acme", "web", "2.0"};
  app.DeploymentManifest = "kind: Deployment\n";
  sdk::App edited = app;
  edited.DeploymentManifest = "kind: Deployment\n# edited\n";
  // The image path of `app` is left empty, which is why the expected message shows (none) on the
  // left of the arrow.
  edited.ImagePath = "registry/web:2";
  // Everything that identifies the read is the same for both apps, so the saved and the new read
  // pair up and only the record differs.
  auto appRead = [](const sdk::App& a) {
    return ReadPrint{.read = "app",
                     .region = "EU",
                     .organization = "acme",
                     .name = "web",
                     .version = "2.0",
                     .cloudletOrg = {},
                     .cloudlet = {},
                     .found = true,
                     .records = {PrintOf(a)}};
  };
  struct Case {
    std::string name;
    std::vector<ReadPrint> saved, now;
    std::vector<std::string> want;
  };
  const auto munich = instance("munich", "2.0", "m4.small");
  auto starting = munich;
  starting.State = "Creating";
  // Changes within one record share one line, flavor before state, joined by a comma. Records of a
  // search pair up by identity and not by position: paris is second in the saved list and first in
  // the new one, yet is reported as changed. In the last case the new read holds munich's instance
  // but is made for berlin, and the message says edge:berlin, so the place comes from the read and
  // not from its record.
  const Case cases[] = {
      {"same",
       {one(munich), search({instance("berlin", "1.0", "m4.small")})},
       {one(munich), search({instance("berlin", "1.0", "m4.small")})},
       {}},
      {"flavor and state",
       {one(munich)},
       {one([&] {
         // Edits a copy, so that `starting` keeps its flavor and differs from `munich` in state
         // alone.
         auto i = starting;
         i.Flavor.Name = "m4.large";
         return i;
       }())},
       {"edge:munich: instance web-2.0-instance changed since the plan: flavor m4.small -> m4.large, state "
        "Ready "
        "-> Creating"}},
      {"absent, then present",
       {one(std::nullopt)},
       {one(munich)},
       {"edge:munich: instance web-2.0-instance appeared since the plan"}},
      {"present, then absent",
       {one(munich)},
       {one(std::nullopt)},
       {"edge:munich: instance web-2.0-instance is gone since the plan"}},
      {"app: the manifest as its digest, an image from none",
       {appRead(app)},
       {appRead(edited)},
       {"app web 2.0 changed since the plan: image (none) -> registry/web:2, manifest sha256 " +
        Sha256Hex(app.DeploymentManifest) + " -> " + Sha256Hex(edited.DeploymentManifest)}},
      {"a search's records",
       {search({instance("berlin", "1.0", "m4.small"), instance("paris", "1.0", "m4.small")})},
       {search({instance("paris", "1.0", "m4.large"), instance("rome", "1.0", "m4.small")})},
       {"edge:berlin: instance web-1.0-instance is gone since the plan",
        "edge:paris: instance web-1.0-instance changed since the plan: flavor m4.small -> m4.large",
        "edge:rome: instance web-1.0-instance appeared since the plan"}},
      {"reads made once of the two",
       {one(munich), search({})},
       {one(munich, "berlin")},
       {"edge:munich: instance web-2.0-instance was read for the plan, and planning now does not read it",
        "the search for instances of app web in EU was read for the plan, and planning now does not read it",
        "edge:berlin: instance web-2.0-instance is read now, and was not read for the plan"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares whole vectors, so the order of the messages is checked along with their text: lines
    // for saved reads come first, then those for reads that only the new list has.
    EXPECT_EQ(CompareReads(c.saved, c.now), c.want);
  }
}

// Every change of a field that planning or a strategy reads changes the record's digest; the
// manifest text itself never appears in a fingerprint.
TEST(RecordPrint, DigestFollowsTheFieldsAndHoldsNoManifest) {
  sdk::App app;
  app.Key = sdk::AppKey{"acme", "web", "2.0"};
  app.DeploymentManifest = "password: hunter2\n";
  const RecordPrint base = PrintOf(app);
  // Looks for a word that occurs in the manifest alone, in every field's value, so a field that
  // carried even part of the text around it would fail.
  for (const PrintField& f : base.fields) EXPECT_EQ(f.value.find("hunter2"), std::string::npos) << f.name;
  // Each edit touches one field only, so a failing index points straight at the field that the
  // digest misses.
  std::vector<std::function<void(sdk::App&)>> edits = {
      [](sdk::App& a) { a.Deployment = "docker"; },
      [](sdk::App& a) { a.ImagePath = "x"; },
      [](sdk::App& a) { a.DeploymentManifest += "#"; },
      [](sdk::App& a) {
        // One default rule against no list at all: the digest has to tell an absent list from one
        // holding a blank rule.
        a.RequiredOutboundConnections = std::vector<sdk::SecurityRule>{sdk::SecurityRule{}};
      },
      [](sdk::App& a) { a.CreatedAt = "2027-01-01T00:00:00Z"; },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    // Starts again from the unedited app, since edits that piled up would hide a field the digest
    // ignores.
    sdk::App edited = app;
    edits[i](edited);
    EXPECT_NE(PrintOf(edited).sha256, base.sha256) << i;
  }
  // The same app must give the same digest again; otherwise the inequalities above would hold for
  // any input and prove nothing.
  EXPECT_EQ(PrintOf(app).sha256, base.sha256);
}

}  // namespace
}  // namespace ulvane::status
