// A manifest with a Kubernetes Secret through everything ulvane prints of it: the diffs of apply
// and status, the debug trace, the errors of a failing apply and its JSON document. The values
// appear nowhere, their digests do, and the platform receives the manifest as written.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cli/declarative_fixture.hpp"
#include "config/secrets.hpp"
#include "sdk/codec/json.hpp"

namespace ulvane::cli {
namespace {

using Args = std::vector<std::string>;

const std::string kDeployment =
    "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\nspec:\n  template:\n    spec:\n"
    "      containers:\n        - name: web\n          image: registry.example.com/web:1.0\n";

std::string manifestWith(const std::string& password, const std::string& token) {
  return kDeployment +
         "---\napiVersion: v1\nkind: Secret\nmetadata:\n  name: db\ntype: Opaque\ndata:\n  DB_PASSWORD: " +
         password + "\nstringData:\n  API_TOKEN: \"" + token + "\"\n";
}

const std::string kOldPassword = "b2xkLXBhc3N3b3JkLTE=";
const std::string kOldToken = "tok-OLD-1a2b3c";
const std::string kNewPassword = "bmV3LXBhc3N3b3JkLTI=";
const std::string kNewToken = "tok-NEW-9f8e7d";

class SecretRedactionTest : public DeclarativeCommandTest {
 protected:
  void SetUp() override {
    DeclarativeCommandTest::SetUp();
    manifest_ = manifestWith(kNewPassword, kNewToken);
    WriteFile("manifest.yaml", manifest_);
  }

  static void expectHidden(const ulvane::testing::ProcessResult& r) {
    for (const std::string& value : {kOldPassword, kOldToken, kNewPassword, kNewToken}) {
      EXPECT_EQ(r.out.find(value), std::string::npos) << value << " on standard output:\n" << r.out;
      EXPECT_EQ(r.err.find(value), std::string::npos) << value << " on standard error:\n" << r.err;
    }
  }

  std::string manifest_;
};

TEST_F(SecretRedactionTest, DiffsAndTheTraceShowDigestsOfTheOldAndTheNewValues) {
  sdk::App app;
  app.Key = sdk::AppKey{"acme", "web", "1.0"};
  app.Deployment = "kubernetes";
  app.DeploymentManifest = manifestWith(kOldPassword, kOldToken);
  platform_.AddApp("EU", app);

  const std::vector<Args> commands = {
      {"apply", "-f", deployment_, "--dry-run", "--diff", "--debug"},
      {"status", "-f", deployment_, "--diff", "--debug"},
  };
  for (const Args& args : commands) {
    SCOPED_TRACE(args.front());
    const auto r = Run(args);
    expectHidden(r);
    // The change shows as a change of digest, on the diff's lines for the key.
    EXPECT_NE(r.err.find("-  DB_PASSWORD: " + config::SecretDigest(kOldPassword)), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("+  DB_PASSWORD: " + config::SecretDigest(kNewPassword)), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("+  API_TOKEN: " + config::SecretDigest(kNewToken)), std::string::npos) << r.err;
    // The lines around them are as written.
    EXPECT_NE(r.err.find("\n type: Opaque\n data:\n"), std::string::npos) << r.err;
  }
}

TEST_F(SecretRedactionTest, AFailedCreationQuotingTheManifestShowsNoValueInTextOrJson) {
  // A platform that quotes the request in its refusal, as JSON and as the manifest's own text.
  platform_.Refuse("CreateApp", 400,
                   "{\"message\":\"manifest refused\",\"deployment_manifest\":" +
                       sdk::EncodeJSONString(manifest_) + "}\n" + manifest_);
  for (const std::string output : {"text", "json"}) {
    SCOPED_TRACE(output);
    server_.ClearRequests();
    const std::string events = WriteFile("events-" + output + ".jsonl", "");
    const std::string summary = WriteFile("summary-" + output + ".md", "");
    const auto r = Run({"apply", "-f", deployment_, "--auto-approve", "--debug", "--output", output,
                        "--events", events, "--summary-file", summary});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    expectHidden(r);
    // The event stream and the run's summary quote the same errors, masked alike.
    for (const std::string& path : {events, summary}) {
      std::ifstream in(path);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_NE(text.find("manifest refused"), std::string::npos) << path << ":\n" << text;
      for (const std::string& value : {kNewPassword, kNewToken})
        EXPECT_EQ(text.find(value), std::string::npos) << value << " in " << path << ":\n" << text;
    }
    const std::string& shown = output == "json" ? r.out : r.err;
    EXPECT_NE(shown.find("manifest refused"), std::string::npos) << shown;
    EXPECT_NE(shown.find(config::SecretDigest(kNewToken)), std::string::npos) << shown;
    // The trace's body is the one sent, its manifest's secrets hidden.
    EXPECT_NE(r.err.find("Request Body:\n"), std::string::npos);
    EXPECT_NE(r.err.find("DB_PASSWORD: " + config::SecretDigest(kNewPassword)), std::string::npos) << r.err;

    // The platform received the manifest intact.
    bool sent = false;
    for (const auto& request : server_.Requests()) {
      if (request.path != std::string(testing::kCtrlPath) + "CreateApp") continue;
      auto input = sdk::DecodeJSON<sdk::NewAppInput>(request.body, sdk::ApiVersion::V2);
      ASSERT_TRUE(input.has_value()) << request.body;
      EXPECT_EQ(input->App.DeploymentManifest, manifest_);
      sent = true;
    }
    EXPECT_TRUE(sent);
  }
}

}  // namespace
}  // namespace ulvane::cli
