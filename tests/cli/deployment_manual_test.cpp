// ulvane-deployment(5) against the loader: the page lists exactly the keys the loader reads, the
// strategies validation accepts, and two shipped examples that load, in a page groff reads cleanly.
#include "cli/render/deployment_manual.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "cli/cli_fixture.hpp"
#include "config/document_keys.hpp"
#include "config/parser.hpp"
#include "config/yaml_decode.hpp"

namespace ulvane::cli {
namespace {

const std::filesystem::path kExamples = std::filesystem::path(ULVANE_SOURCE_DIR) / "examples";

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The page as packaging writes it.
ManualPage shippedPage() {
  return DeploymentManualPage(ManualInfo{"ulvane 0", "2026-01-02", {}},
                              {{"Kubernetes:", readFile(kExamples / "deployment.yaml")},
                               {"Docker:", readFile(kExamples / "docker-deployment.yaml")}});
}

// Every key the page's KEYS section documents, by path, with the first word of its type.
std::map<std::string, std::string> documentedKeys(const std::string& page) {
  std::map<std::string, std::string> keys;
  std::istringstream lines(page);
  std::string record;
  bool inKeys = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(".SH ")) inKeys = line == ".SH \"KEYS\"";
    if (!inKeys) continue;
    if (line.starts_with(".SS \"")) {
      record = line.substr(5, line.size() - 6);
      if (record == "the document") record.clear();
      continue;
    }
    if (line != ".TP") continue;
    std::string tag, text;
    std::getline(lines, tag);
    std::getline(lines, text);
    EXPECT_TRUE(tag.starts_with("\\fB") && tag.ends_with("\\fR")) << tag;
    const std::string key = tag.substr(3, tag.size() - 6);
    keys[record.empty() ? key : record + "." + key] = text.substr(0, text.find_first_of(" :"));
  }
  return keys;
}

// A document that gives the key at `path` ("spec.infraTemplate[].flavorName") a value of its
// type, and nothing else; "[]" marks a list whose one entry holds the rest of the path.
std::string documentWith(const std::string& path, const std::string& type) {
  std::vector<std::string> parts;
  std::stringstream in(path);
  for (std::string part; std::getline(in, part, '.');) parts.push_back(part);
  std::string value = type == "Integer" ? "1" : type == "List" ? "[]" : type == "Text" ? "x" : "{}";
  for (std::size_t i = parts.size(); i-- > 0;) {
    std::string key = parts[i];
    if (key.ends_with("[]")) {
      key.resize(key.size() - 2);
      value = "[" + value + "]";
    }
    value = "{" + key + ": " + value + "}";
  }
  return value;
}

TEST(DeploymentManual, DocumentsExactlyTheKeysTheLoaderReads) {
  const std::map<std::string, std::string> documented = documentedKeys(shippedPage().source);
  std::set<std::string> onPage;
  for (const auto& [path, type] : documented) onPage.insert(path);
  const std::vector<std::string> read = config::DocumentKeyPaths();
  EXPECT_EQ(onPage, std::set<std::string>(read.begin(), read.end()));

  // And the loader itself takes each documented key, with a value of the documented type.
  for (const auto& [path, type] : documented) {
    SCOPED_TRACE(path);
    std::vector<config::IgnoredKey> ignored;
    const std::string yaml = documentWith(path, type);
    auto decoded = config::DecodeDeploymentDocument(yaml, &ignored);
    ASSERT_TRUE(decoded) << yaml << ": " << decoded.error().Message();
    EXPECT_TRUE(ignored.empty()) << yaml << ": " << ignored.front().path;
  }
  // The check above can fail: a key of one record is unknown in another.
  std::vector<config::IgnoredKey> ignored;
  ASSERT_TRUE(config::DecodeDeploymentDocument(documentWith("metadata.image", "Text"), &ignored));
  EXPECT_EQ(ignored.size(), 1U);
}

TEST(DeploymentManual, KeysCarryTypeRuleAndDefault) {
  const std::string page = shippedPage().source;
  for (const std::string text : {
           ".SS \"spec.infraTemplate[]\"\n.TP\n\\fBregion\\fR\nText: the region of the cloudlet. Rule: "
           "required; "
           "no leading or trailing white space.\n",
           "\\fBdeploymentStrategy\\fR\nText: how a change is carried out (see STRATEGIES). Rule: recreate, "
           "blue\\-green or rolling",
           "Default: recreate.\n",
           "\\fBinfraTemplate\\fR\nList of mappings (spec.infraTemplate[]):",
           "\\fBportRangeMin\\fR\nInteger:",
       }) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  EXPECT_TRUE(
      page.starts_with(".TH \"ULVANE\\-DEPLOYMENT\" 5 \"2026-01-02\" \"ulvane 0\" \"File Formats\"\n"));
}

TEST(DeploymentManual, StrategiesAreThoseValidationAccepts) {
  const std::string page = shippedPage().source;
  config::Spec spec;
  for (const config::StrategyDoc& s : config::kStrategyDocs) {
    spec.DeploymentStrategy = std::string(s.name);
    EXPECT_TRUE(spec.ValidateDeploymentStrategy()) << s.name;
    std::string name(s.name);
    if (auto dash = name.find('-'); dash != std::string::npos) name.replace(dash, 1, "\\-");
    EXPECT_NE(page.find(".TP\n\\fB" + name + "\\fR\n"), std::string::npos) << s.name;
  }
  spec.DeploymentStrategy = "canary";
  EXPECT_FALSE(spec.ValidateDeploymentStrategy());
}

// The two examples are whole files that load and validate, shown line for line.
TEST(DeploymentManual, ExamplesLoadAndAreShownWhole) {
  const std::string page = shippedPage().source;
  for (const char* file : {"deployment.yaml", "docker-deployment.yaml"}) {
    SCOPED_TRACE(file);
    auto loaded = config::ConfigParser{}.ParseFile((kExamples / file).string());
    ASSERT_TRUE(loaded) << loaded.error().Message();
    std::istringstream lines(readFile(kExamples / file));
    for (std::string line; std::getline(lines, line);) {
      std::string shown = RoffText(line);
      EXPECT_NE(page.find("\n" + shown), std::string::npos) << line;
    }
  }
}

class DeploymentManualRender : public CliProcessTest {};

TEST_F(DeploymentManualRender, GroffReadsItWithoutWarnings) {
  if (!std::filesystem::exists("/usr/bin/groff")) GTEST_SKIP() << "groff is not installed";
  ulvane::testing::ProcessOptions options;
  options.args = {"-man", "-ww", "-z", "-Tutf8", WriteFile("ulvane-deployment.5", shippedPage().source)};
  options.env = env_;
  auto r = ulvane::testing::RunProcess("/usr/bin/groff", options);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace ulvane::cli
