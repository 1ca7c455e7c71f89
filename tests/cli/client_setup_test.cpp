// A machine without libcurl: the commands that talk to the platform say so, instead of blaming
// the base URL (whose check needs libcurl too).
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/cli_fixture.hpp"

namespace ulvane::cli {
namespace {

using Args = std::vector<std::string>;

class ClientSetupTest : public CliProcessTest {};

TEST_F(ClientSetupTest, MissingLibcurlIsItsOwnError) {
  // The loader looks in LD_LIBRARY_PATH first and finds a file that is no library.
  std::filesystem::create_directories(home_ / "lib");
  WriteFile("lib/libcurl.so.4", "");
  env_["LD_LIBRARY_PATH"] = (home_ / "lib").string();
  env_["ULVANE_BASE_URL"] = "https://127.0.0.1:9";
  const std::string deployment = std::string(ULVANE_SOURCE_DIR) + "/examples/deployment.yaml";
  struct Case {
    Args args;
    bool json;
  };
  const Case cases[] = {
      {{"app", "list", "--org", "acme", "--region", "EU"}, false},
      {{"instance", "show", "--org", "acme", "--name", "i", "--cloudlet", "c", "--cloudlet-org", "e",
        "--region", "EU", "--output", "json"},
       true},
      {{"apply", "-f", deployment, "--dry-run"}, false},
      {{"delete", "-f", deployment, "--dry-run", "--output", "json"}, true},
  };
  for (const auto& c : cases) {
    const std::string what = ::testing::PrintToString(c.args);
    auto r = Ulvane(c.args);
    EXPECT_EQ(r.exitCode, 1) << what;
    const std::string& text = c.json ? r.err : r.out;
    EXPECT_NE(text.find("Error: cannot load libcurl: "), std::string::npos) << what << "\n" << text;
    EXPECT_EQ((r.out + r.err).find("baseURL"), std::string::npos) << what;
  }
  // The run record of apply and delete names the same cause.
  auto record = Ulvane({"delete", "-f", deployment, "--dry-run", "--output", "json"});
  EXPECT_NE(record.out.find("cannot load libcurl: "), std::string::npos) << record.out;
  // Commands that need no request still work.
  auto version = Ulvane({"version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_NE(version.out.find("libcurl: unknown\n"), std::string::npos) << version.out;
}

}  // namespace
}  // namespace ulvane::cli
