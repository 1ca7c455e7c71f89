// Loading the deployment file, which apply and delete share: the path, the loading lines, and
// where each failure stands relative to them.
#include <gtest/gtest.h>

#include "cli/declarative_fixture.hpp"

namespace ulvane::cli {
namespace {

using Args = std::vector<std::string>;

class DeploymentLoadingTest : public DeclarativeCommandTest,
                              public ::testing::WithParamInterface<std::string> {
 protected:
  std::string command() const { return GetParam(); }
  std::string loadingLines(const std::string& path) const {
    return "📄 Loading configuration from: " + path + "\n✅ Configuration loaded successfully: web\n";
  }
};

TEST_P(DeploymentLoadingTest, EmptyFileOption) {
  auto r = Run({command(), "-f", ""});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: configuration file is required\n")) << r.err;
  EXPECT_NE(r.err.find("Usage: ulvane " + command()), std::string::npos) << r.err;
  EXPECT_EQ(server_.Requests().size(), 0u);
}

TEST_P(DeploymentLoadingTest, FileOptionIsRequired) {
  auto r = Run({command()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("Error: --file is required\n")) << r.err;
  EXPECT_EQ(server_.Requests().size(), 0u);
}

// Missing: reported before the loading line, with the absolute path.
TEST_P(DeploymentLoadingTest, MissingFile) {
  workingDir_ = home_.string();
  auto r = Run({command(), "--file", "nowhere/../missing.yaml"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: configuration file not found: " + (home_ / "missing.yaml").string() + "\n");
}

// A relative path is made absolute against the working directory and cleaned.
TEST_P(DeploymentLoadingTest, RelativePathShowsAbsolute) {
  std::filesystem::create_directory(home_ / "sub");
  workingDir_ = (home_ / "sub").string();
  auto r = Run({command(), "-f", "./../deploy.yaml", "--dry-run"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(loadingLines(deployment_))) << r.out;
}

// A document that fails validation: the first loading line only, then the wrapped cause. The
// manifest must exist for delete too, although its content is not used there.
TEST_P(DeploymentLoadingTest, InvalidDocument) {
  struct Case {
    std::string what;
    std::string document;
    std::string cause;
  };
  std::string noFlavor = Document();
  noFlavor.replace(noFlavor.find("m4.small"), 8, "");
  std::string noManifest = Document();
  noManifest.replace(noManifest.find("manifest.yaml"), 13, "gone.yaml");
  const Case cases[] = {
      {"flavor missing", noFlavor, "flavorName is required"},
      {"manifest missing", noManifest, "gone.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = WriteFile("bad.yaml", c.document);
    auto r = Run({command(), "-f", path});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "📄 Loading configuration from: " + path + "\n");
    EXPECT_TRUE(r.err.starts_with(
        "Error: failed to parse configuration: configuration validation failed in " + path + ": "))
        << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
  }
  EXPECT_EQ(server_.Requests().size(), 0u);
}

// The client is built after loading, so a bad base URL shows below both loading lines.
TEST_P(DeploymentLoadingTest, BadBaseURLAfterLoading) {
  auto r = Ulvane({command(), "-f", deployment_, "--base-url", "http://127.0.0.1:1/api"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            loadingLines(deployment_) +
                "Error parsing baseURL: 'http://127.0.0.1:1/api' with error: should not contain any path "
                "'/api'\n");
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Commands, DeploymentLoadingTest, ::testing::Values("apply", "delete"));

}  // namespace
}  // namespace ulvane::cli
