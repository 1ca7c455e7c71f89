// API version 1: request bodies, and the two stream readers with their own rules.
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/client/client_fixture.hpp"

namespace ulvane::sdk::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kKey = R"({"organization":"acme","name":"web","version":"1.0"})";
const std::string kInstKey =
    R"({"organization":"acme","name":"web-1","cloudlet_key":{"organization":"edgeops","name":"munich"}})";
// The app part of a request built from a key alone. Unset fields are still written: the flavor
// with an empty name, and the connections as null, where a created app sends an empty list. kKey
// has to be defined above, since constants in one file are initialized in order.
const std::string kAppOfKey =
    R"({"key":)" + kKey + R"(,"defaultFlavor":{"name":""},"required_outbound_connections":null})";

// Base classes are constructed before members, so the ClientFixture part is ready when the
// initializer of client_ calls NewClient.
class V1Test : public ::testing::Test, public ClientFixture {
 protected:
  std::shared_ptr<PlatformClient> client_ = NewClient(ApiVersion::V1);
};

// Bodies are compared as text, so the order of keys matters as much as their values. Create and
// update requests put the region first, while show and delete requests put it last.
TEST_F(V1Test, RequestBodies) {
  // No "access_ports" and no "cloudlet_loc": version 1 lacks them.
  const std::string app = R"({"key":)" + kKey +
                          R"(,"deployment":"kubernetes","defaultFlavor":{"name":"m4"},)"
                          R"("required_outbound_connections":[]})";
  const std::string inst =
      R"({"key":)" + kInstKey + R"(,"app_key":)" + kKey + R"(,"flavor":{"name":"m4.small"}})";
  // Showing instances filters by instance key and app key together. DeleteAppInstance below sends
  // the instance key with an app key whose organization is empty.
  const std::string filterOfBothKeys = R"({"appinst":{"key":)" + kInstKey + R"(,"app_key":)" + kKey +
                                       R"(,"flavor":{"name":""}},"region":"EU"})";
  // The entries must stand in the order of AllOperations, because the loop pairs the two lists by
  // index. A new operation needs an entry at the same position.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"CreateApp", R"({"region":"EU","app":)" + app + "}"},
      {"ShowApp", R"({"app":)" + kAppOfKey + R"(,"region":"EU"})"},
      {"ShowApps", R"({"app":)" + kAppOfKey + R"(,"region":"EU"})"},
      {"DeleteApp", R"({"app":)" + kAppOfKey + R"(,"region":"EU"})"},
      {"CreateAppInstance", R"({"region":"EU","appinst":)" + inst + "}"},
      {"ShowAppInstance", filterOfBothKeys},
      {"ShowAppInstances", filterOfBothKeys},
      {"DeleteAppInstance", R"({"appinst":{"key":)" + kInstKey +
                                R"(,"app_key":{"organization":""},"flavor":{"name":""}},"region":"EU"})"},
      {"UpdateApp", R"({"region":"EU","app":)" + app + "}"},
      {"UpdateAppInstance", R"({"region":"EU","appinst":)" + inst + "}"},
      {"RefreshAppInstance", R"({"region":"EU","appinst":{"key":)" + kInstKey + "}}"},
  };
  auto ops = AllOperations();
  // A fatal check, since the loop indexes expected by the size of ops and would read past its end
  // if ops were longer.
  ASSERT_EQ(ops.size(), expected.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(ops[i].name);
    ASSERT_EQ(ops[i].name, expected[i].first);
    // Drops the request of the previous round, so that OnlyRequestBody finds just the one sent by
    // this operation.
    Server().ClearRequests();
    // One reply serves every operation: a record with no message and no result, which neither
    // stream reader treats as a failure.
    Server().Reply(ops[i].path, 200, R"({"data":{"key":{"organization":"acme"}}})");
    ASSERT_TRUE(ops[i].call(*client_));
    EXPECT_EQ(OnlyRequestBody(), expected[i].second);
  }
}

// One stream body with its expected outcome. The outcome is chosen by which optional is set: names
// means success, apiStatus means an APIError, and neither means another failure. The builder
// functions below set at most one of them, and expectOutcome tests names first.
struct StreamCase {
  std::string name;
  std::string body;
  // Success: the names of the records returned, in order.
  std::optional<std::vector<std::string>> names;
  // Failure with an APIError.
  std::optional<int64_t> apiStatus;
  // The code of a result line as text, such as "409". It is empty when the failure came from a
  // data message, which has no code.
  std::string apiCode;
  std::vector<std::string> apiMessages;
  // Other failures: how the text after the parse-failure prefix begins.
  std::string errorStart;
  // Whether the error chain must contain ErrFaultyResponse. expectOutcome compares it for every
  // failure, so the default also asserts that the sentinel is absent.
  bool faulty = false;
};

const std::string kFaulty = "faulty response from API, may indicate permission denied";

// Test names in failure messages instead of the object's bytes.
void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << c.name;
}

// An empty list still sets the optional, so passing {} expects success with no records, not a
// failure.
StreamCase Records(std::string name, std::string body, std::vector<std::string> names) {
  StreamCase c;
  c.name = std::move(name);
  c.body = std::move(body);
  c.names = std::move(names);
  return c;
}
StreamCase APIFailure(std::string name, std::string body, int64_t status, std::string code,
                      std::vector<std::string> messages) {
  StreamCase c;
  c.name = std::move(name);
  c.body = std::move(body);
  c.apiStatus = status;
  c.apiCode = std::move(code);
  c.apiMessages = std::move(messages);
  return c;
}
// Leaves names and apiStatus unset, which sends expectOutcome to its last branch. errorStart needs
// to cover only the stable beginning of the text, because the rest may be the decoder's own
// wording.
StreamCase Failure(std::string name, std::string body, std::string errorStart, bool faulty = false) {
  StreamCase c;
  c.name = std::move(name);
  c.body = std::move(body);
  c.errorStart = std::move(errorStart);
  c.faulty = faulty;
  return c;
}

// Shared by both stream suites, for apps and for instances. It returns void because the fatal
// ASSERT macros leave the function with a plain return.
template <typename T>
void expectOutcome(const StreamCase& c, const std::string& op, const Result<std::vector<T>>& result) {
  SCOPED_TRACE(op);
  if (c.names) {
    ASSERT_TRUE(result) << result.error().Message();
    std::vector<std::string> names;
    for (const auto& r : *result) names.push_back(r.Key.Name);
    EXPECT_THAT(names, ElementsAreArray(*c.names));
    // Leaves before the failure checks, since a successful result has no error to read.
    return;
  }
  ASSERT_FALSE(result);
  const Error& err = result.error();
  // The prefix names the client operation, not the endpoint: ShowApps posts to a path ending in
  // ShowApp, yet its errors begin with "ShowApps".
  const std::string prefix = op + " failed to parse response: ";
  EXPECT_EQ(Is(err, ErrFaultyResponse), c.faulty) << err.Message();
  if (c.apiStatus) {
    // The parse-failure prefix wraps the APIError, so it is not the outermost error and has to be
    // found further down the chain.
    EXPECT_EQ(err.Payload<APIError>(), nullptr);
    APIError api = ExpectAPIError(err);
    EXPECT_EQ(api.StatusCode, *c.apiStatus);
    EXPECT_EQ(api.Code, c.apiCode);
    EXPECT_THAT(api.Messages, ElementsAreArray(c.apiMessages));
    // The whole text is the prefix followed by the APIError's own text, with nothing in between.
    EXPECT_EQ(err.Message(), prefix + api.Error());
  } else {
    EXPECT_EQ(As<APIError>(err), nullptr);
    EXPECT_THAT(err.Message(), StartsWith(prefix + c.errorStart));
  }
}

class V1AppStreamTest : public ::testing::TestWithParam<StreamCase>, public ClientFixture {};

TEST_P(V1AppStreamTest, ShowApps) {
  Server().Reply("/api/v1/auth/ctrl/ShowApp", 200, GetParam().body);
  auto client = NewClient(ApiVersion::V1);
  expectOutcome(GetParam(), "ShowApps", client->ShowApps(Context::Background(), TestAppKey(), kRegion));
}

// For apps, a single data message fails the whole stream, even with a good record between two
// messages. The status is then the HTTP status, 200, and the code is empty. A result message such
// as "ok" does not count as one of these messages; its line becomes an app with an empty name.
// Objects may follow each other with or without a line break. An array is the faulty response
// wherever it appears, while other wrong kinds keep the decoder's error.
INSTANTIATE_TEST_SUITE_P(
    Cases, V1AppStreamTest,
    ::testing::ValuesIn(std::vector<StreamCase>{
        Records("EmptyBodyHoldsNoApps", "", {}),
        Records("TwoApps", R"({"data":{"key":{"name":"a"}}}{"data":{"key":{"name":"b"}}})", {"a", "b"}),
        Records("OnlyResultLineIsAnEmptyApp", R"({"result":{"message":"ok","code":200}})", {""}),
        APIFailure("AnyMessageFails", R"({"data":{"message":"Creating"}}
{"data":{"key":{"name":"a"}}}
{"data":{"message":"Ready"}})",
                   200, "", {"Creating", "Ready"}),
        Failure("ArrayIsFaulty", R"([{"key":{"name":"a"}}])", kFaulty, true),
        Failure("ArrayInsideTheStreamIsFaulty", R"({"data":{"key":{"name":"a"}}} [])", kFaulty, true),
        Failure("WrongKindIsTheDecodersError", R"({"data":{"key":"web"}})", "json: cannot unmarshal"),
        Failure("TextValueIsTheDecodersError", R"("hello")", "json: cannot unmarshal"),
        Failure("Truncated", R"({"data":{"key":{"name":"a"}}}{"data":)", "failed to decode JSON line: "),
    }),
    [](const auto& info) { return info.param.name; });

class V1InstanceStreamTest : public ::testing::TestWithParam<StreamCase>, public ClientFixture {};

TEST_P(V1InstanceStreamTest, ShowAppInstances) {
  Server().Reply("/api/v1/auth/ctrl/ShowAppInst", 200, GetParam().body);
  auto client = NewClient(ApiVersion::V1);
  expectOutcome(GetParam(), "ShowAppInstances",
                client->ShowAppInstances(Context::Background(), TestInstanceKey(), TestAppKey(), kRegion));
}

// For instances, progress messages are skipped, and a data message fails the stream only if it
// equals one of the three error words. A result with a message and a code of at least 400 takes
// precedence and supplies the status. Its message is put first: "P" followed by a result "M" with
// 409 gives 409 and {"M", "P"}. Of two such results the later one replaces the earlier, message
// included. A result without a message does not fail the stream, even with code 500, and its line
// counts as an instance.
INSTANTIATE_TEST_SUITE_P(
    Cases, V1InstanceStreamTest,
    ::testing::ValuesIn(std::vector<StreamCase>{
        Records("EmptyBodyHoldsNoInstances", "", {}),
        Records("ProgressAloneIsNoFailure", R"({"data":{"message":"Creating"}}{"data":{"key":{"name":"i"}}})",
                {"i"}),
        Records("NumberBeyond64BitsInAnUnknownKey",
                R"({"data":{"key":{"name":"i"},"quota":-9223372036854775809}})", {"i"}),
        Records("ErrorWordMustBeTheWholeMessage",
                R"({"data":{"message":"CreateError while pulling the image"}})", {}),
        APIFailure("CreateErrorExactly",
                   R"({"data":{"message":"Creating"}}{"data":{"message":"CreateError"}})", 200, "",
                   {"Creating", "CreateError"}),
        APIFailure("UpdateErrorExactly", R"({"data":{"message":"UpdateError"}})", 200, "", {"UpdateError"}),
        APIFailure("DeleteErrorExactly", R"({"data":{"message":"DeleteError"}})", 200, "", {"DeleteError"}),
        APIFailure("ResultErrorComesFirst", R"({"data":{"message":"P"}}
{"result":{"message":"M","code":409}})",
                   409, "409", {"M", "P"}),
        APIFailure("LastResultErrorWins",
                   R"({"result":{"message":"first","code":500}}{"result":{"message":"second","code":422}})",
                   422, "422", {"second"}),
        APIFailure("ResultErrorWithErrorWord",
                   R"({"data":{"message":"CreateError"}}{"result":{"message":"M","code":400}})", 400, "400",
                   {"M", "CreateError"}),
        Records("ResultBelow400IsIgnored",
                R"({"result":{"message":"M","code":200}}{"data":{"key":{"name":"i"}}})", {"i"}),
        Records("ResultWithoutMessageIsAnInstance", R"({"result":{"code":500}})", {""}),
        Records("UnreadableResultIsAnInstance", R"({"result":"oops","data":{"key":{"name":"i"}}})", {"i"}),
        Failure("ArrayIsFaulty", "[]", kFaulty, true),
        Failure("WrongKindIsTheDecodersError", R"({"data":{"state":1}})", "json: cannot unmarshal"),
        Failure("Truncated", R"({"data":{"key":{"name":"i"})", "failed to decode JSON line: "),
    }),
    [](const auto& info) { return info.param.name; });

// Creation needs no record in the reply: a 200 with nothing in the body is a success.
TEST_F(V1Test, CreateAppInstanceWithEmptyBodySucceeds) {
  Server().Reply("/api/v1/auth/ctrl/CreateAppInst", 200, "");
  EXPECT_TRUE(client_->CreateAppInstance(Context::Background(), TestNewInstanceInput()));
}

// The HTTP status is 200, but the result line inside the stream says 404. The reported status must
// be the one from the stream.
TEST_F(V1Test, CreateAppInstanceReportsTheResultCode) {
  Server().Reply("/api/v1/auth/ctrl/CreateAppInst", 200,
                 R"({"data":{"message":"Creating"}}{"result":{"message":"flavor m9 not found","code":404}})");
  auto result = client_->CreateAppInstance(Context::Background(), TestNewInstanceInput());
  ASSERT_FALSE(result);
  APIError api = ExpectAPIError(result.error());
  EXPECT_EQ(api.StatusCode, 404);
  EXPECT_EQ(api.Code, "404");
  EXPECT_THAT(result.error().Message(),
              StartsWith("CreateAppInstance failed to parse response: API error: "));
  EXPECT_THAT(result.error().Message(), HasSubstr("flavor m9 not found"));
  // A failure reported inside the stream is not the sentinel of a missing resource.
  EXPECT_FALSE(Is(result.error(), ErrResourceNotFound));
}

// The single-app call follows the same rules as the ShowApps stream: an array is a faulty
// response, and a progress message fails the call.
TEST_F(V1Test, ShowAppCases) {
  Server().Reply("/api/v1/auth/ctrl/ShowApp", 200, R"([{"key":{"name":"web"}}])");
  auto faulty = client_->ShowApp(Context::Background(), TestAppKey(), kRegion);
  ASSERT_FALSE(faulty);
  EXPECT_EQ(faulty.error().Message(), "ShowApp failed to parse response: " + kFaulty);
  EXPECT_TRUE(Is(faulty.error(), ErrFaultyResponse));

  // Replaces the reply for the same path before the second call. The matching record "web" comes
  // after the message but does not rescue the call.
  Server().Reply("/api/v1/auth/ctrl/ShowApp", 200,
                 R"({"data":{"message":"Busy"}}{"data":{"key":{"name":"web"}}})");
  auto progress = client_->ShowApp(Context::Background(), TestAppKey(), kRegion);
  ASSERT_FALSE(progress);
  APIError api = ExpectAPIError(progress.error());
  EXPECT_EQ(api.StatusCode, 200);
  EXPECT_THAT(api.Messages, ElementsAreArray({"Busy"}));
  EXPECT_EQ(progress.error().Message(), "ShowApp failed to parse response: " + api.Error());
}

// The reply contains ingress_url, yet the version 1 record leaves IngressURL empty and raises no
// error. State, which version 1 does read, shows that the rest of the same object was decoded.
TEST_F(V1Test, RecordsCarryNoVersion2Fields) {
  Server().Reply("/api/v1/auth/ctrl/ShowAppInst", 200,
                 R"({"data":{"key":{"name":"i"},"ingress_url":"https://i.example","state":"Ready"}})");
  auto inst = client_->ShowAppInstance(Context::Background(), TestInstanceKey(), TestAppKey(), kRegion);
  ASSERT_TRUE(inst) << inst.error().Message();
  EXPECT_EQ(inst->State, "Ready");
  EXPECT_EQ(inst->IngressURL, "");
}

}  // namespace
}  // namespace ulvane::sdk::testing
