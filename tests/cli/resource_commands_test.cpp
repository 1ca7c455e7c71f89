// The app and instance commands as a process against a platform on 127.0.0.1.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "cli/cli_fixture.hpp"
#include "sdk/codec/describe.hpp"
#include "sdk/codec/json.hpp"
#include "sdk/records.hpp"
#include "support/test_server.hpp"

namespace ulvane::cli {
namespace {

using Args = std::vector<std::string>;
using sdk::ApiVersion;

// A plain pointer: adding a std::string to it works, but adding a literal does not, which is why
// some tests wrap it in std::string first.
constexpr const char* kCtrl = "/api/v1/auth/ctrl/";

const Args kAppArgs = {"--org", "acme", "--name", "web", "--version", "1.0", "--region", "EU"};
// Names no app and no flavor; the tests that create an instance add them.
const Args kInstanceArgs = {"--org",  "acme",           "--name", "web-1",    "--cloudlet",
                            "munich", "--cloudlet-org", "edge",   "--region", "EU"};

// Joins the parts in order, so a command, the shared options and a row's extras make one argument
// list. {"app", "show"} and kAppArgs give 2 + 8 = 10 arguments; an empty part adds nothing.
Args cat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const char* kAppJSON = R"({"key":{"organization":"acme","name":"web","version":"1.0"}})";
// The text form of kAppJSON in version 2. Fields the JSON leaves out are still printed, with an
// empty or zero value, so a new field in the record changes this string.
const char* kAppV2 =
    "{msg:{Message:} Key:{Organization:acme Name:web Version:1.0} Deployment: ImageType: ImagePath: "
    "AccessPorts: "
    "AllowServerless:false DefaultFlavor:{Name:} ServerlessConfig:<nil> DeploymentGenerator: "
    "DeploymentManifest: "
    "RequiredOutboundConnections:[] GlobalID: CreatedAt: UpdatedAt: Fields:[]}";
// Version 1 has no AccessPorts, GlobalID, CreatedAt or UpdatedAt; the rest is the same, in the
// same order.
const char* kAppV1 =
    "{msg:{Message:} Key:{Organization:acme Name:web Version:1.0} Deployment: ImageType: ImagePath: "
    "AllowServerless:false DefaultFlavor:{Name:} ServerlessConfig:<nil> DeploymentGenerator: "
    "DeploymentManifest: "
    "RequiredOutboundConnections:[] Fields:[]}";
// The key and the app key match kInstanceArgs and kAppArgs, so the same record serves as the
// answer to show and to list.
const char* kInstanceJSON =
    R"({"key":{"organization":"acme","name":"web-1","cloudlet_key":{"organization":"edge","name":"munich"}},)"
    R"("app_key":{"organization":"acme","name":"web","version":"1.0"},"flavor":{"name":"m4.small"},"state":"Ready"})";
const char* kInstanceV2 =
    "{msg:{Message:} Key:{Organization:acme Name:web-1 CloudletKey:{Organization:edge Name:munich}} "
    "AppKey:{Organization:acme Name:web Version:1.0} CloudletLoc:{Latitude:0 Longitude:0} "
    "Flavor:{Name:m4.small} "
    "State:Ready IngressURL: UniqueID: CreatedAt: UpdatedAt: PowerState: Fields:[]}";
// Compared with version 2, CloudletLoc, IngressURL, UniqueID, CreatedAt and UpdatedAt are absent.
const char* kInstanceV1 =
    "{msg:{Message:} Key:{Organization:acme Name:web-1 CloudletKey:{Organization:edge Name:munich}} "
    "AppKey:{Organization:acme Name:web Version:1.0} Flavor:{Name:m4.small} State:Ready PowerState: "
    "Fields:[]}";

class ResourceCommandTest : public CliProcessTest {
 protected:
  // ulvane against the test server.
  ulvane::testing::ProcessResult Run(const Args& args, const std::map<std::string, std::string>& env = {}) {
    // The address goes last, after the options of the test. A test that needs another base URL
    // calls Ulvane directly.
    return Ulvane(cat({args, {"--base-url", server_.BaseURL()}}), env);
  }
  // The bodies the platform received at `op`.
  std::vector<std::string> bodies(const std::string& op) {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) {
      // Compares the whole path, so a login or another operation is not counted. The bodies keep
      // the order of arrival and cover everything since the last ClearRequests.
      if (r.path == kCtrl + op) out.push_back(r.body);
    }
    return out;
  }
  // The single body received at `op`, decoded.
  template <typename T>
  T received(const std::string& op, ApiVersion version) {
    // Expects exactly one body, so a test that used the operation before must call ClearRequests
    // first. The checks are not fatal, as the function has to return a value: on failure the
    // caller goes on with an empty record and its field checks fail too.
    auto all = bodies(op);
    EXPECT_EQ(all.size(), 1u) << op;
    if (all.empty()) return T{};
    auto decoded = sdk::DecodeJSON<T>(all.front(), version);
    EXPECT_TRUE(decoded) << all.front();
    return decoded ? *decoded : T{};
  }

  // A member of the fixture, which GoogleTest builds anew for each test, so replies and recorded
  // requests do not carry over from one test to another.
  ulvane::testing::TestServer server_;
};

TEST_F(ResourceCommandTest, SuccessOutputs) {
  struct Case {
    Args args;
    std::string op;
    std::string reply;
    std::string want;
  };
  // The second app has no version, which must print as an empty "Version:" and not disappear from
  // the text.
  const std::string apps =
      std::string("[") + kAppJSON + "," + R"({"key":{"organization":"acme","name":"api"}})" + "]";
  // Besides the plain cases, the rows cover an empty list, which still prints its heading and
  // succeeds, and deletions answered with an empty body. Creating an instance needs a body that
  // can be parsed: the empty one fails in FailuresGoToStandardOutput.
  const Case cases[] = {
      {cat({{"app", "create"}, kAppArgs}), "CreateApp", "{}", "Application created successfully\n"},
      {cat({{"app", "show"}, kAppArgs}), "ShowApp", std::string("[") + kAppJSON + "]",
       std::string("Application details:\n") + kAppV2 + "\n"},
      {{"app", "list", "-o", "acme", "-r", "EU"},
       "ShowApp",
       apps,
       std::string("Applications:\n") + kAppV2 + "\n" +
           "{msg:{Message:} Key:{Organization:acme Name:api Version:} Deployment: ImageType: ImagePath: "
           "AccessPorts: "
           "AllowServerless:false DefaultFlavor:{Name:} ServerlessConfig:<nil> DeploymentGenerator: "
           "DeploymentManifest: RequiredOutboundConnections:[] GlobalID: CreatedAt: UpdatedAt: Fields:[]}\n"},
      {{"app", "list", "-o", "acme", "-r", "EU"}, "ShowApp", "[]", "Applications:\n"},
      {cat({{"app", "delete"}, kAppArgs}), "DeleteApp", "", "Application deleted successfully\n"},
      {cat({{"instance", "create"}, kInstanceArgs, {"--app", "web", "--flavor", "m4.small"}}),
       "CreateAppInst", R"({"data":{"message":"Creating"}})", "Application instance created successfully\n"},
      {cat({{"instance", "show"}, kInstanceArgs}), "ShowAppInst", std::string("[") + kInstanceJSON + "]",
       std::string("Application instance details:\n") + kInstanceV2 + "\n"},
      {cat({{"instance", "list"}, kInstanceArgs}), "ShowAppInst",
       std::string("[") + kInstanceJSON + "," + kInstanceJSON + "]",
       std::string("Application instances:\n") + kInstanceV2 + "\n" + kInstanceV2 + "\n"},
      {cat({{"instance", "delete"}, kInstanceArgs}), "DeleteAppInst", "",
       "Application instance deleted successfully\n"},
  };
  for (const auto& c : cases) {
    // The server is shared by all rows, so without this the counts below would add up from row to
    // row.
    server_.ClearRequests();
    server_.Reply(kCtrl + c.op, 200, c.reply);
    auto r = Run(c.args);
    std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exitCode, 0) << what << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, c.want) << what;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(bodies(c.op).size(), 1u) << what;
    // Together with the check before it this shows that the command sends its one request and
    // nothing else, such as a login, when no credentials are set.
    EXPECT_EQ(server_.Requests().size(), 1u) << what;
  }
}

// A 404 answer to a deletion counts as success, as before, with a note on standard error that
// nothing was deleted; the specified standard output is unchanged.
TEST_F(ResourceCommandTest, DeletingWhatIsNotThereSaysSo) {
  struct Case {
    Args args;
    std::string op;
    std::string out;
    std::string note;
  };
  // The note names the thing in full, so a mistyped option can be spotted: organization, name and
  // version for an app; organization, name, cloudlet and region for an instance.
  const Case cases[] = {
      {cat({{"app", "delete"}, kAppArgs}), "DeleteApp", "Application deleted successfully\n",
       "Note: the platform has no app acme/web version 1.0 in region EU (it answered 404): nothing was there "
       "to delete\n"},
      {cat({{"instance", "delete"}, kInstanceArgs}), "DeleteAppInst",
       "Application instance deleted successfully\n",
       "Note: the platform has no app instance acme/web-1 on edge:munich in region EU (it answered 404): "
       "nothing was there to delete\n"},
  };
  for (const auto& c : cases) {
    // The two versions send different bodies for a deletion, but a 404 must end the same way in
    // both.
    for (const std::string version : {"v1", "v2"}) {
      SCOPED_TRACE(c.op + " " + version);
      // The platform's own message does not appear in the expected output; the note replaces it.
      server_.Reply(kCtrl + c.op, 404, R"({"message":"not found"})");
      auto r = Run(cat({c.args, {"--api-version", version}}));
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.note);
    }
  }
}

// -o is the organization of the resource commands: a format name given to it runs the command for
// an organization of that name, and says so on standard error.
TEST_F(ResourceCommandTest, AFormatNameGivenToDashOIsNoted) {
  // One empty answer serves every row, since the rows differ in their arguments alone.
  server_.Reply(std::string(kCtrl) + "ShowApp", 200, "[]");
  struct Case {
    Args args;
    std::string hint;
  };
  // The first three rows give the format name in the three spellings of a short option: apart,
  // joined and with "=", which is not part of the value. The others must stay silent: an ordinary
  // organization, the long --org, which leaves no doubt, and a real --output.
  const Case cases[] = {
      {{"app", "list", "-o", "json", "-r", "EU"},
       "Hint: -o is --org here; for the output format use --output json\n"},
      {{"app", "list", "-r", "EU", "-otable"},
       "Hint: -o is --org here; for the output format use --output table\n"},
      {{"app", "list", "-r", "EU", "-o=text"},
       "Hint: -o is --org here; for the output format use --output text\n"},
      {{"app", "list", "-o", "acme", "-r", "EU"}, ""},
      {{"app", "list", "--org", "json", "-r", "EU"}, ""},
      {{"app", "list", "-o", "acme", "-r", "EU", "--output", "json"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    server_.ClearRequests();
    auto r = Run(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, c.hint);
    // Just the row that ends in "--output json" prints JSON. The rows that give a format name to
    // -o still print the text heading, which shows that the name was not taken as a format.
    EXPECT_EQ(r.out, c.args.back() == "json" && c.args[c.args.size() - 2] == "--output" ? "[]\n"
                                                                                        : "Applications:\n");
  }
  // The organization sent is the one typed.
  server_.ClearRequests();
  Run({"app", "list", "-o", "json", "-r", "EU"});
  const auto sent = received<sdk::AppFilter>("ShowApp", ApiVersion::V2);
  EXPECT_EQ(sent.App.Key.Organization, "json");
}

TEST_F(ResourceCommandTest, OptionsReachTheRightFields) {
  server_.Reply(std::string(kCtrl) + "CreateApp", 200, "{}");
  // Uses the short options, while the other tests mostly use the long ones. A failed run stops the
  // test, as there would be no body worth decoding.
  ASSERT_EQ(Run(cat({{"app", "create"}, {"-o", "acme", "-n", "web", "-v", "1.0", "-r", "EU"}})).exitCode, 0);
  auto app = received<sdk::NewAppInput>("CreateApp", ApiVersion::V2);
  EXPECT_EQ(app.Region, "EU");
  EXPECT_EQ(app.App.Key.Organization, "acme");
  EXPECT_EQ(app.App.Key.Name, "web");
  EXPECT_EQ(app.App.Key.Version, "1.0");
  // An option that was not given leaves its field empty; no default is filled in.
  EXPECT_EQ(app.App.Deployment, "");

  // The app id is accepted by create and sent nowhere.
  server_.Reply(std::string(kCtrl) + "CreateAppInst", 200, R"({"data":{"message":"Creating"}})");
  ASSERT_EQ(Run(cat({{"instance", "create"},
                     {"-o", "acme", "-n", "web-1", "-c", "munich", "--cloudlet-org", "edge", "-r", "EU", "-a",
                      "web", "-v", "1.0", "-f", "m4.small", "-i", "ID-4711"}}))
                .exitCode,
            0);
  ASSERT_EQ(bodies("CreateAppInst").size(), 1u);
  // Searches the raw body, so the id would be found in whatever field it had been put.
  EXPECT_EQ(bodies("CreateAppInst").front().find("ID-4711"), std::string::npos);
  auto inst = received<sdk::NewAppInstanceInput>("CreateAppInst", ApiVersion::V2);
  EXPECT_EQ(inst.Region, "EU");
  EXPECT_EQ(inst.AppInst.Key.Organization, "acme");
  EXPECT_EQ(inst.AppInst.Key.Name, "web-1");
  EXPECT_EQ(inst.AppInst.Key.CloudletKey.Organization, "edge");
  EXPECT_EQ(inst.AppInst.Key.CloudletKey.Name, "munich");
  // The app's organization has no option of its own here: --org fills both the instance key and
  // the app key.
  EXPECT_EQ(inst.AppInst.AppKey.Organization, "acme");
  EXPECT_EQ(inst.AppInst.AppKey.Name, "web");
  EXPECT_EQ(inst.AppInst.AppKey.Version, "1.0");
  EXPECT_EQ(inst.AppInst.Flavor.Name, "m4.small");

  // app list without --name: only the organization of the key is sent.
  server_.Reply(std::string(kCtrl) + "ShowApp", 200, "[]");
  ASSERT_EQ(Run({"app", "list", "-o", "acme", "-r", "EU"}).exitCode, 0);
  // No ClearRequests is needed, as this is the first request to ShowApp in this test.
  ASSERT_EQ(bodies("ShowApp").size(), 1u);
  // The brace right after the organization is part of the check: an empty name and version are
  // left out of the key, not sent as empty strings.
  EXPECT_NE(bodies("ShowApp").front().find(R"("key":{"organization":"acme"})"), std::string::npos)
      << bodies("ShowApp").front();

  // instance show without --app-id: an app key with all three fields empty (the organization is
  // always written).
  server_.Reply(std::string(kCtrl) + "ShowAppInst", 200, std::string("[") + kInstanceJSON + "]");
  ASSERT_EQ(Run(cat({{"instance", "show"}, kInstanceArgs})).exitCode, 0);
  ASSERT_EQ(bodies("ShowAppInst").size(), 1u);
  EXPECT_NE(bodies("ShowAppInst").front().find(R"("app_key":{"organization":""})"), std::string::npos)
      << bodies("ShowAppInst").front();
  // The show command above used the same operation, and its body would make received count two.
  server_.ClearRequests();

  // The app id narrows the listing as the app key's name, and nothing else of the key is set.
  server_.Reply(std::string(kCtrl) + "ShowAppInst", 200, "[]");
  ASSERT_EQ(Run(cat({{"instance", "list"}, kInstanceArgs, {"--app-id", "ID-4711"}})).exitCode, 0);
  auto filter = received<sdk::AppInstanceFilter>("ShowAppInst", ApiVersion::V2);
  EXPECT_EQ(filter.Region, "EU");
  EXPECT_EQ(filter.AppInstance.Key.Name, "web-1");
  EXPECT_EQ(filter.AppInstance.Key.CloudletKey.Organization, "edge");
  // The same option that create ignores is used as a filter here. The organization must stay
  // empty, though --org was given, because it belongs to the instance key.
  EXPECT_EQ(filter.AppInstance.AppKey.Name, "ID-4711");
  EXPECT_EQ(filter.AppInstance.AppKey.Organization, "");
  EXPECT_EQ(filter.AppInstance.AppKey.Version, "");
}

TEST_F(ResourceCommandTest, FailuresGoToStandardOutput) {
  struct Case {
    Args args;
    std::string op;
    int status;
    std::string reply;
    std::string want;
  };
  // The messages name operations such as ShowApps or CreateAppInstance, not the last part of the
  // path, ShowApp or CreateAppInst. A 404 and an empty array both become "resource not found" for
  // show, and an empty body on an error status still yields a second, empty message.
  const Case cases[] = {
      {cat({{"app", "create"}, kAppArgs}), "CreateApp", 409, "exists",
       R"(Error creating app: API error: {"status_code":409,"messages":["CreateApp failed with status 409","exists"]})"},
      {cat({{"app", "show"}, kAppArgs}), "ShowApp", 404, "",
       "Error showing app: app acme/web version 1.0 in region EU: resource not found"},
      {{"app", "list", "-o", "acme", "-r", "EU"},
       "ShowApp",
       400,
       "bad",
       R"(Error listing apps: API error: {"status_code":400,"messages":["ShowApps failed with status 400","bad"]})"},
      {cat({{"app", "delete"}, kAppArgs}), "DeleteApp", 403, "no",
       R"(Error deleting app: API error: {"status_code":403,"messages":["DeleteApp failed with status 403","no"]})"},
      {cat({{"instance", "create"}, kInstanceArgs, {"-a", "web", "-f", "m4"}}), "CreateAppInst", 200, "",
       "Error creating app instance: CreateAppInstance failed to parse response: failed to parse streaming "
       "response: "
       "malformatted response body"},
      {cat({{"instance", "show"}, kInstanceArgs}), "ShowAppInst", 200, "[]",
       "Error showing app instance: app instance acme/web-1 in region EU: resource not found"},
      {cat({{"instance", "list"}, kInstanceArgs}), "ShowAppInst", 401, "denied",
       R"(Error listing app instances: API error: {"status_code":401,"messages":["ShowAppInstances failed with status 401","denied"]})"},
      {cat({{"instance", "delete"}, kInstanceArgs}), "DeleteAppInst", 400, "",
       R"(Error deleting app instance: API error: {"status_code":400,"messages":["DeleteAppInstance failed with status 400",""]})"},
  };
  for (const auto& c : cases) {
    server_.Reply(kCtrl + c.op, c.status, c.reply);
    auto r = Run(c.args);
    std::string what = ::testing::PrintToString(c.args);
    // The exit code and the text go together: scripts can rely on 1 even though the message is on
    // standard output.
    EXPECT_EQ(r.exitCode, 1) << what;
    EXPECT_EQ(r.out, c.want + "\n") << what;
    // A 401 without credentials says which settings would provide them; nothing else adds a word.
    const std::string hint =
        c.status != 401
            ? ""
            : "Hint: the platform asks for a login, but no user name and no password are configured; a login "
              "needs both a user name and a password\n"
              "Hint: set the user name with --username, the environment variable ULVANE_USERNAME or the key "
              "'username' in the settings file\n"
              "Hint: set the password with --password, the environment variable ULVANE_PASSWORD or the key "
              "'password' in the settings file\n";
    // Compared for every row, so the ones without a 401 also prove that standard error stays
    // empty.
    EXPECT_EQ(r.err, hint) << what;
  }
}

// The lists are printed only once the whole answer is read: a failure the stream reports after
// its records leaves no part of the list on standard output, in either output form.
TEST_F(ResourceCommandTest, ListFailingAtItsEndPrintsNoRecord) {
  struct Case {
    Args args;
    std::string op;
    std::string record;
    std::string want;
  };
  // The expected text holds just the part that differs between the commands; the rest of the
  // message is added in the check below.
  const Case cases[] = {
      {{"app", "list", "-o", "acme", "-r", "EU"}, "ShowApp", kAppJSON, "Error listing apps: ShowApps"},
      {cat({{"instance", "list"}, kInstanceArgs}), "ShowAppInst", kInstanceJSON,
       "Error listing app instances: ShowAppInstances"},
  };
  for (const Case& c : cases) {
    std::string stream;
    // Three good records come first, so a command that printed while reading would already have
    // shown some of them.
    for (int i = 0; i < 3; ++i) stream += R"({"data":)" + c.record + "}\n";
    // The status is 200, so the failure can be seen in the last line of the body alone, by its
    // code 400.
    server_.Reply(kCtrl + c.op, 200,
                  stream + R"({"result":{"message":"quota exceeded","code":400}})"
                           "\n");
    for (const Args& output : {Args{}, Args{"--output", "json"}}) {
      auto r = Run(cat({c.args, output}));
      SCOPED_TRACE(::testing::PrintToString(cat({c.args, output})));
      EXPECT_EQ(r.exitCode, 1);
      // In text form the error goes to standard output; with --output json it goes to standard
      // error, so that whatever reads the JSON gets nothing instead of a stray sentence.
      const std::string& failure = output.empty() ? r.out : r.err;
      EXPECT_EQ(
          failure,
          c.want +
              R"( failed to parse response: API error: {"status_code":400,"messages":["quota exceeded"]})"
              "\n");
      if (!output.empty()) {
        EXPECT_EQ(r.out, "");
      }
      // In text form the output holds the error and so is not empty. It is searched for "acme",
      // which every record contains, and for "Application", with which both headings begin.
      EXPECT_EQ(r.out.find("acme"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("Application"), std::string::npos) << r.out;
    }
  }
}

// A long list is read in parts on several threads: its text and its JSON are still the records
// in the answer's order, each once, under one heading; in both versions' streams and in version
// 2's array form.
TEST_F(ResourceCommandTest, LongListsPrintEveryRecordInOrder) {
  for (auto [version, array] :
       {std::pair{ApiVersion::V2, false}, {ApiVersion::V1, false}, {ApiVersion::V2, true}}) {
    SCOPED_TRACE(array ? "array" : version == ApiVersion::V1 ? "v1 stream" : "v2 stream");
    std::string body = array ? "[" : "";
    std::vector<sdk::App> apps;
    // Names run in order and lengths vary, so a lost, repeated or swapped record changes the
    // output and records do not all end at regular distances. For i = 301 the name is svc-00301,
    // the version 1.0 (301 % 7 = 0) and the filler a single x (301 % 300 = 1). In this raw string
    // \n stays a JSON escape, so each record remains on one line of the stream.
    for (int i = 0; i < 6000; ++i) {
      std::string app = fmt::format(
          R"({{"key":{{"organization":"acme","name":"svc-{:05}","version":"1.{}"}},"deployment":"kubernetes",)"
          R"("deployment_manifest":"kind: Deployment\nmetadata:\n  name: svc-{:05}\n{}"}})",
          i, i % 7, i, std::string(i % 300, 'x'));
      // Each record is decoded on its own here, so the expected output does not depend on how the
      // command splits the whole answer.
      apps.push_back(sdk::DecodeJSON<sdk::App>(app, version).value());
      if (array) {
        body += (i ? "," : "") + app;
      } else {
        body += R"({"data":)" + app + "}\n";
      }
    }
    if (array) body += "]";
    server_.Reply(kCtrl + std::string("ShowApp"), 200, body);
    const Args list = {
        "app", "list", "-o", "acme", "-r", "EU", "--api-version", version == ApiVersion::V1 ? "v1" : "v2"};
    std::string text = "Applications:\n";
    for (const sdk::App& app : apps) text += sdk::Describe(app, version) + "\n";
    auto r = Run(list);
    EXPECT_EQ(r.exitCode, 0);
    // EXPECT_TRUE instead of EXPECT_EQ, so a difference prints this short message and not both
    // complete listings of 6000 records.
    EXPECT_TRUE(r.out == text) << "the listing differs from the records in stream order";
    // The same answer is read again in the other form; the server keeps its reply, so it need not
    // be set a second time.
    r = Run(cat({list, {"--output", "json"}}));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out == sdk::EncodeJSON(apps, version).value() + "\n") << "the JSON differs";
  }
}

// The 401 hint names only what is missing, and stays away when both credentials are set (a
// refused login or an expired token is then the platform's word alone).
TEST_F(ResourceCommandTest, LoginHintNamesWhatIsMissing) {
  server_.Reply("/api/v1/login", 200, R"({"token":"tok"})");
  // The login succeeds but the operation is refused, so with both credentials set the 401 comes
  // from ShowApp and not from the login.
  server_.Reply(kCtrl + std::string("ShowApp"), 401, "denied");
  const std::string passwordHint =
      "Hint: the platform asks for a login, but no password is configured; a login needs both a user name "
      "and a password\n"
      "Hint: set the password with --password, the environment variable ULVANE_PASSWORD or the key "
      "'password' in the settings file\n";
  struct Case {
    std::map<std::string, std::string> env;
    std::string err;
  };
  // A variable that is set but empty counts as missing, so the second row gets the same hint as
  // the first.
  const Case cases[] = {
      {{{"ULVANE_USERNAME", "ops"}}, passwordHint},
      {{{"ULVANE_USERNAME", "ops"}, {"ULVANE_PASSWORD", ""}}, passwordHint},
      {{{"ULVANE_USERNAME", "ops"}, {"ULVANE_PASSWORD", "pw"}}, ""},
  };
  for (const Case& c : cases) {
    auto r = Run(cat({{"app", "show"}, kAppArgs}), c.env);
    EXPECT_EQ(r.exitCode, 1);
    // Just the start is compared, up to the status; what this test is about is standard error.
    EXPECT_TRUE(r.out.starts_with("Error showing app: API error: {\"status_code\":401")) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
}

// The version decides the request bodies and the record form; only "v1" in any letter case
// selects version 1, from whichever layer it comes.
TEST_F(ResourceCommandTest, APIVersionSelection) {
  // A stream answer, which both versions read.
  server_.Reply(std::string(kCtrl) + "ShowApp", 200, std::string(R"({"data":)") + kAppJSON + "}\n");
  struct Case {
    const char* what;
    Args extra;
    std::map<std::string, std::string> env;
    std::string file;
    bool v1;
  };
  // The rows give the order of the layers: option over environment, environment over file, and
  // version 2 if none decides. An empty variable does not select version 1, and " v1" with its
  // blank is an unknown version and so means 2.
  const Case cases[] = {
      {"default", {}, {}, "", false},
      {"option v1", {"--api-version", "v1"}, {}, "", true},
      {"option V1 is lower-cased", {"--api-version", "V1"}, {}, "", true},
      {"a blank is not trimmed", {"--api-version", " v1"}, {}, "", false},
      {"unknown version means 2", {"--api-version", "v3"}, {}, "", false},
      {"environment", {}, {{"ULVANE_API_VERSION", "v1"}}, "", true},
      {"option over environment", {"--api-version", "v2"}, {{"ULVANE_API_VERSION", "v1"}}, "", false},
      {"empty environment", {}, {{"ULVANE_API_VERSION", ""}}, "", false},
      {"file", {}, {}, "api_version: v1\n", true},
      {"environment over file", {}, {{"ULVANE_API_VERSION", "v2"}}, "api_version: v1\n", false},
  };
  for (const auto& c : cases) {
    // A file written by one row would otherwise decide the version of the next. Removing a file
    // that does not exist is no error.
    std::filesystem::remove(home_ / ".ulvane.yaml");
    std::string announced;
    // When a settings file is read, its path is announced on standard output ahead of the result,
    // so the expected text has to start with it.
    if (!c.file.empty()) announced = "Using config file: " + WriteFile(".ulvane.yaml", c.file) + "\n";
    auto r = Run(cat({{"app", "show"}, kAppArgs, c.extra}), c.env);
    EXPECT_EQ(r.exitCode, 0) << c.what << "\n" << r.out;
    EXPECT_EQ(r.out, announced + "Application details:\n" + (c.v1 ? kAppV1 : kAppV2) + "\n") << c.what;
  }

  // The last row leaves a file that selects version 1, and the second deletion below relies on the
  // default.
  std::filesystem::remove(home_ / ".ulvane.yaml");

  // Version 1 deletes with the filter record: "app" first, then "region".
  server_.ClearRequests();
  server_.Reply(std::string(kCtrl) + "DeleteApp", 200, "");
  ASSERT_EQ(Run(cat({{"app", "delete"}, kAppArgs, {"--api-version", "v1"}})).exitCode, 0);
  ASSERT_EQ(Run(cat({{"app", "delete"}, kAppArgs})).exitCode, 0);
  // The bodies are in the order of the runs: version 1 first, then the default, version 2, which
  // writes "region" before "app".
  auto sent = bodies("DeleteApp");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].starts_with(R"({"app":{"key":{"organization":"acme","name":"web","version":"1.0"})"))
      << sent[0];
  EXPECT_TRUE(sent[1].starts_with(R"({"region":"EU","app":{"key":)")) << sent[1];

  server_.Reply(std::string(kCtrl) + "ShowAppInst", 200, std::string(R"({"data":)") + kInstanceJSON + "}\n");
  auto inst = Run(cat({{"instance", "list"}, kInstanceArgs, {"--api-version", "v1"}}));
  EXPECT_EQ(inst.out, std::string("Application instances:\n") + kInstanceV1 + "\n");
}

TEST_F(ResourceCommandTest, CredentialsOnlyWhenBothAreSet) {
  server_.Reply("/api/v1/login", 200, R"({"token":"T0kenXYZ"})");
  server_.Reply(std::string(kCtrl) + "DeleteApp", 200, "");
  struct Case {
    Args extra;
    std::map<std::string, std::string> env;
    bool login;
  };
  // One credential alone causes no login and no error: the request goes out without a token. The
  // last row takes the two from different layers, the option and the environment, and they still
  // count as a pair.
  const Case cases[] = {
      {{}, {}, false},
      {{"--username", "ops"}, {}, false},
      {{"--password", "S3cr3tPw"}, {}, false},
      {{"--username", "ops", "--password", "S3cr3tPw"}, {}, true},
      {{"--username", "ops"}, {{"ULVANE_PASSWORD", "S3cr3tPw"}}, true},
  };
  for (const auto& c : cases) {
    server_.ClearRequests();
    auto r = Run(cat({{"app", "delete"}, kAppArgs, c.extra}), c.env);
    std::string what = ::testing::PrintToString(c.extra);
    EXPECT_EQ(r.exitCode, 0) << what;
    EXPECT_EQ(server_.RequestCount("/api/v1/login"), c.login ? 1u : 0u) << what;
    auto requests = server_.Requests();
    // back() on an empty vector is undefined, so the test has to stop here if no request arrived.
    ASSERT_FALSE(requests.empty());
    // The deletion is the last request, as a login has to come first to supply the token.
    EXPECT_EQ(requests.back().Header("Authorization"), c.login ? "Bearer T0kenXYZ" : "") << what;
  }
}

// The check lets a base URL end in an empty query or fragment; requests still go to the
// platform's paths, not into the query.
TEST_F(ResourceCommandTest, EmptyQueryOrFragmentOfTheBaseURLIsDropped) {
  server_.Reply("/api/v1/login", 200, R"({"token":"T0kenXYZ"})");
  server_.Reply(std::string(kCtrl) + "DeleteApp", 200, "");
  // Each suffix is put directly after the base URL. If it were kept, the operation's path would
  // end up behind the "?" or "#" and the server would not see it as a path.
  for (const std::string suffix : {"?", "/?", "?&", "#", "/?#"}) {
    server_.ClearRequests();
    // Calls Ulvane and not Run, which would add a second --base-url without the suffix.
    auto r = Ulvane(
        cat({{"app", "delete"},
             kAppArgs,
             {"--username", "ops", "--password", "S3cr3tPw", "--base-url", server_.BaseURL() + suffix}}));
    EXPECT_EQ(r.exitCode, 0) << suffix << "\n" << r.out;
    EXPECT_EQ(r.out, "Application deleted successfully\n") << suffix;
    // Credentials are given so that both kinds of path are checked, the login's and the
    // operation's.
    EXPECT_EQ(server_.RequestCount("/api/v1/login"), 1u) << suffix;
    EXPECT_EQ(server_.RequestCount(std::string(kCtrl) + "DeleteApp"), 1u) << suffix;
  }
}

TEST_F(ResourceCommandTest, DebugTraceOnlyWithDebug) {
  server_.Reply(std::string(kCtrl) + "ShowApp", 200, std::string("[") + kAppJSON + "]");
  auto quiet = Run({"app", "list", "-o", "acme", "-r", "EU"});
  // The run without the option is the control: the same command and answer leave standard error
  // empty.
  EXPECT_EQ(quiet.err, "");

  auto traced = Run({"app", "list", "-o", "acme", "-r", "EU", "--debug"});
  EXPECT_EQ(traced.exitCode, 0);
  // The trace goes to standard error alone, so the result on standard output is the same as
  // without it.
  EXPECT_EQ(traced.out, std::string("Applications:\n") + kAppV2 + "\n");
  // Matches the start of a line such as "[DEBUG] 2026/12/21 10:00:00 ", including the blank after
  // the time.
  const std::regex stamp(R"(^\[DEBUG\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  bool sawFound = false;
  int stamped = 0;
  std::istringstream lines(traced.err);
  for (std::string line; std::getline(lines, line);) {
    // Adds one for each line that starts with a stamp. At least one is required, not one per line,
    // so trace lines without a stamp are allowed.
    stamped += std::regex_search(line, stamp);
    sawFound |= line.ends_with("ShowApps: found 1 apps matching criteria");
  }
  EXPECT_GT(stamped, 0) << traced.err;
  EXPECT_TRUE(sawFound) << traced.err;
  EXPECT_NE(traced.err.find("=== HTTP REQUEST ==="), std::string::npos) << traced.err;
}

// Neither the password nor the token shows, with --debug, on success and on failure.
TEST_F(ResourceCommandTest, SecretsNeverShown) {
  const std::string password = "S3cr3tPw", token = "T0kenXYZ";
  const Args creds = {"--username", "ops", "--password", password, "--debug"};
  server_.Reply(std::string(kCtrl) + "ShowApp", 200, std::string("[") + kAppJSON + "]");
  server_.Reply(std::string(kCtrl) + "CreateApp", 409, "exists");

  // Built from the same variable that is searched for below, so the two cannot drift apart.
  server_.Reply("/api/v1/login", 200, R"({"token":")" + token + R"("})");
  auto ok = Run(cat({{"app", "show"}, kAppArgs, creds}));
  auto refused = Run(cat({{"app", "create"}, kAppArgs, creds}));
  // Replaces the login's answer, so the order matters: the two runs above had to log in
  // successfully, and the two below are refused before they reach the operation.
  server_.Reply("/api/v1/login", 401, "wrong credentials");
  auto denied = Run(cat({{"app", "show"}, kAppArgs, creds}));
  // The password comes from the environment here, so it must stay hidden whichever way it was
  // given.
  auto envOnly = Run(cat({{"app", "show"}, kAppArgs, {"--username", "ops", "--debug"}}),
                     {{"ULVANE_PASSWORD", password}});

  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(denied.exitCode, 1);
  // The platform's reason for the refusal must still be shown: hiding the secrets may not swallow
  // the error text.
  EXPECT_NE(denied.out.find("login failed with status 401: wrong credentials"), std::string::npos)
      << denied.out;
  // Both secrets are looked for in both streams of all four runs, 4 x 2 x 2 = 16 searches. With
  // --debug on, the traced requests and answers are covered as well.
  for (const auto* r : {&ok, &refused, &denied, &envOnly}) {
    for (const auto& secret : {password, token}) {
      EXPECT_EQ(r->out.find(secret), std::string::npos) << r->out;
      EXPECT_EQ(r->err.find(secret), std::string::npos) << r->err;
    }
  }
}

}  // namespace
}  // namespace ulvane::cli
