// `ulvane init`: the file it writes loads with the values given (or the placeholders), it never
// overwrites without --force, and it writes nothing that would not load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/cli_fixture.hpp"
#include "config/parser.hpp"

namespace ulvane::cli {
namespace {

using ::testing::HasSubstr;

// Reads in binary mode so that comparisons see the exact bytes on disk. A file that cannot be
// opened comes back as an empty string, not as an error.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The built binary writes the file, and the config library, called in this process, reads it back,
// so the two are checked against each other.
class InitCommandTest : public CliProcessTest {
 protected:
  config::LoadedConfig load(const std::string& path) {
    // A failed parse is recorded with the parser's message and the file's text, but does not stop
    // the test: the caller gets an empty LoadedConfig. Callers therefore assert that an optional
    // or a list entry is there before they use it.
    auto loaded = config::ConfigParser{}.ParseFile(path);
    EXPECT_TRUE(loaded) << loaded.error().Message() << "\n" << readFile(path);
    return loaded ? *loaded : config::LoadedConfig{};
  }
};

TEST_F(InitCommandTest, PlaceholdersLoadAndValidate) {
  const std::string file = (home_ / "deployment.yaml").string();
  auto r = Ulvane({"init", file});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Wrote " + file + ". Edit its values, then look at the plan:\n  ulvane apply -f " + file +
                       " --dry-run\n");
  EXPECT_EQ(r.err, "");
  const config::UlvaneConfig c = load(file).config;
  EXPECT_EQ(c.Metadata.Name, "my-app");
  EXPECT_EQ(c.Metadata.Organization, "my-org");
  EXPECT_EQ(c.Metadata.AppVersion, "1.0.0");
  ASSERT_TRUE(c.Spec.DockerApp);
  EXPECT_EQ(c.Spec.DockerApp->Image, "registry.example.com/my-org/my-app:1.0.0");
  ASSERT_EQ(c.Spec.InfraTemplate.size(), 1U);
  EXPECT_EQ(c.Spec.InfraTemplate[0].CloudletName, "my-cloudlet");
  EXPECT_EQ(c.Spec.GetDeploymentStrategy(), "recreate");
  // Commented for a reader who has only the file.
  const std::string text = readFile(file);
  // Parsing drops comments, so these checks need the raw text.
  EXPECT_THAT(text, HasSubstr("ulvane-deployment(5)"));
  EXPECT_THAT(text, HasSubstr("# the application's name on the platform\n  name: \"my-app\"\n"));
  EXPECT_THAT(text, HasSubstr("  # network:\n"));
}

// Values read back exactly as given, whatever YAML would make of them unquoted.
TEST_F(InitCommandTest, OptionsAreWrittenSoThatTheyReadBackAsGiven) {
  const std::string file = (home_ / "shop.yaml").string();
  // Each value holds something that plain YAML would change or reject: in "shop: web #1" the colon
  // and space would start a mapping and " #1" a comment, and 1.10 would be a number that can come
  // back as 1.1. The C++ literal "telco\\ops" is telco\ops, whose backslash needs escaping inside
  // double quotes.
  auto r = Ulvane({"init", file, "--name", "shop: web #1", "--org", "acme \"east\"", "--app-version", "1.10",
                   "--region", "US", "--cloudlet-org", "telco\\ops", "--cloudlet", "berlin\tnorth",
                   "--flavor", "m4.large", "--image", "registry.example.com/shop/web:2.0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const config::UlvaneConfig c = load(file).config;
  EXPECT_EQ(c.Metadata.Name, "shop: web #1");
  EXPECT_EQ(c.Metadata.Organization, "acme \"east\"");
  EXPECT_EQ(c.Metadata.AppVersion, "1.10");
  ASSERT_TRUE(c.Spec.DockerApp);
  EXPECT_EQ(c.Spec.DockerApp->Image, "registry.example.com/shop/web:2.0");
  ASSERT_EQ(c.Spec.InfraTemplate.size(), 1U);
  const config::InfraTemplate& t = c.Spec.InfraTemplate[0];
  EXPECT_EQ(t.Region, "US");
  EXPECT_EQ(t.CloudletOrg, "telco\\ops");
  EXPECT_EQ(t.CloudletName, "berlin\tnorth");
  EXPECT_EQ(t.FlavorName, "m4.large");
}

TEST_F(InitCommandTest, AManifestMakesAKubernetesAppThatMustExist) {
  std::filesystem::create_directories(home_ / "deploy/k8s");
  WriteFile("deploy/k8s/app.yaml", "kind: Deployment\n");
  const std::string file = (home_ / "deploy/deployment.yaml").string();
  // The manifest path is taken relative to the deployment file's directory: k8s/app.yaml beside
  // deploy/deployment.yaml means deploy/k8s/app.yaml under home_, as the full path in the refusal
  // below shows.
  auto r = Ulvane({"init", file, "--manifest", "k8s/app.yaml"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const config::LoadedConfig loaded = load(file);
  ASSERT_TRUE(loaded.config.Spec.K8sApp);
  EXPECT_FALSE(loaded.config.Spec.DockerApp);
  EXPECT_EQ(loaded.manifestContent, "kind: Deployment\n");

  const std::string missing = (home_ / "deploy/other.yaml").string();
  auto refused = Ulvane({"init", missing, "--manifest", "k8s/none.yaml"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.err, HasSubstr("Error: " + missing + " would not load, so it was not written: "));
  EXPECT_THAT(refused.err,
              HasSubstr("manifestFile does not exist: " + (home_ / "deploy/k8s/none.yaml").string()));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(InitCommandTest, AnInvalidValueWritesNothing) {
  const std::string file = (home_ / "deployment.yaml").string();
  // The trailing space is kept when the value is written, so it is the validation of the metadata
  // that refuses it.
  auto r = Ulvane({"init", file, "--name", "web "});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("metadata.name cannot have leading/trailing whitespace"));
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(InitCommandTest, AnExistingFileIsKeptUnlessForced) {
  // The content is not a deployment file, so an unchanged "mine" shows that the command left it
  // alone, and a successful load after --force shows that it was replaced as a whole.
  const std::string file = WriteFile("deployment.yaml", "mine\n");
  auto kept = Ulvane({"init", file});
  EXPECT_EQ(kept.exitCode, 1);
  EXPECT_EQ(kept.err, "Error: " + file + " already exists; use --force to overwrite it\n");
  EXPECT_EQ(readFile(file), "mine\n");

  auto forced = Ulvane({"init", file, "--force", "--name", "web"});
  ASSERT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_EQ(load(file).config.Metadata.Name, "web");
}

TEST_F(InitCommandTest, ImageAndManifestExcludeEachOther) {
  auto r = Ulvane({"init", (home_ / "x.yaml").string(), "--image", "a", "--manifest", "b"});
  // Any failing status will do here; what matters is that no file is left behind.
  EXPECT_NE(r.exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(home_ / "x.yaml"));
}

}  // namespace
}  // namespace ulvane::cli
