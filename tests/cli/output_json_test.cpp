// --output json of the show and list commands, `version` and `config view`, as a process against a
// platform on 127.0.0.1.
#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <simdjson.h>

#include <array>
#include <regex>

#include "cli/cli_fixture.hpp"
#include "cli/commands/config_view.hpp"
#include "cli/commands/version.hpp"
#include "sdk/codec/describe.hpp"
#include "sdk/codec/json.hpp"
#include "sdk/http/curl_library.hpp"
#include "sdk/records.hpp"
#include "support/test_server.hpp"

namespace ulvane::cli {
namespace {

using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;
using sdk::ApiVersion;

constexpr const char* kCtrl = "/api/v1/auth/ctrl/";

Args cat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Args kAppArgs = {"--org", "acme", "--name", "web", "--version", "1.0", "--region", "EU"};
const Args kInstanceArgs = {"--org",  "acme",           "--name", "web-1",    "--cloudlet",
                            "munich", "--cloudlet-org", "edge",   "--region", "EU"};

// As the platform sends them: every field the records know, in wire order, and one they do not.
const std::string kAppReply =
    R"({"key":{"organization":"acme","name":"web","version":"1.0"},"deployment":"kubernetes",)"
    R"("image_path":"docker.io/acme/web:1.0","access_ports":"tcp:80","defaultFlavor":{"name":"m4.small"},)"
    R"("serverless_config":{"min":1},"deployment_manifest":"kind: Deployment\n<x> & y",)"
    R"("required_outbound_connections":[{"port_range_max":443,"port_range_min":443,"protocol":"tcp",)"
    R"("remote_cidr":"0.0.0.0/0"}],"global_id":"G-1","created_at":"2026-12-21T10:00:00Z","note":"dropped"})";
const std::string kAppV2 =
    R"({"key":{"organization":"acme","name":"web","version":"1.0"},"deployment":"kubernetes",)"
    R"("image_path":"docker.io/acme/web:1.0","access_ports":"tcp:80","defaultFlavor":{"name":"m4.small"},)"
    R"("serverless_config":{"min":1},"deployment_manifest":"kind: Deployment\n\u003cx\u003e \u0026 y",)"
    R"("required_outbound_connections":[{"port_range_max":443,"port_range_min":443,"protocol":"tcp",)"
    R"("remote_cidr":"0.0.0.0/0"}],"global_id":"G-1","created_at":"2026-12-21T10:00:00Z"})";
const std::string kAppV1 =
    R"({"key":{"organization":"acme","name":"web","version":"1.0"},"deployment":"kubernetes",)"
    R"("image_path":"docker.io/acme/web:1.0","defaultFlavor":{"name":"m4.small"},)"
    R"("serverless_config":{"min":1},"deployment_manifest":"kind: Deployment\n\u003cx\u003e \u0026 y",)"
    R"("required_outbound_connections":[{"port_range_max":443,"port_range_min":443,"protocol":"tcp",)"
    R"("remote_cidr":"0.0.0.0/0"}]})";
// An app with only its key: the lists and the free value are absent.
const std::string kBareApp = R"({"key":{"organization":"acme","name":"api"}})";
const std::string kBareAppOut = R"({"key":{"organization":"acme","name":"api"},"defaultFlavor":{"name":""},)"
                                R"("required_outbound_connections":null})";

const std::string kInstanceReply =
    R"({"key":{"organization":"acme","name":"web-1","cloudlet_key":{"organization":"edge","name":"munich"}},)"
    R"("app_key":{"organization":"acme","name":"web","version":"1.0"},)"
    R"("cloudlet_loc":{"latitude":48.1375,"longitude":11.575},"flavor":{"name":"m4.small"},"state":"Ready",)"
    R"("ingress_url":"https://web-1.edge","unique_id":"U-9","power_state":"PowerOn","fields":["1","2"]})";
const std::string kInstanceV2 = kInstanceReply;
const std::string kInstanceV1 =
    R"({"key":{"organization":"acme","name":"web-1","cloudlet_key":{"organization":"edge","name":"munich"}},)"
    R"("app_key":{"organization":"acme","name":"web","version":"1.0"},"flavor":{"name":"m4.small"},)"
    R"("state":"Ready","power_state":"PowerOn","fields":["1","2"]})";

// The stream form, which both API versions read.
std::string stream(std::initializer_list<std::string> records) {
  std::string out;
  for (const auto& r : records) out += R"({"data":)" + r + "}\n";
  return out;
}

template <typename T>
T decodeOrFail(const std::string& json, ApiVersion version) {
  auto decoded = sdk::DecodeJSON<T>(json, version);
  EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().Message()) << "\n" << json;
  return decoded ? *decoded : T{};
}

class OutputJSONTest : public CliProcessTest {
 protected:
  ulvane::testing::ProcessResult Run(const Args& args, const Env& env = {}) {
    return Ulvane(cat({args, {"--base-url", server_.BaseURL()}}), env);
  }

  ulvane::testing::TestServer server_;
};

// The golden wire form of each record in each API version, and the JSON read back describes the
// same record as the text output.
TEST_F(OutputJSONTest, RecordsInTheWireFormOfTheirVersion) {
  struct Case {
    const char* what;
    Args args;
    std::string op;
    int status;
    std::string reply;
    std::string v2, v1;   // standard output in JSON mode
    bool list, instance;  // to read it back
  };
  const Case cases[] = {
      {"app show", cat({{"app", "show"}, kAppArgs}), "ShowApp", 200, stream({kAppReply}), kAppV2, kAppV1,
       false, false},
      {"app list",
       {"app", "list", "-o", "acme", "-r", "EU"},
       "ShowApp",
       200,
       stream({kAppReply, kBareApp}),
       "[" + kAppV2 + "," + kBareAppOut + "]",
       "[" + kAppV1 + "," + kBareAppOut + "]",
       true,
       false},
      {"app list of nothing",
       {"app", "list", "-o", "acme", "-r", "EU"},
       "ShowApp",
       404,
       "",
       "[]",
       "[]",
       true,
       false},
      {"instance show", cat({{"instance", "show"}, kInstanceArgs}), "ShowAppInst", 200,
       stream({kInstanceReply}), kInstanceV2, kInstanceV1, false, true},
      {"instance list", cat({{"instance", "list"}, kInstanceArgs}), "ShowAppInst", 200,
       stream({kInstanceReply, kInstanceReply}), "[" + kInstanceV2 + "," + kInstanceV2 + "]",
       "[" + kInstanceV1 + "," + kInstanceV1 + "]", true, true},
  };
  for (const auto& c : cases) {
    server_.Reply(kCtrl + c.op, c.status, c.reply);
    for (ApiVersion version : {ApiVersion::V2, ApiVersion::V1}) {
      const Args versionArgs = {"--api-version", version == ApiVersion::V1 ? "v1" : "v2"};
      const std::string what = std::string(c.what) + (version == ApiVersion::V1 ? " v1" : " v2");
      auto json = Run(cat({c.args, versionArgs, {"--output", "json"}}));
      auto text = Run(cat({c.args, versionArgs}));
      ASSERT_EQ(json.exitCode, 0) << what << "\n" << json.out << json.err;
      EXPECT_EQ(json.out, (version == ApiVersion::V1 ? c.v1 : c.v2) + "\n") << what;
      EXPECT_EQ(json.err, "") << what;
      ASSERT_EQ(text.exitCode, 0) << what;

      // The text output minus its heading line is the records' detailed form, one per line.
      std::string described;
      if (c.instance && c.list) {
        for (const auto& r : decodeOrFail<std::vector<sdk::AppInstance>>(json.out, version))
          described += sdk::Describe(r, version) + "\n";
      } else if (c.instance) {
        described = sdk::Describe(decodeOrFail<sdk::AppInstance>(json.out, version), version) + "\n";
      } else if (c.list) {
        for (const auto& r : decodeOrFail<std::vector<sdk::App>>(json.out, version))
          described += sdk::Describe(r, version) + "\n";
      } else {
        described = sdk::Describe(decodeOrFail<sdk::App>(json.out, version), version) + "\n";
      }
      EXPECT_EQ(text.out.substr(text.out.find('\n') + 1), described) << what;
    }
  }
  // --output text is the default form.
  auto plain = Run({"instance", "list", "-o", "acme", "-n", "web-1", "-c", "munich", "--cloudlet-org", "edge",
                    "-r", "EU"});
  auto explicitText = Run({"instance", "list", "-o", "acme", "-n", "web-1", "-c", "munich", "--cloudlet-org",
                           "edge", "-r", "EU", "--output", "json", "--output=text"});
  EXPECT_EQ(explicitText.exitCode, 0);
  EXPECT_EQ(explicitText.out, plain.out);
}

// In JSON mode standard output holds the JSON value or nothing: the note of the settings file,
// every failure and every usage error go to standard error with their usual texts and status.
TEST_F(OutputJSONTest, NothingButJSONOnStandardOutput) {
  const std::string cfg = WriteFile(".ulvane.yaml", "username: ops\n");
  const std::string note = "Using config file: " + cfg + "\n";

  server_.Reply(std::string(kCtrl) + "ShowApp", 200, stream({kBareApp}));
  auto ok = Run({"app", "list", "-o", "acme", "-r", "EU", "--output", "json"});
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(ok.out, "[" + kBareAppOut + "]\n");
  EXPECT_EQ(ok.err, note);

  struct Case {
    Args args;
    std::string op;
    int status;
    std::string reply;
    std::string message;  // the command's failure line, as in text mode
  };
  const Case cases[] = {
      {cat({{"app", "show"}, kAppArgs}), "ShowApp", 404, "",
       "Error showing app: app acme/web version 1.0 in region EU: resource not found"},
      {{"app", "list", "-o", "acme", "-r", "EU"},
       "ShowApp",
       400,
       "bad",
       R"(Error listing apps: API error: {"status_code":400,"messages":["ShowApps failed with status 400","bad"]})"},
      {cat({{"instance", "show"}, kInstanceArgs}), "ShowAppInst", 200, "[]",
       "Error showing app instance: app instance acme/web-1 in region EU: resource not found"},
      {cat({{"instance", "list"}, kInstanceArgs}), "ShowAppInst", 403, "denied",
       R"(Error listing app instances: API error: {"status_code":403,"messages":["ShowAppInstances failed with status 403","denied"]})"},
  };
  for (const auto& c : cases) {
    server_.Reply(kCtrl + c.op, c.status, c.reply);
    const std::string what = ::testing::PrintToString(c.args);
    auto text = Run(c.args);
    auto json = Run(cat({c.args, {"--output", "json"}}));
    EXPECT_EQ(text.exitCode, 1) << what;
    EXPECT_EQ(json.exitCode, 1) << what;
    EXPECT_EQ(text.out, note + c.message + "\n") << what;
    EXPECT_EQ(json.out, "") << what;
    EXPECT_EQ(json.err, note + c.message + "\n") << what;
  }

  // The base-URL check, with its masking.
  auto badURL = Ulvane({"app", "show", "-o", "acme", "-n", "web", "-r", "EU", "--output", "json",
                        "--base-url", "https://ops:S3cr3t@example.com"});
  EXPECT_EQ(badURL.exitCode, 1);
  EXPECT_EQ(badURL.out, "");
  EXPECT_EQ(badURL.err, note +
                            "Error parsing baseURL: 'https://ops:xxxxx@example.com' with error: user and or "
                            "password should not be set\n");

  // Usage errors: the parser's report alone, on standard error.
  const std::string help = Ulvane({"app", "show", "-h"}).out;
  auto missing = Run({"app", "show", "-o", "acme", "-r", "EU", "--output", "json"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, note + "Error: --name is required\n" + help);
  auto unknown = Run({"app", "show", "--output", "json", "--bogus"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "Error: The following argument was not expected: --bogus\n" + help);
}

TEST_F(OutputJSONTest, OutputIsOnlyTextOrJSON) {
  const std::string message = "--output: unknown output format \"yaml\" (use text or json)";
  // The lists also offer tables; nothing else does.
  const std::string listMessage = "--output: unknown output format \"yaml\" (use text, json or table)";
  const std::string tableMessage = "--output: unknown output format \"table\" (use text or json)";
  for (const auto& [args, want] :
       {std::pair{Args{"app", "list", "-o", "acme", "-r", "EU", "--output", "yaml"}, listMessage},
        std::pair{Args{"instance", "list", "--output", "yaml"}, listMessage},
        std::pair{Args{"app", "show", "--output", "table"}, tableMessage},
        std::pair{Args{"version", "--output=yaml"}, message},
        std::pair{Args{"config", "view", "--output", "yaml"}, message}}) {
    auto r = Ulvane(args);
    const std::string what = ::testing::PrintToString(args);
    EXPECT_EQ(r.exitCode, 1) << what;
    EXPECT_EQ(r.out, want + "\n") << what;
    EXPECT_TRUE(r.err.starts_with("Error: " + want + "\n")) << what << "\n" << r.err;
    EXPECT_EQ(server_.Requests().size(), 0u);
  }
  // Only where it is offered; and -o stays the organization.
  for (const Args& args :
       {Args{"app", "create", "--output", "json"}, Args{"instance", "delete", "--output=json"},
        Args{"--output", "json", "app", "list"}}) {
    auto r = Ulvane(args);
    EXPECT_EQ(r.exitCode, 1) << ::testing::PrintToString(args);
    EXPECT_NE(r.out.find("--output"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.starts_with("The following argument")) << r.out;
  }
  server_.Reply(std::string(kCtrl) + "ShowApp", 404, "");
  auto org = Run({"app", "list", "-o", "json", "-r", "EU"});
  EXPECT_EQ(org.out, "Applications:\n");
}

TEST_F(OutputJSONTest, VersionNamesTheBuildAndTheLinkedLibraries) {
  auto text = Ulvane({"version"});
  auto json = Ulvane({"version", "--output", "json"});
  ASSERT_EQ(text.exitCode, 0);
  ASSERT_EQ(json.exitCode, 0);
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(json.err, "");
  const VersionInfo info = decodeOrFail<VersionInfo>(json.out, ApiVersion::V2);
  EXPECT_EQ(info.formatVersion, 1);
  EXPECT_EQ(info.version, ULVANE_PROJECT_VERSION);
  EXPECT_FALSE(info.commit.empty());
  EXPECT_TRUE(std::regex_match(info.compiler, std::regex(R"((GCC|Clang) \d+\.\d+\.\d+)"))) << info.compiler;
  // The libraries this test runs with are the ones the program was linked with.
  auto curl = sdk::http::Curl();
  ASSERT_TRUE(curl) << curl.error().Message();
  EXPECT_EQ(info.libraries.libcurl, (*curl)->version_info(CURLVERSION_NOW)->version);
  EXPECT_EQ(info.libraries.openssl, OpenSSL_version(OPENSSL_VERSION_STRING));
  EXPECT_EQ(info.libraries.simdjson, std::to_string(simdjson::SIMDJSON_VERSION_MAJOR) + "." +
                                         std::to_string(simdjson::SIMDJSON_VERSION_MINOR) + "." +
                                         std::to_string(simdjson::SIMDJSON_VERSION_REVISION));
  EXPECT_TRUE(std::regex_match(info.libraries.yamlCpp, std::regex(R"(\d+\.\d+\.\d+)")))
      << info.libraries.yamlCpp;
  EXPECT_EQ(text.out, "ulvane " + info.version + "\ncommit: " + info.commit + "\ncompiler: " + info.compiler +
                          "\nlibcurl: " + info.libraries.libcurl + "\nOpenSSL: " + info.libraries.openssl +
                          "\nyaml-cpp: " + info.libraries.yamlCpp + "\nsimdjson: " + info.libraries.simdjson +
                          "\n");
  // A settings file is noted as for any command, on standard error in JSON mode.
  const std::string cfg = WriteFile(".ulvane.yaml", "");
  EXPECT_EQ(Ulvane({"version"}).out, "Using config file: " + cfg + "\n" + text.out);
  auto noted = Ulvane({"version", "--output", "json"});
  EXPECT_EQ(noted.out, json.out);
  EXPECT_EQ(noted.err, "Using config file: " + cfg + "\n");
}

// --version belongs to the root: after a command it is that command's own (the application
// version) or, where a command has none, as unknown as before.
TEST_F(OutputJSONTest, VersionFlagOfTheRoot) {
  const std::string line = std::string("ulvane ") + ULVANE_PROJECT_VERSION + "\n";
  EXPECT_EQ(Ulvane({"--version"}).out, line);
  EXPECT_EQ(Ulvane({"version"}).out.substr(0, line.size()), line);
  EXPECT_EQ(Ulvane({"--version"}).exitCode, 0);
  for (const Args& args : {Args{"apply", "--version"}, Args{"version", "--version"},
                           Args{"instance", "show", "--version"}, Args{"--version", "config", "view"}}) {
    auto r = Ulvane(args);
    EXPECT_EQ(r.exitCode, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "The following argument was not expected: --version\n")
        << ::testing::PrintToString(args);
    EXPECT_TRUE(r.err.starts_with("Error: The following argument was not expected: --version\n")) << r.err;
  }
  // Help lists it on the root only, not among the options a command inherits.
  EXPECT_NE(Ulvane({"--help"}).out.find("--version"), std::string::npos);
  EXPECT_EQ(Ulvane({"apply", "--help"}).out.find("--version"), std::string::npos);
  // JSON mode keeps standard output for JSON.
  auto json = Ulvane({"version", "--output", "json", "--version"});
  EXPECT_EQ(json.exitCode, 1);
  EXPECT_EQ(json.out, "");
  // Where the command has one, --version is the application version, as always.
  auto app = Ulvane({"app", "show", "--org", "acme", "--name", "web", "--region", "EU", "--version", "1.0",
                     "--base-url", "x"});
  EXPECT_EQ(app.exitCode, 1);
  EXPECT_EQ(app.out, "Error parsing baseURL: 'x' with error: schema should be set (add https://)\n");
}

class ConfigViewTest : public CliProcessTest {};

// Each setting from each layer; the JSON read back, and the table.
TEST_F(ConfigViewTest, OriginOfEachSetting) {
  const std::string secret = "S3cr3tPw";
  struct Want {
    std::string value;  // "(set)" / "(not set)" for the password
    std::string origin, source;
  };
  struct Case {
    const char* what;
    Args args;
    Env env;
    std::string file;  // settings-file text in HOME/.ulvane.yaml; none when empty
    Want baseURL, username, password, apiVersion;
  };
  const std::string path = (home_ / ".ulvane.yaml").string();
  const Case cases[] = {
      {"defaults",
       {},
       {},
       "",
       {"", "default", ""},
       {"", "default", ""},
       {"(not set)", "default", ""},
       {"v2", "default", ""}},
      {"options",
       {"--base-url", "https://opt.example", "--username", "u-opt", "--password", secret, "--api-version",
        "V1"},
       {{"ULVANE_BASE_URL", "https://env.example"}},
       "",
       {"https://opt.example", "option", "--base-url"},
       {"u-opt", "option", "--username"},
       {"(set)", "option", "--password"},
       {"V1", "option", "--api-version"}},
      {"environment",
       {},
       {{"ULVANE_BASE_URL", "https://env.example"},
        {"ULVANE_USERNAME", "u-env"},
        {"ULVANE_PASSWORD", secret},
        {"ULVANE_API_VERSION", "v1"}},
       "base_url: https://file.example\n",
       {"https://env.example", "environment", "ULVANE_BASE_URL"},
       {"u-env", "environment", "ULVANE_USERNAME"},
       {"(set)", "environment", "ULVANE_PASSWORD"},
       {"v1", "environment", "ULVANE_API_VERSION"}},
      {"settings file, an empty variable counting as unset",
       {},
       {{"ULVANE_PASSWORD", ""}},
       "base_url: https://file.example\nusername: u-file\npassword: " + secret + "\napi_version: v1\n",
       {"https://file.example", "file", path},
       {"u-file", "file", path},
       {"(set)", "file", path},
       {"v1", "file", path}},
      {"a password in the base URL is masked",
       {"--base-url", "HTTPS://ops:" + secret + "@example.com"},
       {},
       "",
       {"https://ops:xxxxx@example.com", "option", "--base-url"},
       {"", "default", ""},
       {"(not set)", "default", ""},
       {"v2", "default", ""}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(home_ / ".ulvane.yaml");
    if (!c.file.empty()) {
      WriteFile(".ulvane.yaml", c.file);
      // Only its owner reads it, as a file with a password should be.
      std::filesystem::permissions(path, std::filesystem::perms(0600));
    }
    const std::string note = c.file.empty() ? "" : "Using config file: " + path + "\n";
    auto json = Ulvane(cat({{"config", "view", "--output", "json"}, c.args}), c.env);
    auto text = Ulvane(cat({{"config", "view"}, c.args}), c.env);
    ASSERT_EQ(json.exitCode, 0) << c.what << "\n" << json.err;
    ASSERT_EQ(text.exitCode, 0) << c.what << "\n" << text.err;
    EXPECT_EQ(json.err, note) << c.what;
    EXPECT_EQ(text.err, "") << c.what;
    for (const auto* r : {&json, &text}) {
      EXPECT_EQ(r->out.find(secret), std::string::npos) << c.what << "\n" << r->out;
      EXPECT_EQ(r->err.find(secret), std::string::npos) << c.what << "\n" << r->err;
    }

    const SettingsView view = decodeOrFail<SettingsView>(json.out, ApiVersion::V2);
    EXPECT_EQ(view.formatVersion, 1);
    EXPECT_EQ(view.settingsFile, c.file.empty() ? std::nullopt : std::optional<std::string>(path)) << c.what;
    const std::pair<const SettingView*, const Want*> pairs[] = {{&view.settings.baseURL, &c.baseURL},
                                                                {&view.settings.username, &c.username},
                                                                {&view.settings.password, &c.password},
                                                                {&view.settings.apiVersion, &c.apiVersion}};
    std::vector<std::array<std::string, 3>> rows;
    const char* keys[] = {"base_url", "username", "password", "api_version"};
    for (std::size_t i = 0; i < 4; i++) {
      const auto& [got, want] = pairs[i];
      const std::string what = std::string(c.what) + ": " + keys[i];
      if (got == &view.settings.password) {
        EXPECT_FALSE(got->value.has_value()) << what;
        EXPECT_EQ(got->set, want->value == "(set)") << what;
      } else {
        EXPECT_EQ(got->value, want->value) << what;
        EXPECT_EQ(got->set, !want->value.empty()) << what;
      }
      EXPECT_EQ(got->origin, want->origin) << what;
      EXPECT_EQ(got->source, want->source) << what;
      std::string origin = want->origin == "option"        ? "option " + want->source
                           : want->origin == "environment" ? "environment variable " + want->source
                           : want->origin == "file"        ? "settings file " + want->source
                                                           : "default";
      rows.push_back({keys[i], want->value.empty() ? "(not set)" : want->value, origin});
    }
    // The table: columns two blanks apart, as wide as their longest entry.
    std::size_t width = 5;
    for (const auto& row : rows) width = std::max(width, row[1].size());
    std::string want = "KEY          VALUE" + std::string(width - 5 + 2, ' ') + "ORIGIN\n";
    for (const auto& row : rows) {
      want += row[0] + std::string(13 - row[0].size(), ' ') + row[1] +
              std::string(width - row[1].size() + 2, ' ') + row[2] + "\n";
    }
    EXPECT_EQ(text.out, note + want) << c.what;
  }
}

// The settings file named by --config shows with its path; one that is missing or malformed was
// not read and shows as none.
TEST_F(ConfigViewTest, NamedSettingsFile) {
  const std::string named = WriteFile("named.yaml", "username: u-named\n");
  const std::string broken = WriteFile("broken.yaml", "username: [\n");
  WriteFile(".ulvane.yaml", "username: u-home\n");
  auto r = Ulvane({"config", "view", "--output", "json", "--config", named});
  auto view = decodeOrFail<SettingsView>(r.out, ApiVersion::V2);
  EXPECT_EQ(view.settingsFile, named);
  EXPECT_EQ(view.settings.username.value, "u-named");
  EXPECT_EQ(view.settings.username.source, named);
  for (const std::string& unread : {broken, (home_ / "missing.yaml").string()}) {
    auto u = Ulvane({"config", "view", "--output", "json", "--config", unread});
    auto v = decodeOrFail<SettingsView>(u.out, ApiVersion::V2);
    EXPECT_EQ(v.settingsFile, std::nullopt) << unread;
    EXPECT_EQ(v.settings.username.origin, "default") << unread;
    EXPECT_TRUE(u.err.starts_with("Warning: settings file " + unread + " is ignored: ")) << u.err;
  }
  // `config` alone is a group: its help, without reading the settings.
  auto group = Ulvane({"config"});
  EXPECT_EQ(group.exitCode, 0);
  EXPECT_NE(group.out.find("Usage: ulvane config"), std::string::npos) << group.out;
  EXPECT_NE(group.out.find("view"), std::string::npos) << group.out;
  EXPECT_EQ(group.out.find("Using config file:"), std::string::npos);
}

}  // namespace
}  // namespace ulvane::cli
