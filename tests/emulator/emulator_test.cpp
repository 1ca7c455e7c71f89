// The emulator's request handling, driven through Handle with a movable clock and no real
// sleeping.
#include "tools/emulator/emulator.hpp"

#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/codec/json.hpp"

namespace ulvane::emulator {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kApp =
    R"({"region":"EU","app":{"key":{"organization":"acme","name":"web","version":"1.0"},)"
    R"("deployment":"kubernetes","defaultFlavor":{"name":"m4.small"},)"
    R"("deployment_manifest":"kind: Pod\n# a \u0026 b\n",)"
    R"("required_outbound_connections":[{"port_range_max":443,"port_range_min":443,"protocol":"tcp",)"
    R"("remote_cidr":"0.0.0.0/0"}]}})";

// Names are pasted in without JSON escaping, so callers must pass plain text. The app key's
// organization and version are fixed to those of kApp, so only the app name decides whether the
// app exists. The location is sent as 0/0, which lets a test see the platform fill in its own, and
// an empty flavor stays in the body as an empty name.
std::string instanceBody(const std::string& name, const std::string& cloudlet, const std::string& app = "web",
                         const std::string& flavor = "m4.small") {
  return R"({"region":"EU","appinst":{"key":{"organization":"acme","name":")" + name +
         R"(","cloudlet_key":{"organization":"edgeops","name":")" + cloudlet +
         R"("}},"app_key":{"organization":"acme","name":")" + app + R"(","version":"1.0"},)" +
         R"("cloudlet_loc":{"latitude":0,"longitude":0},"flavor":{"name":")" + flavor + R"("}}})";
}
// Names one instance by its full key: organization, name and cloudlet. The delete, refresh and
// show tests share it, and the region can be changed to aim the same key at another region's
// record.
std::string instanceKeyBody(const std::string& name, const std::string& cloudlet,
                            const std::string& region = "EU") {
  return R"({"region":")" + region + R"(","appinst":{"key":{"organization":"acme","name":")" + name +
         R"(","cloudlet_key":{"organization":"edgeops","name":")" + cloudlet + R"("}}}})";
}
const std::string kAppKeyBody =
    R"({"region":"EU","app":{"key":{"organization":"acme","name":"web","version":"1.0"}}})";
// The version-1 form: the whole filter record, region last.
const std::string kAppFilterV1 =
    R"({"app":{"key":{"organization":"acme","name":"web","version":"1.0"},"defaultFlavor":{"name":""},)"
    R"("required_outbound_connections":null},"region":"EU"})";

// Shared fixture. The emulator gets two callbacks: the clock reads now_, so a test moves time by
// adding to it, and the sleep only adds up the requested time in slept_, so nothing really waits.
class EmulatorTest : public ::testing::Test {
 protected:
  // The default argument lets TEST_F build this fixture directly, while derived fixtures pass
  // their own Options. Both lambdas capture this, so they are tied to this one fixture object.
  explicit EmulatorTest(Options options = {})
      : emulator_(
            std::move(options), [this] { return now_; }, [this](Millis d) { slept_ += d; }) {}

  // Calls Handle directly, with no server or socket between. The path prefix is the one for
  // control operations; login, state and counters have other paths and build their Request by
  // hand. An empty auth is enough unless the options list users.
  Reply Op(const std::string& op, const std::string& body, const std::string& auth = "") {
    return emulator_.Handle(Request{"POST", "/api/v1/auth/ctrl/" + op, auth, body});
  }
  // Takes the store through StateJSON rather than a request, so looking at it adds nothing to the
  // request counters. If decoding fails, the test is marked failed and an empty document comes
  // back, which lets the caller carry on to its own size checks instead of reading a missing
  // value.
  StoreDocument State() {
    auto doc = sdk::DecodeJSON<StoreDocument>(emulator_.StateJSON(), sdk::ApiVersion::V2);
    EXPECT_TRUE(doc.has_value());
    return doc.value_or(StoreDocument{});
  }

  // A fixed start at 09:00 UTC. The CreatedAt expectation in the first test spells out this very
  // moment, so the two must change together.
  WallClock::time_point now_ =
      std::chrono::sys_days{std::chrono::year{2026} / 12 / 21} + std::chrono::hours(9);
  // Holds only the time the emulator asked to sleep. Pacing between the chunks of an answer does
  // not show up here but in the reply's delays.
  Millis slept_{0};
  // Declared last on purpose of order: members are initialized top to bottom and destroyed in
  // reverse, so the clock and the sleep total exist for as long as the emulator can call back into
  // them.
  Emulator emulator_;
};

// Creates one app and one instance, checks the streamed answer line by line, then reads the store
// to tell sent values from those the emulator assigned.
TEST_F(EmulatorTest, StoresWhatWasSentAndAssignsThePlatformFields) {
  ASSERT_EQ(Op("CreateApp", kApp).status, 200);
  // The empty flavor is what makes the default flavor of kApp, m4.small, apply further down.
  Reply inst = Op("CreateAppInst", instanceBody("web-1", "munich", "web", ""));
  ASSERT_EQ(inst.status, 200);
  EXPECT_TRUE(inst.streamed);
  ASSERT_EQ(inst.chunks.size(), 4u);
  EXPECT_EQ(inst.chunks[0], "{\"data\":{\"message\":\"Creating\"}}\n");
  EXPECT_EQ(inst.chunks[1], "{\"data\":{\"message\":\"Ready\"}}\n");
  // Only a part of the record line is compared, because it also carries generated values such as
  // the unique id.
  EXPECT_THAT(inst.chunks[2], HasSubstr("\"state\":\"Ready\""));
  EXPECT_EQ(inst.chunks[3], "{\"result\":{\"message\":\"Created AppInst successfully\",\"code\":200}}\n");

  auto doc = State();
  ASSERT_EQ(doc.Apps.size(), 1u);
  const auto& app = doc.Apps[0].App;
  EXPECT_EQ(doc.Apps[0].Region, "EU");
  // The stored text holds a real line break and a plain ampersand, so the JSON escapes were
  // decoded once and not kept as sent.
  EXPECT_EQ(app.DeploymentManifest, "kind: Pod\n# a & b\n");
  ASSERT_TRUE(app.RequiredOutboundConnections.has_value());
  ASSERT_EQ(app.RequiredOutboundConnections->size(), 1u);
  EXPECT_EQ((*app.RequiredOutboundConnections)[0].RemoteCIDR, "0.0.0.0/0");
  EXPECT_EQ(app.CreatedAt, "2026-12-21T09:00:00Z");
  EXPECT_FALSE(app.GlobalID.empty());

  ASSERT_EQ(doc.Instances.size(), 1u);
  const auto& i = doc.Instances[0].AppInst;
  EXPECT_EQ(i.Flavor.Name, "m4.small") << "an instance without a flavor gets the app's default";
  EXPECT_EQ(i.State, "Ready");
  EXPECT_EQ(i.PowerState, "PowerOn");
  EXPECT_FALSE(i.UniqueID.empty());
  EXPECT_THAT(i.IngressURL, HasSubstr("web-1.munich"));
  // The body sent latitude 0, so any other value must have come from the emulator.
  EXPECT_NE(i.CloudletLoc.Latitude, 0);
}

// One app and one instance are set up, then each request in the table must be refused. A show that
// matches nothing belongs here too: it answers 404, not 200 with an empty list.
TEST_F(EmulatorTest, PlatformRules) {
  ASSERT_EQ(Op("CreateApp", kApp).status, 200);
  ASSERT_EQ(Op("CreateAppInst", instanceBody("web-1", "munich")).status, 200);
  struct Case {
    const char* what;
    std::string op, body;
    int status;
    const char* words;
  } cases[] = {
      {"duplicate app", "CreateApp", kApp, 409, "already exists"},
      {"duplicate instance", "CreateAppInst", instanceBody("web-1", "munich"), 409, "already exists"},
      {"instance of a missing app", "CreateAppInst", instanceBody("x-1", "munich", "nope"), 400,
       "does not exist"},
      {"app still in use", "DeleteApp", kAppKeyBody, 400, "in use by 1 app instance(s)"},
      {"app in use, version-1 body", "DeleteApp", kAppFilterV1, 400, "in use"},
      {"show without match", "ShowApp", R"({"app":{"key":{"organization":"other"}},"region":"EU"})", 404,
       "no app"},
      {"show of another region", "ShowAppInst", instanceKeyBody("web-1", "munich", "US"), 404,
       "no app instance"},
      {"delete of a missing instance", "DeleteAppInst", instanceKeyBody("web-9", "munich"), 404, "not found"},
      {"update of a missing app", "UpdateApp",
       R"({"region":"EU","app":{"key":{"organization":"x","name":"y"}}})", 404, "not found"},
  };
  // The rows share one emulator and run in order. That works because a refusal changes nothing, so
  // each row meets the same single app and single instance.
  for (const auto& c : cases) {
    Reply r = Op(c.op, c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    // Refusals are plain text even though successful answers are JSON, so a client has to look at
    // the status before it parses.
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8") << c.what;
    EXPECT_THAT(r.Body(), HasSubstr(c.words)) << c.what;
  }
  // Still one of each: neither the duplicates nor the refused deletions left a trace.
  auto doc = State();
  EXPECT_EQ(doc.Apps.size(), 1u);
  EXPECT_EQ(doc.Instances.size(), 1u);
}

// Regions are separate platforms: the same app and instance keys in two regions are two records,
// and nothing done in one region touches or counts the other's.
TEST_F(EmulatorTest, RegionsAreSeparate) {
  // Rewrites the region of a ready-made body. The body is taken by value, so the shared constants
  // stay as they are. It replaces the first "region":"EU" wherever it stands; a body without that
  // exact text would make find return npos and replace throw std::out_of_range.
  auto in = [](std::string body, const std::string& region) {
    const std::string eu = R"("region":"EU")";
    return body.replace(body.find(eu), eu.size(), R"("region":")" + region + "\"");
  };
  for (const std::string region : {"EU", "US"}) {
    ASSERT_EQ(Op("CreateApp", in(kApp, region)).status, 200) << region;
    ASSERT_EQ(Op("CreateAppInst", in(instanceBody("web-1", "munich"), region)).status, 200) << region;
  }
  // The app exists in EU and US by now, so this refusal shows that the app lookup is bound to the
  // region of the request.
  Reply missing = Op("CreateAppInst", in(instanceBody("web-1", "munich"), "APAC"));
  EXPECT_EQ(missing.status, 400);
  EXPECT_THAT(missing.Body(), HasSubstr("does not exist in region APAC"));
  // Each region holds one instance of the app. Counting across regions would give 2 in the message
  // instead of 1.
  Reply inUse = Op("DeleteApp", in(kAppKeyBody, "US"));
  EXPECT_EQ(inUse.status, 400);
  EXPECT_THAT(inUse.Body(), HasSubstr("in use by 1 app instance(s)"))
      << "the other region's instance not counted";

  // The instance has to go first, since an app with instances left is refused as in use.
  ASSERT_EQ(Op("DeleteAppInst", instanceKeyBody("web-1", "munich", "US")).status, 200);
  ASSERT_EQ(Op("DeleteApp", in(kAppKeyBody, "US")).status, 200);
  EXPECT_EQ(Op("ShowAppInst", instanceKeyBody("web-1", "munich", "US")).status, 404);
  EXPECT_EQ(Op("ShowApp", in(kAppKeyBody, "US")).status, 404);
  // The same keys in EU must still be found after both US records are gone.
  EXPECT_EQ(Op("ShowAppInst", instanceKeyBody("web-1", "munich", "EU")).status, 200);
  EXPECT_EQ(Op("ShowApp", kAppKeyBody).status, 200);
  const StoreDocument doc = State();
  ASSERT_EQ(doc.Apps.size(), 1u);
  EXPECT_EQ(doc.Apps[0].Region, "EU");
  ASSERT_EQ(doc.Instances.size(), 1u);
  EXPECT_EQ(doc.Instances[0].Region, "EU");
}

// A show body works as a filter: key parts that are given must match, and parts left out match
// everything. Three instances on three cloudlets make the number of matches tell which parts were
// used.
TEST_F(EmulatorTest, ShowFiltersByTheKeyPartsGiven) {
  ASSERT_EQ(Op("CreateApp", kApp).status, 200);
  for (const char* cloudlet : {"munich", "paris", "oslo"}) {
    ASSERT_EQ(Op("CreateAppInst", instanceBody(std::string("web-") + cloudlet, cloudlet)).status, 200);
  }
  // A show answers with one chunk per record and no progress or result lines, so the chunk count
  // is the match count. No match comes back as 404 with a text body, which would otherwise count
  // as a record, so it is turned into 0.
  auto count = [&](const std::string& body) {
    Reply r = Op("ShowAppInst", body);
    return r.status == 200 ? r.chunks.size() : 0u;
  };
  EXPECT_EQ(count(R"({"appinst":{"key":{"organization":"acme"}},"region":"EU"})"), 3u);
  // The cloudlet key is itself only partly given, without its organization, and still narrows
  // three instances to one.
  EXPECT_EQ(
      count(R"({"appinst":{"key":{"organization":"acme","cloudlet_key":{"name":"paris"}}},"region":"EU"})"),
      1u);
  // The version-1 show carries the app key too.
  EXPECT_EQ(count(R"({"appinst":{"key":{"organization":"acme","name":"web-oslo"},"app_key":{"name":"web"}},)"
                  R"("region":"EU"})"),
            1u);
  // All three instances belong to the organization but run the app web, so the different app name
  // alone brings the count to 0.
  EXPECT_EQ(count(R"({"appinst":{"key":{"organization":"acme"},"app_key":{"name":"api"}},"region":"EU"})"),
            0u);
  Reply apps = Op("ShowApp", R"({"app":{"key":{"organization":"acme"}},"region":"EU"})");
  ASSERT_EQ(apps.status, 200);
  ASSERT_EQ(apps.chunks.size(), 1u);
  EXPECT_THAT(apps.chunks[0], HasSubstr("\"deployment_manifest\":\"kind: Pod\\n# a \\u0026 b\\n\""));
  EXPECT_THAT(apps.Body(), Not(HasSubstr("\"message\""))) << "no progress lines in show answers";
}

// Two instances are removed, one with each form of body. In the version-1 form empty names such as
// the flavor's must not count as conditions, or the stored instance with flavor m4.small would not
// be found.
TEST_F(EmulatorTest, DeletesWithEitherVersionsBody) {
  ASSERT_EQ(Op("CreateApp", kApp).status, 200);
  ASSERT_EQ(Op("CreateAppInst", instanceBody("web-1", "munich")).status, 200);
  ASSERT_EQ(Op("CreateAppInst", instanceBody("web-2", "paris")).status, 200);
  // Version 2: region first, only the key.
  EXPECT_EQ(Op("DeleteAppInst", instanceKeyBody("web-1", "munich")).status, 200);
  // Version 1: the whole filter record, region last.
  EXPECT_EQ(Op("DeleteAppInst", R"({"appinst":{"key":{"organization":"acme","name":"web-2","cloudlet_key":)"
                                R"({"organization":"edgeops","name":"paris"}},"app_key":{"organization":""},)"
                                R"("flavor":{"name":""}},"region":"EU"})")
                .status,
            200);
  // This can succeed only when both instances are really gone, so it also checks the two deletions
  // above.
  EXPECT_EQ(Op("DeleteApp", kAppFilterV1).status, 200);
  auto doc = State();
  EXPECT_TRUE(doc.Apps.empty());
  EXPECT_TRUE(doc.Instances.empty());
}

// Changes the app and the instance in place and checks that no second record appears, then
// refreshes one instance that exists and one that does not.
TEST_F(EmulatorTest, UpdateAndRefresh) {
  ASSERT_EQ(Op("CreateApp", kApp).status, 200);
  ASSERT_EQ(Op("CreateAppInst", instanceBody("web-1", "munich")).status, 200);
  // Without this step the clock would stand still and UpdatedAt would equal CreatedAt, failing the
  // comparison below.
  now_ += std::chrono::minutes(5);
  std::string update = kApp;
  // The length 9 is that of "kind: Pod"; the rest of the manifest stays unchanged.
  update.replace(update.find("kind: Pod"), 9, "kind: Job");
  ASSERT_EQ(Op("UpdateApp", update).status, 200);
  ASSERT_EQ(Op("UpdateAppInst", instanceBody("web-1", "munich", "web", "m4.large")).status, 200);
  ASSERT_EQ(Op("RefreshAppInst", instanceKeyBody("web-1", "munich")).status, 200);
  EXPECT_EQ(Op("RefreshAppInst", instanceKeyBody("web-1", "oslo")).status, 404);
  auto doc = State();
  ASSERT_EQ(doc.Apps.size(), 1u);
  EXPECT_THAT(doc.Apps[0].App.DeploymentManifest, HasSubstr("kind: Job"));
  EXPECT_NE(doc.Apps[0].App.CreatedAt, doc.Apps[0].App.UpdatedAt);
  ASSERT_EQ(doc.Instances.size(), 1u);
  EXPECT_EQ(doc.Instances[0].AppInst.Flavor.Name, "m4.large");
}

// Sends malformed bodies, wrong paths and wrong methods, then thousands of generated bodies, and
// compares the whole store with a snapshot taken at the start.
TEST_F(EmulatorTest, BadRequestsLeaveTheStoreIntactAndNeverCrash) {
  ASSERT_EQ(Op("CreateApp", kApp).status, 200);
  const std::string before = emulator_.StateJSON();
  // The rows move from broken JSON over wrong types and incomplete keys to 2000 nested brackets
  // and a byte that is not valid UTF-8. An unknown operation or path gives 404, while a known path
  // with the wrong method gives 405.
  struct Case {
    std::string method, path, body;
    int status;
  } cases[] = {
      {"POST", "/api/v1/auth/ctrl/CreateApp", "not json", 400},
      {"POST", "/api/v1/auth/ctrl/CreateApp", "", 400},
      {"POST", "/api/v1/auth/ctrl/CreateApp", R"({"region":1})", 400},
      {"POST", "/api/v1/auth/ctrl/CreateApp", R"({"region":"EU","app":[]})", 400},
      {"POST", "/api/v1/auth/ctrl/CreateApp", R"({"region":"EU","app":{"key":{}}})", 400},
      {"POST", "/api/v1/auth/ctrl/CreateAppInst", R"({"appinst":{"key":{"name":"x"}}})", 400},
      {"POST", "/api/v1/auth/ctrl/ShowApp", std::string(2000, '['), 400},
      {"POST", "/api/v1/auth/ctrl/DeleteApp", "{\"region\":\"EU\xff\"", 400},
      {"POST", "/api/v1/auth/ctrl/Nope", "{}", 404},
      {"GET", "/api/v1/auth/ctrl/ShowApp", "{}", 405},
      {"POST", "/state", "", 405},
      {"POST", "/api/v1/login", "[]", 400},
      {"POST", "/elsewhere", "", 404},
  };
  for (const auto& c : cases) {
    Reply r = emulator_.Handle(Request{c.method, c.path, "", c.body});
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.substr(0, 40);
    EXPECT_FALSE(r.Body().empty());
  }
  // A burst of random bytes, and of valid requests cut short.
  std::mt19937 rng(7);
  // The generator has a fixed seed, so a failing round can be repeated. Taking the body kind from
  // i % 2 and the operation from i % 3 pairs both kinds with all three operations within six
  // rounds.
  for (int i = 0; i < 3000; i++) {
    std::string body(rng() % 200, '\0');
    for (auto& ch : body) ch = static_cast<char>(rng());
    // The length is at most one less than the full text, so the outer object is never closed and
    // the body can never create an app by accident.
    if (i % 2 == 0) body = kApp.substr(0, rng() % kApp.size());
    Reply r = Op(i % 3 == 0 ? "CreateApp" : i % 3 == 1 ? "CreateAppInst" : "DeleteApp", body);
    EXPECT_EQ(r.status, 400);
  }
  // Compares the full text, so a changed timestamp or id would be noticed as well as an added
  // record.
  EXPECT_EQ(emulator_.StateJSON(), before);
}

// Sets a body limit of 1000 bytes. The options come from a lambda called on the spot, because the
// base class needs them finished before this class's own constructor body runs.
class LimitTest : public EmulatorTest {
 protected:
  LimitTest()
      : EmulatorTest([] {
          Options o;
          o.maxBodyBytes = 1000;
          return o;
        }()) {}
};

TEST_F(LimitTest, BodiesOverTheLimitAreRefused) {
  // The padding is whitespace, which JSON allows after the value, so only the size can be the
  // reason for the refusal. The same body without it is accepted two checks later.
  Reply r = Op("CreateApp", kApp + std::string(1000, ' '));
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.Body(), HasSubstr("too large"));
  EXPECT_EQ(Op("CreateApp", kApp).status, 200);
}

// An emulator with two known users, which makes control operations require a token from a login.
// Tokens last ten minutes.
class AuthTest : public EmulatorTest {
 protected:
  AuthTest()
      : EmulatorTest([] {
          Options o;
          // The first password contains a colon, so it must be compared whole and not split at
          // that character.
          o.users = {{"ops", "pa:ss"}, {"ci", "other"}};
          o.tokenLifetime = std::chrono::minutes(10);
          return o;
        }()) {}

  // Sends the login without an Authorization value. User and password are pasted in unescaped, so
  // a quote in either would break the body.
  Reply Login(const std::string& user, const std::string& password) {
    return emulator_.Handle(Request{"POST", "/api/v1/login", "",
                                    R"({"password":")" + password + R"(","username":")" + user + R"("})"});
  }
};

// Goes through refused logins, a good one, and then the uses of its token up to the second it
// expires. On this empty store a 404 from ShowApp means that the token was accepted and nothing
// matched, while 401 means it was not.
TEST_F(AuthTest, TokensFromLoginAreCheckedAndExpire) {
  // The pairs are a wrong password, another user's password, a valid password under an unknown
  // name, and both empty. All get the same status.
  for (auto [user, password] : {std::pair{"ops", "wrong"}, {"ops", "other"}, {"nobody", "pa:ss"}, {"", ""}}) {
    Reply r = Login(user, password);
    EXPECT_EQ(r.status, 401) << user;
    // Each string contains the empty string, so the check that the answer does not repeat the
    // password would fail for the empty one.
    if (*password != '\0') {
      EXPECT_THAT(r.Body(), Not(HasSubstr(password)));
    }
  }
  Reply ok = Login("ops", "pa:ss");
  ASSERT_EQ(ok.status, 200);
  const std::string body = ok.Body();
  // Takes the first quoted value in the answer: ":\"" is two characters, so the token starts right
  // behind them and runs to the next quote. A number such as expires_in has no quote after its
  // colon and is passed over.
  const auto start = body.find(":\"") + 2;
  const std::string token = body.substr(start, body.find('"', start) - start);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_NE(Login("ops", "pa:ss").Body(), body) << "every login gets a fresh token";

  EXPECT_EQ(Op("ShowApp", "{}").status, 401);
  EXPECT_EQ(Op("ShowApp", "{}", "Bearer nonsense").status, 401);
  EXPECT_EQ(Op("ShowApp", "{}", token).status, 401) << "the Bearer scheme is required";
  EXPECT_EQ(Op("ShowApp", "{}", "Bearer " + token).status, 404);
  // One second before the ten minutes are up the token still works; at exactly ten minutes it does
  // not. Using it in between does not extend it.
  now_ += std::chrono::minutes(10) - std::chrono::seconds(1);
  EXPECT_EQ(Op("ShowApp", "{}", "Bearer " + token).status, 404);
  now_ += std::chrono::seconds(1);
  Reply expired = Op("ShowApp", "{}", "Bearer " + token);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.contentType, "text/plain; charset=utf-8");
}

// As a restart does, the emulator forgets at the given moment every token it issued before; a
// login afterwards gets one that works. The login answer says how long a token lasts.
TEST_F(AuthTest, TokensAreForgottenOnceAfterTheGivenTime) {
  // This test needs forgetTokensAfter, which the fixture's emulator does not have, so it builds
  // its own on the same movable clock.
  Options o;
  o.users = {{"ops", "pa:ss"}};
  o.tokenLifetime = std::chrono::minutes(10);
  // Much shorter than the ten-minute lifetime, so a 401 at 30 seconds cannot come from ordinary
  // expiry.
  o.forgetTokensAfter = std::chrono::seconds(30);
  Emulator emu(o, [this] { return now_; });
  // Logs in and returns the complete Authorization value. The expected 600 is the ten-minute
  // lifetime in seconds.
  auto login = [&] {
    Reply r = emu.Handle(Request{"POST", "/api/v1/login", "", R"({"password":"pa:ss","username":"ops"})"});
    EXPECT_THAT(r.Body(), HasSubstr(R"("expires_in":600)"));
    const std::string body = r.Body();
    const auto start = body.find(":\"") + 2;
    return "Bearer " + body.substr(start, body.find('"', start) - start);
  };
  // Returns 404 when the token is accepted, since the store is empty, and 401 when it is not.
  auto show = [&](const std::string& auth) {
    return emu.Handle(Request{"POST", "/api/v1/auth/ctrl/ShowApp", auth, "{}"}).status;
  };
  const std::string first = login();
  now_ += std::chrono::seconds(29);
  EXPECT_EQ(show(first), 404);
  now_ += std::chrono::seconds(1);
  EXPECT_EQ(show(first), 401);
  const std::string second = login();
  EXPECT_EQ(show(second), 404);
  // Long enough for ten more periods of 30 seconds, yet within the second token's ten minutes, so
  // only repeated forgetting could make it fail.
  now_ += std::chrono::minutes(5);
  EXPECT_EQ(show(second), 404) << "forgotten once, not again";
}

// A creation counts as in flight until its answer has been written to its end: the server holds
// the reply's token until then, a streamed answer included.
TEST_F(EmulatorTest, ACreationIsInFlightUntilItsAnswerIsReleased) {
  ASSERT_EQ(Op("CreateApp", kApp).status, 200);
  {
    // The two replies are kept in named variables so that both are alive together; the end of this
    // block destroys them and thereby ends both creations. Different cloudlets keep the keys
    // apart, so neither is a duplicate.
    Reply first = Op("CreateAppInst", instanceBody("web-1", "munich"));
    Reply second = Op("CreateAppInst", instanceBody("web-1", "paris"));
    ASSERT_TRUE(first.held && second.held);
    EXPECT_EQ(emulator_.GetCounters().maxCreationsInFlight, 2);
  }
  Reply third = Op("CreateAppInst", instanceBody("web-1", "rome"));
  // The counter is a peak and does not fall. If the earlier two were still counted, this third
  // creation would have raised it to 3.
  EXPECT_EQ(emulator_.GetCounters().maxCreationsInFlight, 2) << "the first two ended with their replies";
  EXPECT_FALSE(Op("ShowApp", kAppKeyBody).held) << "a query is no creation";
}

// Two rules for cutting answers: the one for "web" applies once, and the one for "munich" has the
// count -1, which means every time.
class DropBeforeStatusTest : public EmulatorTest {
 protected:
  DropBeforeStatusTest()
      : EmulatorTest([] {
          Options o;
          o.dropBeforeStatus = {FaultRule{"web", 1}, FaultRule{"munich", -1}};
          return o;
        }()) {}
};

// Carried out, then cut before the status line: the store holds the creation, the reply says
// how it is cut, as often as the rule says.
TEST_F(DropBeforeStatusTest, CarriesOutThenCutsBeforeTheStatusLine) {
  // Uses up the single "web" rule, so the next identical request gets a complete answer.
  EXPECT_EQ(Op("CreateApp", kApp).cut, Reply::Cut::BeforeStatus);
  EXPECT_EQ(State().Apps.size(), 1u);
  EXPECT_EQ(Op("CreateApp", kApp).cut, Reply::Cut::None) << "once only; the retry is refused as existing";
  for (int i = 0; i < 2; ++i) {  // every time
    // Creating and deleting in turn leaves the store without the instance after each round. Both
    // kinds of operation name the cloudlet munich, so all four answers are cut.
    EXPECT_EQ(Op("CreateAppInst", instanceBody("web-1", "munich")).cut, Reply::Cut::BeforeStatus);
    EXPECT_EQ(Op("DeleteAppInst", instanceKeyBody("web-1", "munich")).cut, Reply::Cut::BeforeStatus);
  }
  // Zero shows that the last deletion was carried out even though its answer was cut.
  EXPECT_EQ(State().Instances.size(), 0u);
}

// Checks the results only, not the time taken. The last two cases have different lengths:
// comparing just the shorter length would wrongly call them equal.
TEST(ConstantTimeEquals, ComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEquals("secret", "secret"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_FALSE(ConstantTimeEquals("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEquals("secret", "secret "));
  EXPECT_FALSE(ConstantTimeEquals("", "x"));
}

// Operations here take time: 5 s to create, 1.5 s to delete, with a progress line every 2 s. The
// first answer for the name "lost" is dropped.
class PacedTest : public EmulatorTest {
 protected:
  // Static because it is called to build the base class, when no member of this object exists yet.
  static Options paced() {
    Options o;
    o.createDuration = std::chrono::seconds(5);
    o.deleteDuration = Millis(1500);
    o.progressInterval = std::chrono::seconds(2);
    o.loseAnswers = {{"lost", 1}};
    return o;
  }
  PacedTest() : EmulatorTest(paced()) {}
};

// Chunks and delays are parallel lists: each delay is the wait before the chunk at the same index.
// Comparing them checks the timing without any time passing.
TEST_F(PacedTest, LongOperationsStreamProgressUntilDoneAndLostAnswersAreCarriedOut) {
  Reply app = Op("CreateApp", kApp);
  ASSERT_EQ(app.status, 200);
  EXPECT_TRUE(app.streamed);
  EXPECT_EQ(app.chunks, (std::vector<std::string>{
                            "{\"data\":{\"message\":\"Creating\"}}\n",
                            "{\"data\":{\"message\":\"Creating: 2s of about 5s\"}}\n",
                            "{\"data\":{\"message\":\"Creating: 4s of about 5s\"}}\n",
                            "{\"result\":{\"message\":\"Created App successfully\",\"code\":200}}\n",
                        }));
  // The waits add up to the 5 s of a creation: progress at 2 s and 4 s, then the remaining 1 s
  // before the result.
  EXPECT_EQ(app.delays, (std::vector<Millis>{Millis(0), Millis(2000), Millis(2000), Millis(1000)}));

  Reply inst = Op("CreateAppInst", instanceBody("web-1", "munich"));
  ASSERT_EQ(inst.chunks.size(), 6u);  // "Creating", two progress lines, "Ready", the record, the result
  // The fifth second ends with "Ready"; the record and the result follow with no further wait.
  EXPECT_EQ(inst.delays,
            (std::vector<Millis>{Millis(0), Millis(2000), Millis(2000), Millis(1000), Millis(0), Millis(0)}));
  EXPECT_THAT(inst.chunks.back(), HasSubstr("Created AppInst successfully"));
  EXPECT_EQ(slept_, Millis(0)) << "the pacing is the server's to do, outside the store's lock";

  // 1.5 s is less than the 2 s interval, so the whole duration falls on the second of the three
  // chunks.
  Reply del = Op("DeleteAppInst", instanceKeyBody("web-1", "munich"));
  EXPECT_EQ(del.chunks.size(), 3u) << "shorter than one interval: no progress line";
  EXPECT_EQ(del.delays, (std::vector<Millis>{Millis(0), Millis(1500), Millis(0)}));

  // Carried out, then the answer is lost once: the store holds the instance all the same.
  Reply lost = Op("CreateAppInst", instanceBody("web-1", "lost"));
  EXPECT_EQ(lost.cut, Reply::Cut::Drop);
  // The instance on munich was deleted just before, so the one left is the creation whose answer
  // was dropped.
  EXPECT_EQ(State().Instances.size(), 1u);
  // A 409 here shows two things: the lost creation was stored, and the rule applied only once.
  EXPECT_EQ(Op("CreateAppInst", instanceBody("web-1", "lost")).status, 409);

  // Refusals and queries are answered at once.
  EXPECT_TRUE(Op("CreateApp", kApp).delays.empty());
  // An empty list of delays stands for an answer with no pacing at all, in contrast to one with
  // zeros in it.
  EXPECT_TRUE(Op("ShowApp", kAppKeyBody).delays.empty());
}

// Combines a latency on each operation, two failures at the start, one-time refusals by name and a
// 6 s window after a deletion. The test depends on the order in which these are used up.
class FaultTest : public EmulatorTest {
 protected:
  static Options faults() {
    Options o;
    o.latency = Millis(20);
    o.failFirst = 2;
    o.failStatus = 503;
    o.terminatingWindow = std::chrono::seconds(6);
    o.createErrors = {{"broken", 1}};
    o.refuseCreates = {{"full", 1}};
    o.refuseDeletes = {{"rome", 1}};
    return o;
  }
  FaultTest() : EmulatorTest(faults()) {}
};

// One long sequence on a single emulator. The instance counts, the request counters and the
// creation peak at the end all depend on the steps before, so inserting a request changes the
// numbers expected further down.
TEST_F(FaultTest, InjectedFaultsAndTheTerminationWindow) {
  EXPECT_EQ(Op("CreateApp", kApp).status, 503);
  EXPECT_EQ(Op("CreateApp", kApp).status, 503);
  EXPECT_EQ(
      emulator_.Handle(Request{"POST", "/api/v1/login", "", R"({"username":"a","password":"b"})"}).status,
      200)
      << "the login is never failed on purpose";
  ASSERT_EQ(Op("CreateApp", kApp).status, 200);
  // Three CreateApp requests at 20 ms each give 60. The two failed ones waited as well, while the
  // login added nothing.
  EXPECT_EQ(slept_, Millis(60));

  std::string broken = kApp;
  // The quotes are part of the search, so 5 characters are replaced and only the app's name
  // changes.
  broken.replace(broken.find("\"web\""), 5, "\"broken\"");
  ASSERT_EQ(Op("CreateApp", broken).status, 200);
  Reply err = Op("CreateAppInst", instanceBody("b-1", "munich", "broken"));
  // The failure comes after the status line, as a CreateError message within the stream, so a
  // client that looks only at the 200 would miss it.
  EXPECT_EQ(err.status, 200);
  EXPECT_THAT(err.Body(), HasSubstr("{\"data\":{\"message\":\"CreateError\"}}"));
  // The same key is accepted again instead of being refused as a duplicate, so the failed creation
  // left nothing behind.
  EXPECT_EQ(Op("CreateAppInst", instanceBody("b-1", "munich", "broken")).status, 200);
  EXPECT_EQ(State().Instances.size(), 1u) << "only the second creation stored an instance";

  Reply full = Op("CreateAppInst", instanceBody("web-1", "full"));
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(Op("CreateAppInst", instanceBody("web-1", "full")).status, 200) << "refused once only";

  ASSERT_EQ(Op("CreateAppInst", instanceBody("web-1", "rome")).status, 200);
  Reply refused = Op("DeleteAppInst", instanceKeyBody("web-1", "rome"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(refused.Body(), HasSubstr("under maintenance"));
  // The three are b-1 on munich, web-1 on full and web-1 on rome.
  EXPECT_EQ(State().Instances.size(), 3u) << "a refused deletion keeps the instance";
  EXPECT_EQ(Op("DeleteAppInst", instanceKeyBody("web-1", "rome")).status, 200) << "refused once only";

  ASSERT_EQ(Op("CreateAppInst", instanceBody("web-1", "munich")).status, 200);
  ASSERT_EQ(Op("DeleteAppInst", instanceKeyBody("web-1", "munich")).status, 200);
  // Five of the window's six seconds have passed, so the key is still blocked although its record
  // is gone; one second more frees it.
  now_ += std::chrono::seconds(5);
  Reply busy = Op("CreateAppInst", instanceBody("web-1", "munich"));
  EXPECT_EQ(busy.status, 400);
  EXPECT_THAT(busy.Body(), HasSubstr("is being terminated"));
  now_ += std::chrono::seconds(1);
  EXPECT_EQ(Op("CreateAppInst", instanceBody("web-1", "munich")).status, 200);

  auto counters = emulator_.GetCounters();
  // Two that were failed on purpose, one for web and one for broken: failed requests are counted
  // too.
  EXPECT_EQ(counters.requests["CreateApp"], 4);
  EXPECT_EQ(counters.requests["login"], 1);
  // The answers this test still holds (err, full, busy) have not ended: with the one being
  // answered, four.
  EXPECT_EQ(counters.maxCreationsInFlight, 4);
}

// The faults are drawn from a generator started from the seed, so equal seeds must give the same
// sequence of outcomes and different seeds another one.
TEST(FaultRate, SeededFaultsRepeat) {
  // Writes one letter per request into a 200-letter string: D for a dropped answer, F for a 503, o
  // for the rest. A drop is tested first, so it wins whatever status the reply has. Each run gets
  // a new emulator, so nothing carries over from the last.
  auto run = [](std::uint64_t seed) {
    Options o;
    o.failRate = 0.3;
    o.dropRate = 0.2;
    o.seed = seed;
    Emulator e(o, WallClock::now, [](Millis) {});
    std::string outcome;
    for (int i = 0; i < 200; i++) {
      Reply r = e.Handle(Request{"POST", "/api/v1/auth/ctrl/ShowApp", "", "{}"});
      outcome += r.cut == Reply::Cut::Drop ? 'D' : r.status == 503 ? 'F' : 'o';
    }
    return outcome;
  };
  const std::string a = run(42);
  EXPECT_EQ(a, run(42));
  EXPECT_NE(a, run(43));
  const auto fails = std::count(a.begin(), a.end(), 'F');
  const auto drops = std::count(a.begin(), a.end(), 'D');
  // At a rate of 0.3 about 60 failures in 200 are to be expected, and at 0.2 about 40 drops. The
  // bounds are wide, and with the seed fixed the counts do not vary between runs.
  EXPECT_GT(fails, 30);
  EXPECT_LT(fails, 90);
  EXPECT_GT(drops, 10);
}

// Switches the answers from one JSON value per line to a single JSON array.
class ArrayTest : public EmulatorTest {
 protected:
  ArrayTest()
      : EmulatorTest([] {
          Options o;
          o.arrayFormat = true;
          return o;
        }()) {}
};

// Each body is decoded whole as a vector, which would fail on the line format. Even a creation,
// otherwise streamed with progress messages, becomes an array holding just the new record.
TEST_F(ArrayTest, ListsAreOneArray) {
  ASSERT_EQ(Op("CreateApp", kApp).status, 200);
  Reply inst = Op("CreateAppInst", instanceBody("web-1", "munich"));
  ASSERT_EQ(inst.status, 200);
  EXPECT_FALSE(inst.streamed);
  auto created = sdk::DecodeJSON<std::vector<sdk::AppInstance>>(inst.Body(), sdk::ApiVersion::V2);
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(created->size(), 1u);
  Reply apps = Op("ShowApp", R"({"app":{"key":{"organization":"acme"}},"region":"EU"})");
  auto list = sdk::DecodeJSON<std::vector<sdk::App>>(apps.Body(), sdk::ApiVersion::V2);
  ASSERT_TRUE(list.has_value()) << apps.Body();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Key.Name, "web");
}

// Saves the state, loads it into a second emulator and expects the same text back, so loading must
// keep ids and timestamps as they were.
TEST_F(EmulatorTest, StateRoundTripsAndCountersAreJSON) {
  ASSERT_EQ(Op("CreateApp", kApp).status, 200);
  ASSERT_EQ(Op("CreateAppInst", instanceBody("web-1", "munich")).status, 200);
  const std::string state = emulator_.StateJSON();
  Emulator other(Options{});
  ASSERT_TRUE(other.LoadState(state).has_value());
  EXPECT_EQ(other.StateJSON(), state);
  // Ids stay unique after a reload.
  ASSERT_EQ(
      other.Handle(Request{"POST", "/api/v1/auth/ctrl/CreateAppInst", "", instanceBody("web-2", "paris")})
          .status,
      200);
  auto doc = sdk::DecodeJSON<StoreDocument>(other.StateJSON(), sdk::ApiVersion::V2);
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ(doc->Instances.size(), 2u);
  // The second id is assigned after the load, so the new emulator must take the loaded ids into
  // account instead of starting again from the same one.
  EXPECT_NE(doc->Instances[0].AppInst.UniqueID, doc->Instances[1].AppInst.UniqueID);

  // The apps entry has the wrong type; the load reports this through an empty result.
  EXPECT_FALSE(other.LoadState("{\"apps\":5}").has_value());
  // Only requests to this emulator are listed, not the one sent to the other. The peak is 1
  // because both creation replies were temporaries, each gone before the next request.
  EXPECT_EQ(
      emulator_.Handle(Request{"GET", "/counters", "", ""}).Body(),
      R"({"requests":{"CreateApp":1,"CreateAppInst":1,"counters":1},"max_creations_in_flight":1,"max_deletions_in_flight":0})")
      << "the request asking is counted too";
}

}  // namespace
}  // namespace ulvane::emulator

namespace ulvane::emulator {
namespace {

// New instances need two seconds to start. The cloudlet "stuck" stays in that state and
// "broken-site" ends in an error.
class ReadinessTest : public EmulatorTest {
 protected:
  static Options readiness() {
    Options o;
    o.readyAfter = std::chrono::seconds(2);
    o.neverReady = {"stuck"};       // a cloudlet
    o.failReady = {"broken-site"};  // another
    return o;
  }
  ReadinessTest() : EmulatorTest(readiness()) {}

  // Asks for web-1 on one cloudlet, so at most one record comes back; several would not decode as
  // one. The first 8 characters are {"data": and the last closing brace belongs to that wrapper,
  // so cutting at both leaves the bare record. If it cannot be decoded, the returned text shows
  // the answer in the failure message.
  std::string StateOf(const std::string& cloudlet) {
    Reply r = Op("ShowAppInst", instanceKeyBody("web-1", cloudlet));
    auto inst = sdk::DecodeJSON<sdk::AppInstance>(
        std::string_view(r.Body()).substr(8, r.Body().rfind('}') - 8), sdk::ApiVersion::V2);
    return inst ? inst->State : "unreadable: " + r.Body();
  }
};

// A created instance starts, then ends Ready; one named by --never-ready never does, one named by
// --fail-ready ends in an error state; the state document agrees with what a show answers.
TEST_F(ReadinessTest, CreatedInstancesStartThenSettle) {
  ASSERT_EQ(Op("CreateApp", kApp).status, 200);
  for (const std::string c : {"munich", "stuck", "broken-site"})
    ASSERT_EQ(Op("CreateAppInst", instanceBody("web-1", c)).status, 200) << c;
  for (const std::string c : {"munich", "stuck", "broken-site"}) EXPECT_EQ(StateOf(c), "Creating") << c;

  // The limit is exact: at 1999 ms the instance is still starting, at 2000 ms it has settled.
  now_ += std::chrono::milliseconds(1999);
  EXPECT_EQ(StateOf("munich"), "Creating");
  now_ += std::chrono::milliseconds(1);
  EXPECT_EQ(StateOf("munich"), "Ready");
  EXPECT_EQ(StateOf("broken-site"), "CreateError");
  now_ += std::chrono::hours(1);
  EXPECT_EQ(StateOf("stuck"), "Creating");

  std::map<std::string, std::string> states;
  // State() returns a temporary document. Instances is a data member of it, so the range loop
  // keeps the whole document alive until the end.
  for (const StoredInstance& s : State().Instances) states[s.AppInst.Key.CloudletKey.Name] = s.AppInst.State;
  EXPECT_EQ(states, (std::map<std::string, std::string>{
                        {"broken-site", "CreateError"}, {"munich", "Ready"}, {"stuck", "Creating"}}));

  // A re-created instance starts over.
  ASSERT_EQ(Op("DeleteAppInst", instanceKeyBody("web-1", "munich")).status, 200);
  ASSERT_EQ(Op("CreateAppInst", instanceBody("web-1", "munich")).status, 200);
  // The key existed before and its first start-up is long over, so "Creating" shows that the time
  // is counted from the new creation.
  EXPECT_EQ(StateOf("munich"), "Creating");
}

// Instances saved while "Creating" go on starting after a restart from --state, from their creation
// time, as they would have without the restart; the restarted emulator's readiness options decide
// their end.
TEST_F(ReadinessTest, SavedStartingInstancesSettleAfterARestart) {
  ASSERT_EQ(Op("CreateApp", kApp).status, 200);
  for (const std::string c : {"munich", "stuck", "broken-site"})
    ASSERT_EQ(Op("CreateAppInst", instanceBody("web-1", c)).status, 200) << c;
  // Saving one second after the creation leaves one of the two start-up seconds for the restarted
  // emulator.
  now_ += std::chrono::seconds(1);
  const std::string saved = emulator_.StateJSON();
  const WallClock::time_point savedAt = now_;

  // One restart: the options it runs with, how long after the save it happens, and the states
  // expected at given times after it.
  struct Case {
    std::string name;
    Options options;
    Millis restartedAfter;                                                     // since the save
    std::vector<std::pair<Millis, std::map<std::string, std::string>>> later;  // since the restart
  };
  Options plain;  // no readiness options: ready at once
  // With the same options, 1 s before the save plus 999 ms makes 1999 ms, still starting, and 1000
  // ms makes the full two seconds. After five minutes everything due has settled at load. Without
  // readiness options even "stuck" is Ready, since that rule lives in the options and not in the
  // saved state.
  const std::vector<Case> cases = {
      {"restarted at once, the same options",
       readiness(),
       Millis(0),
       {{Millis(0), {{"broken-site", "Creating"}, {"munich", "Creating"}, {"stuck", "Creating"}}},
        {Millis(999), {{"broken-site", "Creating"}, {"munich", "Creating"}, {"stuck", "Creating"}}},
        {Millis(1000), {{"broken-site", "CreateError"}, {"munich", "Ready"}, {"stuck", "Creating"}}},
        {std::chrono::hours(1),
         {{"broken-site", "CreateError"}, {"munich", "Ready"}, {"stuck", "Creating"}}}}},
      {"restarted after the start-up time",
       readiness(),
       std::chrono::minutes(5),
       {{Millis(0), {{"broken-site", "CreateError"}, {"munich", "Ready"}, {"stuck", "Creating"}}}}},
      {"restarted without readiness options",
       plain,
       Millis(0),
       {{Millis(0), {{"broken-site", "Ready"}, {"munich", "Ready"}, {"stuck", "Ready"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The restarted emulator reads this variable by reference as its clock, so assigning to it
    // moves time for that emulator alone.
    WallClock::time_point t = savedAt + c.restartedAfter;
    Emulator restarted(c.options, [&] { return t; });
    ASSERT_TRUE(restarted.LoadState(saved).has_value());
    const WallClock::time_point loadedAt = t;
    for (const auto& [after, want] : c.later) {
      // Set from the load time and not added to the previous value, so the times in the table are
      // all measured from the restart.
      t = loadedAt + after;
      std::map<std::string, std::string> shown, stored;
      Reply r = restarted.Handle(Request{"POST", "/api/v1/auth/ctrl/ShowAppInst", "",
                                         R"({"region":"EU","appinst":{"key":{"organization":"acme"}}})"});
      ASSERT_EQ(r.status, 200) << r.Body();
      for (std::string_view line : r.chunks) {  // {"data":RECORD}
        // Removes the {"data": wrapper as StateOf does, but line by line, since this show returns
        // all three instances.
        auto i = sdk::DecodeJSON<sdk::AppInstance>(line.substr(8, line.rfind('}') - 8), sdk::ApiVersion::V2);
        ASSERT_TRUE(i.has_value()) << line;
        shown[i->Key.CloudletKey.Name] = i->State;
      }
      auto doc = sdk::DecodeJSON<StoreDocument>(restarted.StateJSON(), sdk::ApiVersion::V2);
      ASSERT_TRUE(doc.has_value());
      for (const StoredInstance& i : doc->Instances) stored[i.AppInst.Key.CloudletKey.Name] = i.AppInst.State;
      EXPECT_EQ(shown, want) << after.count() << " ms after the restart";
      EXPECT_EQ(stored, want) << "the state document agrees with a show";
    }
  }
}

}  // namespace
}  // namespace ulvane::emulator
