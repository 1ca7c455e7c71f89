// The tables of document keys against the decoder: a document written from the tables alone
// decodes with nothing ignored and every value where it belongs, and a key the tables lack is
// ignored wherever it stands.
#include "config/document_keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/yaml_decode.hpp"

namespace ulvane::config {
namespace {

// The function returns a reference, so an unknown name needs some record to return. ADD_FAILURE
// marks the test as failed without stopping it, and the first record serves as the stand-by.
const DocumentRecord& recordNamed(std::string_view name) {
  for (const DocumentRecord& r : kDocumentRecords) {
    if (r.name == name) return r;
  }
  ADD_FAILURE() << "no record " << name;
  return kDocumentRecords.front();
}

// The record's mapping in flow style, each text key holding "<key>-value", each integer 7, and
// `extra` (a key no table has) added when not empty.
std::string mappingOf(const DocumentRecord& record, const std::string& extra) {
  // Works by recursion: a key that refers to a record is filled with that record's own mapping,
  // down to keys that hold plain values. This ends only as long as no record contains itself
  // through its keys.
  std::string out = "{";
  for (const DocumentKey& k : record.keys) {
    // More than the opening brace in the text means a key was already written and a comma is due.
    if (out.size() > 1) out += ", ";
    out += std::string(k.key) + ": ";
    switch (k.kind) {
      case KeyKind::Text:
        out += std::string(k.key) + "-value";
        break;
      case KeyKind::Integer:
        out += "7";
        break;
      case KeyKind::Record:
      case KeyKind::OptionalRecord:
        out += mappingOf(recordNamed(k.record), extra);
        break;
      case KeyKind::RecordList:
        // Lists get exactly one element, so the tests can expect size 1 and the index [0] in
        // paths.
        out += "[" + mappingOf(recordNamed(k.record), extra) + "]";
        break;
      case KeyKind::TextList:
        out += "[" + std::string(k.key) + "-value]";
        break;
    }
  }
  // Nested calls pass `extra` on, so it is added once in each record reached. In a record without
  // keys it comes directly after the brace, with no comma.
  if (!extra.empty()) out += (out.size() > 1 ? ", " : "") + extra + ": 1";
  return out + "}";
}

TEST(DocumentKeys, EveryKeyOfTheTablesIsReadIntoItsOwnField) {
  std::vector<IgnoredKey> ignored;
  // The first record is the document's root. Each text value carries the name of its key, so a
  // value decoded into another key's field shows up by name below.
  auto decoded = DecodeDeploymentDocument(mappingOf(kDocumentRecords.front(), ""), &ignored);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(ignored.empty()) << ignored.front().path;
  const UlvaneConfig& c = *decoded;
  EXPECT_EQ(c.Kind, "kind-value");
  EXPECT_EQ(c.Metadata.Name, "name-value");
  EXPECT_EQ(c.Metadata.AppVersion, "appVersion-value");
  EXPECT_EQ(c.Metadata.Organization, "organization-value");
  ASSERT_TRUE(c.Spec.K8sApp);
  EXPECT_EQ(c.Spec.K8sApp->ManifestFile, "manifestFile-value");
  ASSERT_TRUE(c.Spec.DockerApp);
  // Two records have a key manifestFile and so the same value. Both are checked, to show that each
  // record fills its own field.
  EXPECT_EQ(c.Spec.DockerApp->ManifestFile, "manifestFile-value");
  EXPECT_EQ(c.Spec.DockerApp->Image, "image-value");
  ASSERT_EQ(c.Spec.InfraTemplate.size(), 1U);
  EXPECT_EQ(c.Spec.InfraTemplate[0].Region, "region-value");
  EXPECT_EQ(c.Spec.InfraTemplate[0].CloudletOrg, "cloudletOrg-value");
  EXPECT_EQ(c.Spec.InfraTemplate[0].CloudletName, "cloudletName-value");
  EXPECT_EQ(c.Spec.InfraTemplate[0].FlavorName, "flavorName-value");
  ASSERT_TRUE(c.Spec.Network);
  ASSERT_EQ(c.Spec.Network->OutboundConnections.size(), 1U);
  const OutboundConnection& rule = c.Spec.Network->OutboundConnections[0];
  EXPECT_EQ(rule.Protocol, "protocol-value");
  EXPECT_EQ(rule.PortRangeMin, 7);
  EXPECT_EQ(rule.PortRangeMax, 7);
  EXPECT_EQ(rule.RemoteCIDR, "remoteCIDR-value");
  EXPECT_EQ(c.Spec.DeploymentStrategy, "deploymentStrategy-value");
  ASSERT_TRUE(c.Spec.Rollout);
  EXPECT_EQ(c.Spec.Rollout->OnFailure, "onFailure-value");
  ASSERT_EQ(c.Spec.Rollout->Waves.size(), 1U);
  const Wave& wave = c.Spec.Rollout->Waves[0];
  EXPECT_EQ(wave.Cloudlets, std::vector<std::string>{"cloudlets-value"});
  EXPECT_EQ(wave.Count, 7);
  EXPECT_EQ(wave.Percent, 7);
  EXPECT_EQ(wave.Regions, std::vector<std::string>{"regions-value"});
  EXPECT_EQ(wave.Pause, "pause-value");
  EXPECT_EQ(wave.Bake, "bake-value");
  // A wave keeps a list of unknown keys of its own, apart from `ignored`, and it must be empty
  // too.
  EXPECT_TRUE(wave.Unknown.empty());
}

TEST(DocumentKeys, AKeyTheTablesLackIsIgnoredInEveryRecord) {
  std::vector<IgnoredKey> ignored;
  // The same document with "zone: 1" in each record. Decoding still succeeds, since an unknown key
  // is reported and is not an error.
  auto decoded = DecodeDeploymentDocument(mappingOf(kDocumentRecords.front(), "zone"), &ignored);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  std::vector<std::string> paths;
  for (const IgnoredKey& k : ignored) paths.push_back(k.path);
  // One path for each record in the document: the root's key stands alone, nested ones carry the
  // keys leading to them, and list elements carry their index. The order of the reports is left
  // open.
  EXPECT_THAT(paths,
              ::testing::UnorderedElementsAre("zone", "metadata.zone", "spec.zone", "spec.k8sApp.zone",
                                              "spec.dockerApp.zone", "spec.infraTemplate[0].zone",
                                              "spec.network.zone", "spec.network.outboundConnections[0].zone",
                                              "spec.rollout.zone", "spec.rollout.waves[0].zone"));
}

TEST(DocumentKeys, PathsNameEveryKeyOnce) {
  // These paths come from the tables and not from a document, so a list is written as [] without
  // an index.
  const std::vector<std::string> paths = DocumentKeyPaths();
  // A set drops duplicates, so equal sizes mean that no path occurs twice.
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), paths.size());
  EXPECT_THAT(paths, ::testing::Contains("spec.infraTemplate[].flavorName"));
  EXPECT_THAT(paths, ::testing::Contains("spec.network.outboundConnections[].remoteCIDR"));
}

}  // namespace
}  // namespace ulvane::config
