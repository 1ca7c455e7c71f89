/*
 * Runs ConfigParser::ParseFile on real files in a temporary directory and checks the loaded
 * document, the manifest path and bytes, or the full error text. Two helpers build valid documents
 * around a given manifest entry, and messageOf turns a result into a string, so failures can be
 * compared in tables. A load goes through reading, decoding, validation and then reading the
 * manifest, and the error texts show which of these steps failed. Later tests add unreadable,
 * malformed and very large files.
 */
#include "config/parser.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace ulvane::config {
namespace {

using testutil::ScopedCwd;
using testutil::TempDir;
using namespace std::string_literals;

// The manifest is pasted in as raw YAML, so a caller may pass a quoted scalar with escapes. The
// text has to begin with "kind", because one failure case overwrites those first four characters.
std::string k8sDocument(std::string_view manifest) {
  return R"(kind: ulvane-deployment
metadata:
  name: web
  appVersion: "1.0"
  organization: acme
spec:
  k8sApp:
    manifestFile: )" +
         std::string(manifest) + R"(
  infraTemplate:
    - region: EU
      cloudletOrg: edge
      cloudletName: munich
      flavorName: m4.small
)";
}

// Takes a whole line, indented by four spaces and ending in a line end, or nothing at all.
// Anything else would break the block that the next key continues.
std::string dockerDocument(std::string_view manifestLine) {
  return R"(kind: ulvane-deployment
metadata: {name: web, appVersion: "1.0", organization: acme}
spec:
  dockerApp:
    image: nginx:1.25
)" + std::string(manifestLine) +
         R"(  infraTemplate:
    - {region: EU, cloudletOrg: edge, cloudletName: munich, flavorName: m4.small}
)";
}

// Bytes a line-end conversion or a text decoding would alter.
const std::string kManifestBytes = std::string("kind: Deployment\r\nspec: {}\r\n\0\xff\xfe tail\n", 37);

// Success gives an empty string, so a load that was meant to fail shows up as a mismatch with the
// expected message.
std::string messageOf(const Result<LoadedConfig>& r) {
  return r ? "" : r.error().Message();
}

// GoogleTest builds a new fixture object for each test, so files written by one test are not in
// the dir_ of another.
class ParseFile : public ::testing::Test {
 protected:
  TempDir dir_;
  ConfigParser parser_;
};

TEST_F(ParseFile, ResolvesTheManifestAgainstTheDeploymentFileFromAnyDirectory) {
  dir_.Write("deploy/manifests/app.yaml", kManifestBytes);
  dir_.Write("deploy/deployment.yaml", k8sDocument("manifests/app.yaml"));
  dir_.Mkdir("elsewhere");

  struct Case {
    std::string cwd, path, wantManifest;
  };
  // The manifest path is joined to the directory of the deployment file as it was passed in, so a
  // relative path stays relative. For "../deploy/./deployment.yaml" the result is
  // "../deploy/manifests/app.yaml", with the "." cleaned away.
  const Case cases[] = {
      {dir_ / "elsewhere", dir_ / "deploy/deployment.yaml", dir_ / "deploy/manifests/app.yaml"},
      {dir_.Path(), "deploy/deployment.yaml", "deploy/manifests/app.yaml"},
      {dir_ / "deploy", "deployment.yaml", "manifests/app.yaml"},
      {dir_ / "elsewhere", "../deploy/./deployment.yaml", "../deploy/manifests/app.yaml"},
  };
  for (const Case& c : cases) {
    // A relative manifest path names the file only from this directory. Validation checks that the
    // manifest exists, so the second Validate below has to run while cwd is still in scope.
    ScopedCwd cwd(c.cwd);
    auto loaded = parser_.ParseFile(c.path);
    ASSERT_TRUE(loaded) << c.path << ": " << loaded.error().Message();
    ASSERT_TRUE(loaded->config.Spec.K8sApp);
    EXPECT_EQ(loaded->config.Spec.K8sApp->ManifestFile, c.wantManifest) << c.path;
    EXPECT_EQ(loaded->manifestContent, kManifestBytes) << c.path;
    // The callers validate the loaded document once more; it must still pass.
    EXPECT_TRUE(parser_.Validate(&loaded->config)) << c.path;
  }
}

TEST_F(ParseFile, ParentAndAbsoluteManifestPaths) {
  const std::string outside = dir_.Write("k8s.yaml", "kind: Deployment # parent\n");
  const std::string absolute = dir_.Write("abs/m.yaml", "kind: Deployment # absolute\n");
  struct Case {
    std::string manifest, wantPath, wantContent;
  };
  // Nothing creates deploy/sub, so "sub/../../k8s.yaml" can be opened only after the path is
  // cleaned as text. An absolute manifest path is kept and not joined to the deployment file's
  // directory.
  const Case cases[] = {
      {"../k8s.yaml", outside, "kind: Deployment # parent\n"},
      {"sub/../../k8s.yaml", outside, "kind: Deployment # parent\n"},
      {absolute, absolute, "kind: Deployment # absolute\n"},
  };
  for (const Case& c : cases) {
    const std::string deployment = dir_.Write("deploy/d.yaml", k8sDocument(c.manifest));
    auto loaded = parser_.ParseFile(deployment);
    ASSERT_TRUE(loaded) << c.manifest << ": " << loaded.error().Message();
    EXPECT_EQ(loaded->config.Spec.K8sApp->ManifestFile, c.wantPath) << c.manifest;
    EXPECT_EQ(loaded->manifestContent, c.wantContent) << c.manifest;
  }
}

TEST_F(ParseFile, DockerAppWithAndWithoutManifest) {
  auto loaded = parser_.ParseFile(dir_.Write("a.yaml", dockerDocument("")));
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // An absent manifest stays an empty path. Joined to the directory it would name the directory
  // itself.
  EXPECT_EQ(loaded->config.Spec.DockerApp->ManifestFile, "");
  EXPECT_EQ(loaded->manifestContent, "");

  dir_.Write("compose/docker-compose.yaml", kManifestBytes);
  // The double slash is reduced to one in the resolved path.
  loaded = parser_.ParseFile(
      dir_.Write("b.yaml", dockerDocument("    manifestFile: compose//docker-compose.yaml\n")));
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->config.Spec.DockerApp->ManifestFile, dir_ / "compose/docker-compose.yaml");
  EXPECT_EQ(loaded->manifestContent, kManifestBytes);
}

TEST_F(ParseFile, OnlyTheFirstDocumentCounts) {
  dir_.Write("app.yaml", "kind: Deployment\n");
  // The second document has another kind and an unclosed sequence. Loading succeeds, so neither is
  // looked at once the first document has ended.
  auto loaded =
      parser_.ParseFile(dir_.Write("d.yaml", k8sDocument("app.yaml") + "---\nkind: other\nspec: [broken\n"));
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->config.Kind, "ulvane-deployment");
  EXPECT_EQ(loaded->config.Metadata.Name, "web");
}

TEST_F(ParseFile, EveryFailureWithItsChain) {
  dir_.Write("app.yaml", "kind: Deployment\n");
  dir_.Write("empty.yaml", "");
  dir_.Mkdir("manifests.d");
  // A name with a NUL must not be cut short and silently checked as "a".
  dir_.Write("a", "kind: Deployment\n");

  struct Case {
    std::string name;
    std::string file;  // written as d.yaml unless `path` is given
    std::string path;  // the path passed in, when not d.yaml
    std::string want;  // {d} is the directory, {f} the path passed in
  };
  // The wording shows the step that failed. A missing manifest is caught by validation, while a
  // directory or an empty file passes that and fails when the manifest is read. A file of comments
  // has bytes and so gets past the check for empty data, then fails for lack of a kind. The last
  // text has the s suffix because it contains a NUL, at which a plain literal would be cut off.
  const Case cases[] = {
      {"empty path", "", "", "filename cannot be empty"},
      {"missing file", "", "{d}/nope.yaml", "configuration file does not exist: {f}"},
      {"directory as the file", "", "{d}/manifests.d",
       "failed to read configuration file {f}: read {f}: is a directory"},
      {"zero bytes", "", "{d}/empty.yaml",
       "failed to parse configuration file {f}: configuration data cannot be empty"},
      {"only comments", "# nothing here\n\n", "", "configuration validation failed in {f}: kind is required"},
      {"syntax error", "kind: [\n", "",
       "failed to parse configuration file {f}: YAML parsing failed: yaml: line 2, column 1: end of sequence "
       "flow not "
       "found"},
      {"wrong kind of value", "spec:\n  infraTemplate: {}\n", "",
       "failed to parse configuration file {f}: YAML parsing failed: yaml: line 2, column 18: cannot decode "
       "a mapping "
       "into spec.infraTemplate (a sequence)"},
      {"invalid document", k8sDocument("app.yaml").replace(0, 4, "Sort"), "",
       "configuration validation failed in {f}: kind is required"},
      {"manifest missing", k8sDocument("missing.yaml"), "",
       "configuration validation failed in {f}: spec validation failed: k8sApp validation failed: "
       "manifestFile does "
       "not exist: {d}/missing.yaml"},
      {"manifest is a directory", k8sDocument("manifests.d/"), "",
       "failed to read manifest files: manifest file validation failed: manifest file cannot be a directory: "
       "{d}/manifests.d"},
      {"manifest is empty", k8sDocument("./empty.yaml"), "",
       "failed to read manifest files: manifest file validation failed: manifest file cannot be empty: "
       "{d}/empty.yaml"},
      {"docker manifest is empty", dockerDocument("    manifestFile: empty.yaml\n"), "",
       "failed to read manifest files: manifest file validation failed: manifest file cannot be empty: "
       "{d}/empty.yaml"},
      {"manifest name with NUL", k8sDocument("\"a\\0b\""), "",
       "failed to read manifest files: manifest file validation failed: cannot access manifest file "
       "{d}/a\0b: stat "
       "{d}/a\0b: invalid argument"s},
  };
  for (const Case& c : cases) {
    // With neither text nor path given, the empty path itself goes to the parser, which is what
    // the first case needs.
    std::string path = c.path.empty() && !c.file.empty() ? dir_.Write("d.yaml", c.file) : c.path;
    // The path is expanded first, because {f} in the expected text is replaced by the finished
    // path. Each loop runs until no placeholder is left, so a text may use one several times, as
    // the NUL case does with {d}.
    for (size_t at; (at = path.find("{d}")) != std::string::npos;) path.replace(at, 3, dir_.Path());
    std::string want = c.want;
    for (size_t at; (at = want.find("{f}")) != std::string::npos;) want.replace(at, 3, path);
    for (size_t at; (at = want.find("{d}")) != std::string::npos;) want.replace(at, 3, dir_.Path());
    auto loaded = parser_.ParseFile(path);
    EXPECT_EQ(messageOf(loaded), want) << c.name;
  }
}

TEST_F(ParseFile, PermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  // app.yaml does not exist yet, but the load fails on opening the deployment file, before the
  // manifest matters.
  const std::string locked = dir_.Write("locked.yaml", k8sDocument("app.yaml"));
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  EXPECT_EQ(messageOf(parser_.ParseFile(locked)),
            "failed to read configuration file " + locked + ": open " + locked + ": permission denied");

  const std::string manifest = dir_.Write("app.yaml", "kind: Deployment\n");
  // A file without permissions can still be found and its size read, since that needs only access
  // to its directory. So validation and the checks on kind and size pass, and the error comes from
  // opening it.
  ASSERT_EQ(::chmod(manifest.c_str(), 0), 0);
  const std::string deployment = dir_.Write("d.yaml", k8sDocument("app.yaml"));
  EXPECT_EQ(messageOf(parser_.ParseFile(deployment)),
            "failed to read manifest files: cannot read manifest file " + manifest + ": open " + manifest +
                ": permission denied");
}

// Hostile or broken deployment files end with a readable error, quickly.
TEST_F(ParseFile, BadInputNeverCrashesOrHangs) {
  // A fixed seed keeps the garbage the same on each run, so the outcome does not vary.
  std::mt19937 random(7);
  std::string garbage(64 * 1024, '\0');
  for (char& c : garbage) c = static_cast<char>(random());

  struct Case {
    std::string name, content, wantPrefix;
  };
  // Only the beginning of the message is compared, since the line number and the reason after it
  // differ from case to case.
  const std::string parseFailed = "failed to parse configuration file {f}: YAML parsing failed: yaml: line ";
  const Case cases[] = {
      {"binary garbage", garbage, parseFailed},
      {"NUL bytes", std::string(1000, '\0'), parseFailed},
      {"deep mappings", std::string(100000, '{') + std::string(100000, '}'), parseFailed},
      {"a lone comma", ",", "configuration validation failed in {f}: kind is required"},
      {"tabs for indentation", "kind: ulvane-deployment\nspec:\n\t- x\n", parseFailed},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.Write("bad.yaml", c.content);
    std::string want = c.wantPrefix;
    for (size_t at; (at = want.find("{f}")) != std::string::npos;) want.replace(at, 3, path);
    const std::string message = messageOf(parser_.ParseFile(path));
    // substr gives the whole message when it is shorter than the prefix, so a short or empty
    // message fails the comparison without going out of range.
    EXPECT_EQ(message.substr(0, want.size()), want) << c.name << ": " << message;
    // Raw control bytes of the input never reach the message.
    for (char ch : message) EXPECT_FALSE(ch >= 0 && ch < 0x20) << c.name << ": " << message;
  }
  // Deep sequences have a case of their own because the full message is known: 100000 levels
  // against a limit of 499, with no line number in it.
  const std::string deep = dir_.Write("deep.yaml", std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_EQ(messageOf(parser_.ParseFile(deep)), "failed to parse configuration file " + deep +
                                                    ": YAML parsing failed: yaml: document nested too deeply "
                                                    "(more than 499 levels)");
}

// 100 times 2^20, which is 104857600 bytes.
constexpr size_t kLargeFileBytes = 100u << 20;

TEST_F(ParseFile, LargeFiles) {
  // The clock starts before the files are written, so the limit at the end covers building and
  // writing them as well as parsing.
  const auto start = std::chrono::steady_clock::now();

  // A large manifest is returned whole; it is read, not decoded.
  std::string manifest = "kind: Deployment\n";
  // resize keeps the valid first line and fills the rest with one letter, giving exactly
  // kLargeFileBytes.
  manifest.resize(kLargeFileBytes, 'm');
  dir_.Write("big/app.yaml", manifest);
  auto loaded = parser_.ParseFile(dir_.Write("big/d.yaml", k8sDocument("app.yaml")));
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->manifestContent.size(), manifest.size());
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both strings of 100 MiB on a
  // mismatch.
  EXPECT_TRUE(loaded->manifestContent == manifest);
  manifest.clear();
  loaded->manifestContent.clear();

  // A large deployment file whose first document is valid: the bulk is a second document.
  dir_.Write("app.yaml", "kind: Deployment\n");
  std::string deployment = k8sDocument("app.yaml") + "---\n";
  // The filler after "---" is one very long comment line, so all the bulk lies behind the first
  // document.
  deployment.resize(kLargeFileBytes, '#');
  loaded = parser_.ParseFile(dir_.Write("large.yaml", deployment));
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->config.Metadata.Name, "web");

  // A large file of garbage fails at its start.
  for (size_t i = 0; i < deployment.size(); ++i) deployment[i] = static_cast<char>((i * 2654435761u) >> 13);
  // The loop above overwrites the text in place, so the garbage file is as large as the one before
  // it.
  const std::string garbage = dir_.Write("garbage.yaml", deployment);
  deployment.clear();
  // Searches for the fixed part of the message only, as the position of the first error depends on
  // the generated bytes.
  EXPECT_NE(messageOf(parser_.ParseFile(garbage)).find("YAML parsing failed: yaml: line"), std::string::npos);

  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace ulvane::config
