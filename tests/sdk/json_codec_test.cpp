// Encoding and decoding rules of the wire records beyond the reference vectors: omit rules, the
// two API versions' field sets, lenient reading, and the decoding errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sdk/codec/describe.hpp"
#include "sdk/codec/json.hpp"
#include "sdk/records.hpp"

namespace ulvane::sdk {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Short names for the two API versions. The helpers below default to V2, so a call that names no
// version tests the larger member set, and a version-1 check has to ask for it.
constexpr ApiVersion V1 = ApiVersion::V1;
constexpr ApiVersion V2 = ApiVersion::V2;

// Encodes through a nonfatal expectation: a failure is recorded with its message and an empty
// string comes back, so the calling test runs on and its own comparison fails too. The streamed
// message is evaluated only when the expectation fails, so error() is not asked of a successful
// result.
template <typename T>
std::string encode(const T& value, ApiVersion v = V2) {
  auto out = EncodeJSON(value, v);
  EXPECT_TRUE(out) << out.error().Message();
  return out ? *out : std::string();
}

// Returns a default-built T after a recorded failure, which lets callers read members directly
// without testing a result first.
template <typename T>
T decode(std::string_view json, ApiVersion v = V2) {
  auto out = DecodeJSON<T>(json, v);
  EXPECT_TRUE(out) << out.error().Message() << " for " << json;
  return out ? *out : T{};
}

// The reverse of decode: success is the failure here. It then returns an empty string, which
// matches none of the expected messages, so the caller's comparison fails as well.
template <typename T>
std::string decodeError(std::string_view json, ApiVersion v = V2) {
  auto out = DecodeJSON<T>(json, v);
  EXPECT_FALSE(out) << "decoded without error: " << json;
  return out ? std::string() : out.error().Message();
}

// The top-level keys of a JSON object, in the order written.
std::vector<std::string> topKeys(const std::string& json) {
  // The parser owns the memory behind the parsed document, so the keys are copied into strings
  // before it goes out of scope with this function.
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  EXPECT_EQ(parser.parse(json).get(object), simdjson::SUCCESS) << json;
  std::vector<std::string> keys;
  for (auto member : object) keys.emplace_back(member.key);
  return keys;
}

// Gives each member that App writes a non-empty value, so no omit rule can hide one. The key lists
// in VersionsWriteTheirOwnMemberSets depend on this: a member added to App needs a value here and
// a place in those lists.
App fullApp() {
  App a;
  a.Msg.Message = "m";
  a.Key = {"acme", "web", "1.0"};
  a.Deployment = "kubernetes";
  a.ImageType = "ImageTypeDocker";
  a.ImagePath = "registry/web:1";
  a.AccessPorts = "tcp:80";
  a.AllowServerless = true;
  a.DefaultFlavor.Name = "m4.small";
  // The keys stand in reverse order, with a null and a fraction inside, because a free JSON value
  // is written in a normal form with sorted keys. Copying the text as it came would not be enough.
  a.ServerlessConfig = RawJSON::Parse(R"({"b":[1,2.5],"a":{"x":null}})").value();
  a.DeploymentGenerator = "kubernetes-basic";
  a.DeploymentManifest = "apiVersion: v1\nkind: Service\n";
  // The larger port comes first in a SecurityRule: {443, 80} is the range from 80 to 443. Two
  // rules make the list need a separator as well.
  a.RequiredOutboundConnections =
      std::vector<SecurityRule>{{443, 80, "tcp", "0.0.0.0/0"}, {53, 53, "udp", "10.0.0.0/8"}};
  a.GlobalID = "g-1";
  a.CreatedAt = "2026-01-01T00:00:00Z";
  a.UpdatedAt = "2026-01-02T00:00:00Z";
  a.Fields = {"1", "2.2"};
  return a;
}

// The counterpart of fullApp for instances, with all twelve members of the version-2 form set. The
// location has a negative fraction, so sign and decimals both pass through the number code.
AppInstance fullInstance() {
  AppInstance i;
  i.Msg.Message = "m";
  i.Key = {"acme", "web-1", {"edgeops", "munich"}};
  i.AppKey = {"acme", "web", "1.0"};
  i.CloudletLoc = {48.1374, -11.5};
  i.Flavor.Name = "m4.small";
  i.State = "Ready";
  i.IngressURL = "https://x.example";
  i.UniqueID = "u-1";
  i.CreatedAt = "2026-01-01T00:00:00Z";
  i.UpdatedAt = "2026-01-02T00:00:00Z";
  i.PowerState = "PowerOn";
  i.Fields = {"a"};
  return i;
}

TEST(JSONEncode, MinimalRecordsKeepAlwaysMembersOnly) {
  // An empty name and version disappear, while organization is written even when empty, as the
  // next line shows.
  EXPECT_EQ(encode(AppKey{"acme", "", ""}), R"({"organization":"acme"})");
  EXPECT_EQ(encode(AppKey{}), R"({"organization":""})");

  // Setting the key alone shows what remains of an App otherwise untouched: defaultFlavor with its
  // empty name, and required_outbound_connections as null.
  App keyOnly;
  keyOnly.Key = {"acme", "web", "1"};
  EXPECT_EQ(encode(keyOnly),
            R"({"key":{"organization":"acme","name":"web","version":"1"},"defaultFlavor":{"name":""},)"
            R"("required_outbound_connections":null})");

  // The rule list is optional, and the two empty states differ on the wire: unset is written as
  // null, set but without rules as []. Code that treats them alike would change what is sent.
  App emptyRules = keyOnly;
  emptyRules.RequiredOutboundConnections.emplace();
  EXPECT_THAT(encode(emptyRules), HasSubstr(R"("required_outbound_connections":[])"));

  App manifest = keyOnly;
  manifest.DeploymentManifest = "a: <b> & c";
  EXPECT_THAT(encode(manifest), HasSubstr(R"("deployment_manifest":"a: \u003cb\u003e \u0026 c")"));
}

TEST(JSONEncode, RequestRecordsPutRegionWhereEachBelongs) {
  AppKey key{"acme", "web", "1"};
  AppInstanceKey instKey{"acme", "web-1", {"edgeops", "munich"}};

  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // Region follows the record in the two filters and precedes it in the delete and create inputs.
  // The members of the C++ structs stand in the same order, as the brace forms {"EU", {key}} here
  // and {app, "EU"} in the round-trip test show.
  AppFilter appFilter;
  appFilter.App.Key = key;
  appFilter.Region = "EU";
  AppInstanceFilter instFilter;
  instFilter.AppInstance.Key = instKey;
  instFilter.Region = "EU";
  DeleteAppInput delApp{"EU", {key}};
  DeleteAppInstanceInput delInst{"EU", {instKey}};
  NewAppInstanceInput newInst;
  newInst.Region = "EU";
  newInst.AppInst.Key = instKey;
  newInst.AppInst.Flavor.Name = "m4";

  // The key objects are spelled out once and spliced into the expected texts, so a case differs
  // from its neighbours only in what surrounds the key.
  const std::string appKeyJSON = R"({"organization":"acme","name":"web","version":"1"})";
  const std::string instKeyJSON =
      R"({"organization":"acme","name":"web-1","cloudlet_key":{"organization":"edgeops","name":"munich"}})";
  // The encodings run while this table is built. Whole texts are compared rather than fragments,
  // so member order, omitted members and zero values count: version 2 writes a location of 0 and
  // 0, version 1 leaves out cloudlet_loc altogether.
  std::vector<Case> cases = {
      {"AppFilter", encode(appFilter),
       R"({"app":{"key":)" + appKeyJSON +
           R"(,"defaultFlavor":{"name":""},"required_outbound_connections":null},"region":"EU"})"},
      {"AppInstanceFilter v2", encode(instFilter),
       R"({"appinst":{"key":)" + instKeyJSON +
           R"(,"app_key":{"organization":""},"cloudlet_loc":{"latitude":0,"longitude":0},"flavor":{"name":""}},"region":"EU"})"},
      {"AppInstanceFilter v1", encode(instFilter, V1),
       R"({"appinst":{"key":)" + instKeyJSON +
           R"(,"app_key":{"organization":""},"flavor":{"name":""}},"region":"EU"})"},
      {"DeleteAppInput", encode(delApp), R"({"region":"EU","app":{"key":)" + appKeyJSON + "}}"},
      {"DeleteAppInstanceInput", encode(delInst), R"({"region":"EU","appinst":{"key":)" + instKeyJSON + "}}"},
      {"NewAppInstanceInput", encode(newInst),
       R"({"region":"EU","appinst":{"key":)" + instKeyJSON +
           R"(,"app_key":{"organization":""},"cloudlet_loc":{"latitude":0,"longitude":0},"flavor":{"name":"m4"}}})"},
      {"SecurityRule", encode(SecurityRule{443, 80, "tcp", "0.0.0.0/0"}),
       R"({"port_range_max":443,"port_range_min":80,"protocol":"tcp","remote_cidr":"0.0.0.0/0"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The member order and the members each version has, from the platform's record tables.
TEST(JSONEncode, VersionsWriteTheirOwnMemberSets) {
  // ElementsAreArray compares order as well as content. Of the sixteen keys that version 2 writes
  // for this App, version 1 drops four: access_ports, global_id, created_at and updated_at.
  EXPECT_THAT(
      topKeys(encode(fullApp(), V2)),
      ElementsAreArray({"message", "key", "deployment", "image_type", "image_path", "access_ports",
                        "allow_serverless", "defaultFlavor", "serverless_config", "deployment_generator",
                        "deployment_manifest", "required_outbound_connections", "global_id", "created_at",
                        "updated_at", "fields"}));
  EXPECT_THAT(
      topKeys(encode(fullApp(), V1)),
      ElementsAreArray({"message", "key", "deployment", "image_type", "image_path", "allow_serverless",
                        "defaultFlavor", "serverless_config", "deployment_generator", "deployment_manifest",
                        "required_outbound_connections", "fields"}));
  // Seven of the twelve instance keys remain in version 1. The location, the ingress URL, the
  // unique ID and the two timestamps belong to version 2.
  EXPECT_THAT(topKeys(encode(fullInstance(), V2)),
              ElementsAreArray({"message", "key", "app_key", "cloudlet_loc", "flavor", "state", "ingress_url",
                                "unique_id", "created_at", "updated_at", "power_state", "fields"}));
  EXPECT_THAT(topKeys(encode(fullInstance(), V1)),
              ElementsAreArray({"message", "key", "app_key", "flavor", "state", "power_state", "fields"}));

  // A stream line: version 1 has only "data".
  Response<App> line;
  // The result is filled in so that its absence from the version-1 text comes from the version and
  // not from an omit rule. The untouched App still yields a "data" member in both.
  line.ResultResponse.Result = {"done", 200};
  EXPECT_THAT(topKeys(encode(line, V2)), ElementsAreArray({"result", "data"}));
  EXPECT_THAT(topKeys(encode(line, V1)), ElementsAreArray({"data"}));
}

TEST(JSONEncode, OmitMembersAppearOnlyWhenSet) {
  App a;
  // The baseline: a default-built App writes just these three members. Whatever else appears below
  // comes from the assignments that follow.
  EXPECT_THAT(topKeys(encode(a)),
              ElementsAreArray({"key", "defaultFlavor", "required_outbound_connections"}));
  a.AllowServerless = true;
  // An empty list counts as not set, so "fields" stays out of the text expected below.
  a.Fields = {};
  // An empty object does count as set, since the optional holds a value, and {} is written. For
  // this member presence decides, not whether there is content.
  a.ServerlessConfig = RawJSON::EmptyObject();
  EXPECT_EQ(encode(a), R"({"key":{"organization":""},"allow_serverless":true,"defaultFlavor":{"name":""},)"
                       R"("serverless_config":{},"required_outbound_connections":null})");

  // The empty second and third members are omitted. The last one is filled and still does not show
  // up in the JSON.
  APIError bare{500, "", {}, "secret body"};
  EXPECT_EQ(encode(bare), R"({"status_code":500})");
}

TEST(JSONEncode, NonFiniteFloatsFailTheEncoding) {
  struct Case {
    double value;
    const char* message;
  };
  // JSON has no spelling for these three values, so the encoder must return an error instead of
  // text. The value sits two levels down, in the location inside the filter's instance, which
  // shows that the error travels up from a nested record. The message names the value and not its
  // place.
  for (const Case& c : {Case{std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
                        Case{std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
                        Case{-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"}}) {
    AppInstanceFilter f;
    f.AppInstance.CloudletLoc.Longitude = c.value;
    auto out = EncodeJSON(f, V2);
    // Fatal, because the next line reads the error and there would be none to read.
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), c.message);
    // Version 1 has no location, so there is nothing unsupported to write.
    EXPECT_TRUE(EncodeJSON(f, V1));
  }
}

// Checks a record by its texts rather than member by member. That makes the version-1 pass
// possible: members that version 1 does not carry are lost in decoding, but neither its encoding
// nor its detailed form shows them, so both sides still agree.
template <typename T>
void expectRoundTrip(const T& value, const char* name) {
  for (ApiVersion v : {V2, V1}) {
    SCOPED_TRACE(std::string(name) + (v == V2 ? " v2" : " v1"));
    std::string once = encode(value, v);
    T back = decode<T>(once, v);
    // The second encoding must repeat the first byte for byte, so member order, number format and
    // escapes have to be stable.
    EXPECT_EQ(encode(back, v), once);
    // A member that the encoder itself left out would be missing from both JSON texts and pass the
    // comparison above. The detailed form is set against the original value instead, and gives a
    // second view of what came back.
    EXPECT_EQ(Describe(back, v), Describe(value, v));
  }
}

TEST(JSONCodec, EveryRecordSurvivesARoundTrip) {
  App app = fullApp();
  AppInstance inst = fullInstance();
  expectRoundTrip(Flavor{"m4"}, "Flavor");
  expectRoundTrip(CloudletKey{"edgeops", "munich"}, "CloudletKey");
  // A negative fraction and a very small number, for the sign and the exponent.
  expectRoundTrip(CloudletLoc{-0.5, 1e-7}, "CloudletLoc");
  expectRoundTrip(AppKey{"acme", "web", "1"}, "AppKey");
  expectRoundTrip(inst.Key, "AppInstanceKey");
  // The two ends of the 64-bit range must keep their exact digits. A detour through a double would
  // turn the maximum 9223372036854775807 into 9223372036854775808.
  expectRoundTrip(
      SecurityRule{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), "tcp", "::/0"},
      "SecurityRule");
  expectRoundTrip(app, "App");
  expectRoundTrip(inst, "AppInstance");
  expectRoundTrip(NewAppInput{"EU", app}, "NewAppInput");
  expectRoundTrip(UpdateAppInput{"EU", app}, "UpdateAppInput");
  expectRoundTrip(NewAppInstanceInput{"EU", inst}, "NewAppInstanceInput");
  expectRoundTrip(UpdateAppInstanceInput{"EU", inst}, "UpdateAppInstanceInput");
  expectRoundTrip(AppFilter{app, "EU"}, "AppFilter");
  expectRoundTrip(AppInstanceFilter{inst, "EU"}, "AppInstanceFilter");
  expectRoundTrip(DeleteAppInput{"EU", {app.Key}}, "DeleteAppInput");
  expectRoundTrip(DeleteAppInstanceInput{"EU", {inst.Key}}, "DeleteAppInstanceInput");
  expectRoundTrip(ResultResponse{{"done", 200}}, "ResultResponse");
  // The braces nest from the outside in: the stream line, its ResultResponse, and the Result with
  // message and code. Version 1 does not write the result, and its pass must still agree with
  // itself.
  expectRoundTrip(Response<App>{{{"r", 400}}, app}, "Response<App>");
  expectRoundTrip(Response<AppInstance>{{{"r", 400}}, inst}, "Response<AppInstance>");
  // The last member stays empty because the encoding does not carry it: a value there could not
  // come back from the JSON.
  expectRoundTrip(APIError{409, "409", {"a", "b"}, ""}, "APIError");
  // The empty App after the full one shows whether something of one element leaks into the next.
  expectRoundTrip(std::vector<App>{app, App{}}, "[]App");
}

// A listing writes each record's detailed form straight into reserved memory when its length can
// be bounded first, and through the string otherwise: both must give the bytes Describe gives.
TEST(Describe, AppendedFormIsTheWholeForm) {
  App plain = fullApp();
  plain.ServerlessConfig.reset();  // no free JSON value: written raw
  App longText = plain;
  // A text far longer than the other members, so the length worked out in advance must depend on
  // the content and not on a fixed allowance.
  longText.DeploymentManifest.assign(100000, 'x');
  AppInstance extremes = fullInstance();
  // The latitude has 17 significant digits, a sign and a three-digit exponent, about as long as
  // the text of a double gets. NaN is allowed here: the detailed form can show it, although the
  // JSON encoder refuses it.
  extremes.CloudletLoc = {-2.2250738585072014e-308, std::numeric_limits<double>::quiet_NaN()};
  AppInstance infinite = fullInstance();
  infinite.CloudletLoc = {-std::numeric_limits<double>::infinity(), 1e+300};
  // The minimum takes 20 characters with its sign, the longest a 64-bit integer can be. The two
  // empty texts add the opposite extreme.
  SecurityRule wide{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "",
                    ""};
  // Wraps the two ways of printing a value in std::function, so that App, AppInstance and
  // SecurityRule all give the same pair type and fit into one table. Both closures hold their own
  // copy of the value and do not depend on the locals above.
  auto both = [](auto value) {
    return std::pair{
        std::function<std::string(ApiVersion)>([value](ApiVersion v) { return Describe(value, v); }),
        std::function<void(std::string&, ApiVersion)>(
            [value](std::string& out, ApiVersion v) { AppendDescribe(out, value, v); })};
  };
  const std::vector<std::pair<const char*, decltype(both(App{}))>> cases = {
      {"a full app with a free JSON value", both(fullApp())},
      {"a full app without", both(plain)},
      {"a long manifest", both(longText)},
      {"an empty app", both(App{})},
      {"a full instance", both(fullInstance())},
      {"extreme and NaN floats", both(extremes)},
      {"infinities", both(infinite)},
      {"the widest whole numbers", both(wide)},
      {"an empty instance", both(AppInstance{})},
  };
  for (const auto& [name, fns] : cases) {
    for (ApiVersion v : {V1, V2}) {
      // Starting once from nothing and once from a heading checks that the text already there is
      // kept and that the new text goes behind it.
      for (std::string before : {std::string(), std::string("Applications:\n")}) {
        std::string out = before;  // no room set aside: appending must grow the text
        fns.second(out, v);
        EXPECT_EQ(out, before + fns.first(v)) << name;
        // By now the string holds the heading and one form, so three times its size leaves room
        // for a second form without growing. The first append had to make room, this one finds it
        // ready, and both must add the same bytes.
        out.reserve(out.size() * 3);
        const std::string once = out;
        fns.second(out, v);
        EXPECT_EQ(out, once + fns.first(v)) << name;
      }
    }
  }
}

TEST(JSONDecode, VersionOneNeitherReadsNorPrintsVersionTwoMembers) {
  // The text carries the members of both versions, so what version 1 leaves empty below was
  // present and was skipped.
  const std::string json = encode(fullInstance(), V2);
  AppInstance v1 = decode<AppInstance>(json, V1);
  EXPECT_EQ(v1.CloudletLoc.Latitude, 0);
  EXPECT_EQ(v1.IngressURL, "");
  EXPECT_EQ(v1.UniqueID, "");
  EXPECT_EQ(v1.CreatedAt, "");
  // State and PowerState belong to both versions and must arrive, which shows that the skipped
  // members did not stop the reading.
  EXPECT_EQ(v1.State, "Ready");
  EXPECT_EQ(v1.PowerState, "PowerOn");

  App app = decode<App>(encode(fullApp(), V2), V1);
  EXPECT_EQ(app.AccessPorts, "");
  EXPECT_EQ(app.GlobalID, "");
  EXPECT_EQ(app.UpdatedAt, "");
  EXPECT_EQ(app.DeploymentGenerator, "kubernetes-basic");
  // The same filled App is printed twice. AccessPorts is set in both, so the version decides
  // whether it is shown, not the value.
  EXPECT_THAT(Describe(fullApp(), V1), Not(HasSubstr("AccessPorts:")));
  EXPECT_THAT(Describe(fullApp(), V2), HasSubstr(" AccessPorts:tcp:80 "));

  // A malformed member that version 1 does not have cannot fail a version-1 decoding.
  const char* odd = R"({"key":{"name":"x"},"cloudlet_loc":"nowhere"})";
  EXPECT_EQ(decode<AppInstance>(odd, V1).Key.Name, "x");
  EXPECT_THAT(decodeError<AppInstance>(odd, V2), HasSubstr("cloudlet_loc"));

  // Version 1 reads a stream line's "data" only.
  auto line = decode<Response<App>>(R"({"result":{"message":"boom","code":500},"data":{"message":"p"}})", V1);
  // Code 0 is the default: the 500 in the text was passed over. The version-2 reading of the same
  // line below does return it.
  EXPECT_EQ(line.GetCode(), 0);
  EXPECT_TRUE(line.IsMessage());
  auto line2 =
      decode<Response<App>>(R"({"result":{"message":"boom","code":500},"data":{"message":"p"}})", V2);
  EXPECT_EQ(line2.GetCode(), 500);
  EXPECT_EQ(line2.GetMessage(), "boom");
}

TEST(JSONDecode, KeysMatchExactlyOrIgnoringCase) {
  // Matching ignores case in nested records too, as NAME inside DEFAULTFLAVOR shows. The unknown
  // key "extra" is skipped together with the array and object below it.
  App a = decode<App>(R"({"Key":{"organization":"acme"},"extra":[1,{"x":2}],"DEFAULTFLAVOR":{"NAME":"m4"}})");
  EXPECT_EQ(a.Key.Organization, "acme");
  EXPECT_EQ(a.DefaultFlavor.Name, "m4");
  // The Kelvin sign folds to k and the long s to s, as in the platform's decoder.
  AppInstance i = decode<AppInstance>("{\"\u212Aey\":{\"name\":\"n\"},\"\u017Ftate\":\"Ready\"}");
  EXPECT_EQ(i.Key.Name, "n");
  EXPECT_EQ(i.State, "Ready");
  // Near misses are unknown keys, not matches.
  App b = decode<App>(R"({"keys":{"organization":"x"},"ke":{"organization":"y"},"deploymentt":"z"})");
  // "keys" has one letter more than the real name and "ke" one letter less, so comparing only a
  // common prefix would wrongly fill the key.
  EXPECT_EQ(b.Key.Organization, "");
  EXPECT_EQ(b.Deployment, "");
}

TEST(JSONDecode, NullAndMissingLeaveMembersEmpty) {
  // One null for each kind of member: nested record, text, bool, free JSON value, optional list
  // and plain list. None is an error, and the result must encode like an untouched App.
  App a = decode<App>(R"({"key":null,"deployment":null,"allow_serverless":null,"serverless_config":null,)"
                      R"("required_outbound_connections":null,"fields":null,"defaultFlavor":null})");
  EXPECT_EQ(encode(a), encode(App{}));
  // A null member leaves the optional unset. RawJSON::Parse("null"), tested further down, is
  // different: it gives a value whose text is null.
  EXPECT_FALSE(a.ServerlessConfig.has_value());
  EXPECT_FALSE(a.RequiredOutboundConnections.has_value());
  // A null in place of the whole answer reads as an empty list, or as a default record in the next
  // line.
  EXPECT_EQ(decode<std::vector<App>>("null").size(), 0u);
  EXPECT_EQ(encode(decode<App>("null")), encode(App{}));

  // The counterpart of the null above: [] sets the optional to an empty list, so the difference
  // between null and [] that the encoder writes also survives reading.
  App rules = decode<App>(R"({"required_outbound_connections":[]})");
  ASSERT_TRUE(rules.RequiredOutboundConnections.has_value());
  EXPECT_TRUE(rules.RequiredOutboundConnections->empty());
}

// A record reused from line to line must read exactly as a fresh one: a member the reset missed
// would carry one line's value into the next.
template <typename T>
void expectResetLikeFresh(std::string_view full, std::string_view sparse) {
  T value = decode<T>(full);
  // Guards the test itself: if the full text left the record at its defaults, the checks after the
  // reset would pass without proving a thing. A fatal failure leaves only this helper, and the
  // caller goes on with the next record type.
  ASSERT_NE(Describe(value, V2), Describe(T{}, V2)) << "the full text fills nothing";
  ResetRecord(value);
  EXPECT_EQ(Describe(value, V2), Describe(T{}, V2));
  EXPECT_EQ(encode(value), encode(T{}));
  // Decodes into the same object that held the full text. The sparse text names few members, so a
  // leftover in one of the others shows up against the fresh decoding in the next line.
  ASSERT_TRUE(DecodeJSONInto(sparse, V2, value));
  EXPECT_EQ(encode(value), encode(decode<T>(sparse)));
}

TEST(JSONDecode, ResetRecordsReadAsDefaultBuiltOnes) {
  // Has to name every member of the record, nested ones included, because a reset can only be
  // checked for members that were filled. A new member of App belongs in this text, and one of
  // AppInstance in the next.
  constexpr std::string_view app =
      R"({"message":"m","key":{"organization":"o","name":"n","version":"1"},"deployment":"d",)"
      R"("image_type":"t","image_path":"p","access_ports":"tcp:1","allow_serverless":true,)"
      R"("defaultFlavor":{"name":"f"},"serverless_config":{"a":1},"deployment_generator":"g",)"
      R"("deployment_manifest":"x","required_outbound_connections":[{"port_range_max":2,)"
      R"("port_range_min":1,"protocol":"tcp","remote_cidr":"0.0.0.0/0"}],"global_id":"i",)"
      R"("created_at":"c","updated_at":"u","fields":["a"]})";
  constexpr std::string_view instance =
      R"({"message":"m","key":{"organization":"o","name":"n","cloudlet_key":{"organization":"co",)"
      R"("name":"cn"}},"app_key":{"organization":"o","name":"a","version":"1"},)"
      R"("cloudlet_loc":{"latitude":1.5,"longitude":-2},"flavor":{"name":"f"},"state":"Ready",)"
      R"("ingress_url":"https://x","unique_id":"u","created_at":"c","updated_at":"u",)"
      R"("power_state":"PowerOn","fields":["a"]})";
  // The sparse key sets only the name, so an organization "o" left from the full text would appear
  // in the result. The cases below do the same for nested data and for the result.
  expectResetLikeFresh<App>(app, R"({"key":{"name":"other"}})");
  expectResetLikeFresh<AppInstance>(instance, R"({"state":"Creating"})");
  expectResetLikeFresh<Response<App>>(
      R"({"result":{"message":"r","code":400},"data":)" + std::string(app) + "}",
      R"({"data":{"deployment":"k"}})");
  expectResetLikeFresh<Response<AppInstance>>(
      R"({"result":{"message":"r","code":400},"data":)" + std::string(instance) + "}",
      R"({"result":{"code":1}})");
}

// The decoder tries the field after the last one matched first: members in any other order,
// between unknown keys or in another letter case, must land where a wire-order text puts them.
TEST(JSONDecode, MemberOrderDoesNotMatter) {
  // The reference order is the wire order, while the objects inside "key" and the rule list are
  // already shuffled. Positions matter further down: the rotation, the pairing and the two
  // replaced entries count on this sequence and on an even number of members.
  const std::vector<std::string> members = {
      R"("message":"m")",
      R"("key":{"version":"1","name":"n","organization":"o"})",
      R"("deployment":"d")",
      R"("image_type":"t")",
      R"("image_path":"p")",
      R"("access_ports":"tcp:1")",
      R"("allow_serverless":true)",
      R"("defaultFlavor":{"name":"f"})",
      R"("serverless_config":{"a":1})",
      R"("deployment_generator":"g")",
      R"("deployment_manifest":"x")",
      R"("required_outbound_connections":[{"remote_cidr":"0.0.0.0/0","protocol":"tcp","port_range_min":1}])",
      R"("global_id":"i")",
      R"("created_at":"c")",
      R"("updated_at":"u")",
      R"("fields":["a"])"};
  auto object = [](const std::vector<std::string>& parts) {
    std::string text = "{";
    // The text starts as "{", so a size above 1 means that a member has been written and a comma
    // is due.
    for (const std::string& part : parts) text += (text.size() > 1 ? "," : "") + part;
    return text + "}";
  };
  std::vector<std::string> reversed(members.rbegin(), members.rend());
  std::vector<std::string> rotated = members;
  // Moves defaultFlavor, at index 7, to the front. Reading starts in the middle of the field list
  // and has to wrap round to message after fields.
  std::rotate(rotated.begin(), rotated.begin() + 7, rotated.end());
  std::vector<std::string> mixed;  // pairs swapped, unknown keys between, two keys in capitals
  // Takes two members at a time and writes second, unknown, first. From message and key come key,
  // "unknown_0" and message, so mixed[0] is the key and mixed[2] the message.
  for (std::size_t i = 0; i + 1 < members.size(); i += 2) {
    mixed.push_back(members[i + 1]);
    mixed.push_back(R"("unknown_)" + std::to_string(i) + R"(":[1])");
    mixed.push_back(members[i]);
  }
  // Replaces the two entries with the same values under differently cased names. The values must
  // stay equal to those in the list, or the encodings would differ for another reason.
  mixed[0] = R"("KEY":{"NAME":"n","Organization":"o","version":"1"})";
  mixed[2] = R"("Message":"m")";
  // The repeats carry their old values, so merging them changes nothing. What they test is the
  // step back from the last field to earlier ones.
  std::vector<std::string> repeated = members;  // an earlier member again, after the last
  repeated.push_back(R"("deployment":"d")");
  repeated.push_back(R"("message":"m")");
  // Under version 1 the version-2 keys in these texts are unknown as well, which puts more gaps
  // between the matches.
  for (ApiVersion v : {V1, V2}) {
    const std::string want = encode(decode<App>(object(members), v), v);
    // Without this, a decoder that matched no key at all would give equal, empty results for every
    // order.
    ASSERT_NE(want, encode(App{}, v));
    for (const auto& order : {reversed, rotated, mixed, repeated})
      EXPECT_EQ(encode(decode<App>(object(order), v), v), want) << object(order);
  }
}

TEST(JSONDecode, RepeatedKeysMergeLikeTheWireDecoder) {
  // A repeated object is merged: the second "key" adds a name and leaves the organization alone. A
  // repeated list is replaced: ["x","y"] followed by ["z"] leaves one element, not "z" and "y".
  App a = decode<App>(R"({"key":{"organization":"a"},"key":{"name":"b"},"fields":["x","y"],"fields":["z"]})");
  EXPECT_EQ(a.Key.Organization, "a");
  EXPECT_EQ(a.Key.Name, "b");
  EXPECT_THAT(a.Fields, ElementsAreArray({"z"}));
}

TEST(JSONDecode, WrongKindsFailWithTheirPlace) {
  struct Case {
    std::string json;
    std::string message;
  };
  // A message names the kind found, the outermost record, the path and the wanted type, with list
  // indexes counted from 0. The number itself is quoted only where a number was wanted but does
  // not fit, such as 1.5 or 9223372036854775808, one above the int64 maximum. A number in place of
  // a text is just "number". At the top level there is no path, and "value of type" stands
  // instead.
  const std::vector<Case> appCases = {
      {R"({"key":"acme"})", "json: cannot unmarshal string into App field key of type AppKey"},
      {R"({"key":{"organization":5}})",
       "json: cannot unmarshal number into App field key.organization of type string"},
      {R"({"allow_serverless":"yes"})",
       "json: cannot unmarshal string into App field allow_serverless of type bool"},
      {R"({"required_outbound_connections":{}})",
       "json: cannot unmarshal object into App field required_outbound_connections of type []SecurityRule"},
      {R"({"required_outbound_connections":[{},{"port_range_min":1.5}]})",
       "json: cannot unmarshal number 1.5 into App field required_outbound_connections[1].port_range_min of "
       "type int64"},
      {R"({"required_outbound_connections":[{"port_range_max":9223372036854775808}]})",
       "json: cannot unmarshal number 9223372036854775808 into App field "
       "required_outbound_connections[0].port_range_max "
       "of type int64"},
      {R"({"required_outbound_connections":[{"port_range_max":"80"}]})",
       "json: cannot unmarshal string into App field required_outbound_connections[0].port_range_max of type "
       "int64"},
      {R"({"fields":["a",true]})", "json: cannot unmarshal bool into App field fields[1] of type string"},
      {R"({"message":["x"]})", "json: cannot unmarshal array into App field message of type string"},
      {R"([])", "json: cannot unmarshal array into value of type App"},
      {R"("app")", "json: cannot unmarshal string into value of type App"},
  };
  for (const auto& c : appCases) EXPECT_EQ(decodeError<App>(c.json), c.message) << c.json;

  EXPECT_EQ(decodeError<AppInstance>(R"({"cloudlet_loc":{"latitude":"48"}})"),
            "json: cannot unmarshal string into AppInstance field cloudlet_loc.latitude of type float64");
  // For a list the outermost type is []App, and a path inside it starts with the element's index,
  // as in [1].key below.
  EXPECT_EQ(decodeError<std::vector<App>>(R"({})"), "json: cannot unmarshal object into value of type []App");
  EXPECT_EQ(decodeError<std::vector<App>>(R"([{},{"key":[]}])"),
            "json: cannot unmarshal array into []App field [1].key of type AppKey");
  EXPECT_EQ(decodeError<Response<App>>(R"({"data":[]})"),
            "json: cannot unmarshal array into Response field data of type App");
  // The inline result stands at the top level, and so does its place in the message.
  EXPECT_EQ(decodeError<Response<App>>(R"({"result":{"code":"400"}})"),
            "json: cannot unmarshal string into Response field result.code of type int64");
  EXPECT_EQ(decodeError<ResultResponse>(R"([{"result":{}}])"),
            "json: cannot unmarshal array into value of type ResultResponse");
}

TEST(JSONDecode, SyntaxErrorsAndTruncation) {
  struct Case {
    std::string json;
    std::string message;
  };
  // Text that simply stops gives the same message wherever it stops: before a value, inside a
  // string or after a comma. White space alone counts as no input.
  const std::vector<Case> cases = {
      {"", "json: unexpected end of JSON input"},
      {"   \n", "json: unexpected end of JSON input"},
      {R"({"key":)", "json: unexpected end of JSON input"},
      {R"({"key":{"organization":"ac)", "json: unexpected end of JSON input"},
      {R"([{"key":{}},)", "json: unexpected end of JSON input"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeError<App>(c.json), c.message) << c.json;
  // These texts are complete but malformed. The last two show that an unknown key is no excuse:
  // "n" is not a member of App, yet the leading zero in 01 and the number 1e400, too large for a
  // double, still fail the decoding.
  for (const char* bad :
       {R"({} x)", R"({"key" {}})", R"({"key":{},})", R"({key:1})", R"({"n":01})", R"({"n":1e400})"}) {
    EXPECT_THAT(decodeError<App>(bad), HasSubstr("json: invalid JSON: ")) << bad;
  }
}

TEST(JSONDecode, NestingDepthIsBounded) {
  // Builds depth arrays inside the record object, so the text is depth + 1 levels deep. With
  // kMaxJSONDepth - 1 arrays it reaches the limit exactly, and one more array exceeds it.
  auto nested = [](size_t depth) {
    return R"({"serverless_config":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The record object itself is one level.
  App ok = decode<App>(nested(kMaxJSONDepth - 1));
  ASSERT_TRUE(ok.ServerlessConfig.has_value());
  // The kept text is nothing but brackets, two for each array, so its length shows that no level
  // was lost.
  EXPECT_EQ(ok.ServerlessConfig->Text().size(), 2 * (kMaxJSONDepth - 1));
  EXPECT_EQ(decodeError<App>(nested(kMaxJSONDepth)), "json: exceeded max depth");
  EXPECT_EQ(decodeError<App>(nested(100000)), "json: exceeded max depth");
}

TEST(JSONDecode, TextsAreReadAsTheWireDecoderReadsThem) {
  struct Case {
    std::string json;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"{\"name\":\"bad:\xff\xfe end\"}", "bad:\xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"{\"name\":\"trunc:\xe2\x80\"}", "trunc:\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"{\"name\":\"surrogate:\xed\xa0\x80\"}", "surrogate:\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"({"name":"lone \ud800 high"})", "lone \xEF\xBF\xBD high"},
      {R"({"name":"lone \udc00 low"})", "lone \xEF\xBF\xBD low"},
      {R"({"name":"\ud800\ud83d\ude00"})", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"({"name":"pair \ud83d\ude00 \u00e9 \n \\u"})", "pair \xF0\x9F\x98\x80 \xC3\xA9 \n \\u"},
      {R"({"name":"\u003c\u0026\u2028"})", "<&\xE2\x80\xA8"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode<Flavor>(c.json).Name, c.text) << c.json;
  // Invalid bytes outside texts stay syntax errors.
  EXPECT_THAT(decodeError<Flavor>("{\"name\":\"x\"}\xff"), HasSubstr("invalid JSON"));
}

TEST(JSONDecode, FreeJSONValueKeepsItsContent) {
  // The value as it arrives, the text that is kept and sent on, and the form that Describe prints.
  struct Case {
    std::string value;
    std::string sent;
    std::string shown;
  };
  // The sent form drops white space, sorts keys, keeps the last of repeated keys and escapes the
  // angle bracket. Integers within 64 bits keep their digits there, while the shown form goes
  // through a double: 9007199254740993 is sent unchanged and shown as 9.007199254740992e+15. An
  // integer of 23 digits is rounded even when sent. A null inside is shown as <nil>.
  const std::vector<Case> cases = {
      {R"( { "b" : [ 1 , 2.50 , "x<" , null , true ] , "a" : { } } )",
       R"({"a":{},"b":[1,2.5,"x\u003c",null,true]})", "map[a:map[] b:[1 2.5 x< <nil> true]]"},
      {R"({"k":1,"k":2})", R"({"k":2})", "map[k:2]"},
      {R"(9007199254740993)", "9007199254740993", "9.007199254740992e+15"},
      {R"(18446744073709551615)", "18446744073709551615", "1.8446744073709552e+19"},
      {R"(100000000000000000000)", "100000000000000000000", "1e+20"},
      {R"(-12345678901234567890123)", "-1.2345678901234568e+22", "-1.2345678901234568e+22"},
      {R"(1000000)", "1000000", "1e+06"},
      {R"(1E2)", "100", "100"},
      {R"("text")", R"("text")", "text"},
      {R"([])", "[]", "[]"},
      {R"(false)", "false", "false"},
  };
  for (const auto& c : cases) {
    App a = decode<App>(R"({"serverless_config":)" + c.value + "}");
    ASSERT_TRUE(a.ServerlessConfig.has_value()) << c.value;
    EXPECT_EQ(a.ServerlessConfig->Text(), c.sent) << c.value;
    // The comma after the value is safe to expect, because required_outbound_connections follows
    // and is written even when unset. It also pins down the end of the value, so 100 cannot match
    // the start of a longer number.
    EXPECT_THAT(encode(a), HasSubstr(R"("serverless_config":)" + c.sent + ",")) << c.value;
    EXPECT_THAT(Describe(a, V2), HasSubstr(" ServerlessConfig:" + c.shown + " ")) << c.value;

    // Parsing a value on its own must give the same normal form as reading it inside a record.
    auto parsed = RawJSON::Parse(c.value);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(parsed->Text(), c.sent);
  }

  EXPECT_EQ(RawJSON::Parse("null").value().Text(), "null");
  // Nothing at all, a cut-off object, a missing value and two values in a row: a free value has to
  // be exactly one complete JSON value.
  for (const char* bad : {"", "{", "{\"a\":}", "1 2"}) {
    auto parsed = RawJSON::Parse(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_THAT(parsed.error().Message(), HasSubstr("json: invalid free JSON value: ")) << bad;
  }
}

TEST(JSONDecode, IntegerMembersAcceptOnlyWholeNumbersInRange) {
  // The lowest 64-bit integer is still accepted, while the last text in the list below is one less
  // and is refused.
  auto rule = decode<SecurityRule>(R"({"port_range_max":-9223372036854775808,"port_range_min":0})");
  EXPECT_EQ(rule.PortRangeMax, std::numeric_limits<int64_t>::min());
  // 1.0 and 1e2 are whole in value but written as floats, and the spelling decides. The other two
  // are plain integers outside the 64-bit range.
  for (const char* bad :
       {R"({"port_range_max":1.0})", R"({"port_range_max":1e2})",
        R"({"port_range_max":100000000000000000000})", R"({"port_range_max":-9223372036854775809})"}) {
    // Only the end of the message is compared, since its beginning quotes the number and so
    // differs from text to text.
    EXPECT_THAT(decodeError<SecurityRule>(bad),
                HasSubstr("into SecurityRule field port_range_max of type int64"))
        << bad;
  }
  // Floats take whole numbers too.
  EXPECT_EQ(decode<CloudletLoc>(R"({"latitude":48,"longitude":18446744073709551615})").Latitude, 48);
  // Integers beyond 64 bits are valid JSON too, in either direction.
  auto far = decode<CloudletLoc>(R"({"latitude":-9223372036854775809,"longitude":18446744073709551616})");
  // -9223372036854775809 has no double of its own and rounds to the nearest, -2^63.
  // 18446744073709551616 is 2^64 and is held exactly.
  EXPECT_EQ(far.Latitude, -9223372036854775808.0);
  EXPECT_EQ(far.Longitude, 18446744073709551616.0);
}

// List answers of many megabytes decode whole, and the thread keeps decoding afterwards.
TEST(JSONDecode, LargeArraysDecodeCompletely) {
  AppInstance inst = fullInstance();
  std::string one = encode(inst);
  std::string body = "[";
  const size_t count = 20000;  // about 7 MB
  for (size_t i = 0; i < count; i++) {
    if (i > 0) body += ',';
    body += one;
  }
  body += ']';
  // Keeps the test honest about size: 5 << 20 is 5242880 bytes, so 20000 copies need about 262
  // bytes each. If fullInstance shrinks below that, the count has to grow.
  ASSERT_GT(body.size(), 5u << 20);
  auto all = decode<std::vector<AppInstance>>(body);
  // Fatal, because front() and back() below need a list with elements. The last element proves
  // that the end of the text was read too.
  ASSERT_EQ(all.size(), count);
  EXPECT_EQ(encode(all.front()), one);
  EXPECT_EQ(encode(all.back()), one);
  // The thread's own parser still works afterwards.
  EXPECT_EQ(decode<Flavor>(R"({"name":"after"})").Name, "after");
}

// Keeps the records it takes, copied and moved by turns (the reader's record keeps its texts for
// the next element), so that what one element leaves behind cannot reach the next either way.
// Records the threads that took them, and how many it took straight rather than through a part:
// those the whole-text decoder read after a fault.
struct KeptApps final : RecordSink<App> {
  // Drops everything gathered so far, so records taken before a restart are not counted twice. The
  // assignment also sets throwAt back to 0: a restarted sink no longer throws.
  void Restart() override { *this = KeptApps(); }
  void Add(App& a) override {
    ++straight;
    // The parity of the current size picks the way: the first record is moved out, the second
    // copied, the third moved. A moved-from record goes back to the reader without its contents, a
    // copied one still full, and neither may affect the next element.
    apps.size() % 2 ? apps.push_back(a) : apps.push_back(std::move(a));
    // Checked after the record is stored, so with throwAt at 20 the twentieth record of a part
    // throws. At 0 the check is off.
    if (throwAt && apps.size() == throwAt) throw std::runtime_error("no room");
    takers.insert(std::this_thread::get_id());
  }
  // A part starts empty and inherits only the throwing point. Its records go through its own Add,
  // so they raise the part's straight count and not the one of the sink that forked it.
  std::unique_ptr<RecordSink<App>> Fork() override {
    auto part = std::make_unique<KeptApps>();
    part->throwAt = throwAt;
    return part;
  }
  // The cast relies on parts coming from Fork above. Records are appended as parts arrive, so they
  // end up in text order only if the parts are joined in that order, which the test checks index
  // by index. The part's straight count is left behind, which keeps that counter for records added
  // directly.
  void Join(std::unique_ptr<RecordSink<App>> part) override {
    auto& p = static_cast<KeptApps&>(*part);
    for (App& a : p.apps) apps.push_back(std::move(a));
    takers.merge(p.takers);
  }
  std::vector<App> apps;
  std::size_t straight = 0;
  std::set<std::thread::id> takers;
  std::size_t throwAt = 0;  // a part throws at its record number throwAt
};

// An array read element by element while its text arrives, in pieces of any size, alone or side
// by side in batches of any size, gives what decoding the whole text gives: the records, or the
// error with the same positions in it.
TEST(JSONDecode, ArraysReadWhileArrivingMatchTheWholeDecode) {
  const std::string app = encode(fullApp());
  // One bracket for the list, an object, then kMaxJSONDepth arrays that are not closed. The
  // nesting goes past the limit before the end of the text is reached.
  std::string deep = "[{\"fields\":";
  for (size_t i = 0; i < kMaxJSONDepth; i++) deep += '[';
  // Left without its closing bracket, so it serves as a complete list with "]" added, as a cut-off
  // one without, and as a start for more elements.
  std::string many = "[";
  for (int i = 0; i < 3000; ++i) {
    many += fmt::format(R"({}{{"key":{{"name":"n{}"}},"deployment_manifest":"{}"}})", i ? "," : "", i,
                        std::string(40, 'm'));
  }
  // The same with a fault halfway: batches before it, the one it is in, and later ones.
  auto halfway = [&](std::string_view bad) {
    // Puts the fragment in front of element 1500 of 3000. The fragments bring their own trailing
    // comma, so the text around them stays a proper list.
    std::string text = many;
    text.insert(text.find(R"({"key":{"name":"n1500"})"), bad);
    return text + "]";
  };
  struct Case {
    std::string text;
    bool direct;  // every element read on the element road, before the end
  };
  // False makes no claim about the road taken and does not mean that the text fails: the one with
  // the lone surrogate escape, for example, decodes. Whether a case succeeds is not written here
  // but taken from the whole decoding.
  const std::vector<Case> cases = {
      {"[]", true},
      {" [ ] \n", false},  // white space before the bracket: not an array answer, decoded whole
      {"[" + app + "]", true},
      {"[" + app + " ,\n" + app + "," + app + "]\n", true},
      {R"([{"key":{"organization":"a"}},{"key":{"organization":"b"},"fields":["x"]}])", true},
      {R"([{"key":{"name":"}\"{["}},{"key":{"name":"b"},"configs":[{"kind":"x"}]}])", true},
      {many + "]", true},
      {R"([{"key":{"organization":"a"}},{"key":{"organization":1}}])", false},  // wrong kind in the second
      {many + R"(,{"key":{"name":7}}])", false},                                // ... after many
      {halfway(R"({"key":{"name":7}},)"), false},
      {halfway(R"({"key":{"name":"x"}}},)"), false},  // a bracket too many halfway
      {halfway("{\"key\":{\"name\":\"\xff\"}},"), false},
      {R"([{"key":{"organization":"a"}},null])", false},  // an element that is no object
      {R"([{"key":{"organization":"a"}},[]])", false},
      {R"([{"key":{"organization":"a"}}] x)", false},                            // trailing junk
      {R"([{"key":{"organization":"a"}},])", false},                             // trailing comma
      {R"([{"key":{"organization":"a"}}{"key":{"organization":"b"}}])", false},  // no comma
      {R"([{"key":{"organization":"a"]}])", false},                              // brackets that do not match
      {R"([{"key":{"organization":"a"}})", false},                               // no closing bracket
      {R"([{"key":{"organization":"a"})", false},                                // cut inside an element
      {many, false},
      {"[{\"key\":{\"organization\":\"bad \xff byte\"}}]", false},           // not UTF-8
      {R"([{"serverless_config":{"n":123456789012345678901234}}])", false},  // an integer beyond 64 bits
      {R"([{"key":{"organization":"\ud800"}}])", false},                     // a lone surrogate escape
      {deep, false},                                                         // nested too deep
  };
  struct Reading {
    unsigned threads;
    size_t batch;
  };
  // The first reading uses one thread and the default batch, the second the smallest batch with
  // several threads, the third a larger batch.
  const Reading readings[] = {{1, detail::kJSONArrayBatch}, {3, 1}, {2, 3000}};
  for (const auto& [text, direct] : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    // Decoded once for each text and used as the yardstick for all its readings, so the expected
    // errors need not be spelled out.
    auto whole = DecodeJSON<std::vector<App>>(text, V2);
    for (auto [threads, batch] : readings) {
      for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, text.size()}) {
        SCOPED_TRACE(fmt::format("{} threads, batches of {}, pieces of {}", threads, batch, piece));
        // Declared before the reader that refers to it, so it is destroyed after the reader.
        KeptApps each;
        JSONArrayReader<App> reader(V2, each, threads, batch);
        // substr stops at the end of the text, so the last piece may be shorter than the others.
        // Pieces of 1 and 7 bytes split keys, escapes and multi-byte characters.
        for (size_t i = 0; i < text.size(); i += piece) reader.Write(std::string_view(text).substr(i, piece));
        // Finish is called on an rvalue: it uses the reader up, and nothing is written to it
        // afterwards.
        auto read = std::move(reader).Finish();
        // When the two disagree, exactly one of them holds an error, and the message printed is
        // taken from that one.
        ASSERT_EQ(read.has_value(), whole.has_value())
            << (whole ? read.error().Message() : whole.error().Message());
        if (whole) {
          ASSERT_EQ(each.apps.size(), whole->size());
          for (size_t i = 0; i < whole->size(); i++)
            EXPECT_EQ(encode(each.apps[i]), encode((*whole)[i])) << i;
          // A count of 0 means that the records came in through joined parts. A record decoded
          // from the whole text would have been added to this sink directly.
          if (direct) {
            EXPECT_EQ(each.straight, 0u) << "read whole at the end";
          }
        } else {
          EXPECT_EQ(read.error().Message(), whole.error().Message());
        }
        // The texts built on many, 3000 elements of about 90 bytes, are well above this size.
        // Short texts are not held to it, and neither are readings that ended in the whole
        // decoding.
        if (threads > 1 && text.size() > 100000 && each.straight == 0) {
          const auto me = std::this_thread::get_id();
          EXPECT_TRUE(std::ranges::any_of(each.takers, [&](auto taker) { return taker != me; }))
              << "no worker took a batch";
        }
      }
    }
  }
}

// What a part throws while a worker reads its batch comes out of the reading on the caller's
// thread, and nothing is left running.
TEST(JSONDecode, ThrowInAnArrayBatchReadSideBySide) {
  std::string many = "[";
  for (int i = 0; i < 2000; ++i) many += fmt::format(R"({}{{"key":{{"name":"n{}"}}}})", i ? "," : "", i);
  many += "]";
  KeptApps each;
  // Fork hands this number on to each part, so the throw happens inside a part's Add. The list has
  // 2000 records, far more than the twenty needed.
  each.throwAt = 20;  // in every part that gets that far
  // The reader is built inside the lambda, so an exception from Write or from Finish counts, and
  // the reader is destroyed while the exception passes through. That has to work with batches
  // still in progress.
  auto read = [&] {
    JSONArrayReader<App> reader(V2, each, 3, 1000);
    for (size_t i = 0; i < many.size(); i += 512) reader.Write(std::string_view(many).substr(i, 512));
    (void)std::move(reader).Finish();
  };
  EXPECT_THROW(read(), std::runtime_error);
}

TEST(JSONDecode, ConcurrentDecodingIsIndependent) {
  constexpr int kThreads = 4;
  // Sized before the threads start and not resized later. Each thread writes its own element, so
  // no lock is needed.
  std::vector<std::string> got(kThreads);
  {
    // The inner block ends the threads' lifetime: a jthread joins in its destructor, so all the
    // writing to got is over before the loop below reads it.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      // t is captured by value because the loop changes it while threads are running, got by
      // reference because the results are read after the join.
      threads.emplace_back([t, &got] {
        std::string name = "n" + std::to_string(t);
        for (int i = 0; i < 200; i++) {
          auto app = DecodeJSON<App>(R"({"key":{"organization":"o","name":")" + name + R"("}})", V2);
          if (!app || app->Key.Name != name) return;
          auto text = EncodeJSON(*app, V2);
          if (!text) return;
          got[t] = Describe(*app, V1);
        }
      });
    }
  }
  // The expectations run on the main thread after the join. The name differs from thread to
  // thread, so a text mixed up between two of them would carry the wrong number.
  for (int t = 0; t < kThreads; t++) EXPECT_THAT(got[t], HasSubstr("Name:n" + std::to_string(t) + " ")) << t;
}

}  // namespace
}  // namespace ulvane::sdk
