// API version 2: request bodies and the reading of both answer formats.
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/client/client_fixture.hpp"
#include "sdk/codec/json.hpp"
#include "sdk/v2/streaming.hpp"

namespace ulvane::sdk::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Drives a version-2 PlatformClient against the fixture's server and checks both directions: the
// exact JSON sent for the operations, and what the client makes of answers that come as one array
// or as a stream of objects. A reply has to be set on Server() before the call that consumes it.
// The StreamCase table sends one body through ShowApps and ShowAppInstances, and expectOutcome
// checks for record names, an APIError or a plain parse error. Further tests cover calls that
// return a single result, and the last one hands an array to the reader in small pieces.
const std::string kKey = R"({"organization":"acme","name":"web","version":"1.0"})";
const std::string kInstKey =
    R"({"organization":"acme","name":"web-1","cloudlet_key":{"organization":"edgeops","name":"munich"}})";
// An app with nothing but its key set: the flavor is still written with an empty name and the
// connections as null, while the unset deployment and ports are left out.
const std::string kAppOfKey =
    R"({"key":)" + kKey + R"(,"defaultFlavor":{"name":""},"required_outbound_connections":null})";
// A bare member without braces, to be spliced into an instance object. The zero location is
// written out in full, not dropped.
const std::string kNoLoc = R"("cloudlet_loc":{"latitude":0,"longitude":0})";

// ClientFixture is a base, so it is complete before the client_ initializer calls NewClient.
// GoogleTest builds a new fixture object, and so a new client, for each test.
class V2Test : public ::testing::Test, public ClientFixture {
 protected:
  std::shared_ptr<PlatformClient> client_ = NewClient(ApiVersion::V2);
};

// Bodies are compared as text, so member order counts as well as content: the create, update,
// delete and refresh requests put "region" first, the show requests put it last.
TEST_F(V2Test, RequestBodies) {
  const std::string app =
      R"({"key":)" + kKey +
      R"(,"deployment":"kubernetes","access_ports":"tcp:80","defaultFlavor":{"name":"m4"},)"
      R"("required_outbound_connections":[]})";
  // The complete instance is used by create and update; delete and refresh send only its key.
  const std::string inst =
      R"({"key":)" + kInstKey + R"(,"app_key":)" + kKey + "," + kNoLoc + R"(,"flavor":{"name":"m4.small"}})";
  // Entries stand in the order of AllOperations(), because the loop below pairs the two lists by
  // index. A new operation needs its entry at the same position.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"CreateApp", R"({"region":"EU","app":)" + app + "}"},
      {"ShowApp", R"({"app":)" + kAppOfKey + R"(,"region":"EU"})"},
      {"ShowApps", R"({"app":)" + kAppOfKey + R"(,"region":"EU"})"},
      {"DeleteApp", R"({"region":"EU","app":{"key":)" + kKey + "}}"},
      {"CreateAppInstance", R"({"region":"EU","appinst":)" + inst + "}"},
      // The app key argument stays out of this filter.
      {"ShowAppInstance", R"({"appinst":{"key":)" + kInstKey + R"(,"app_key":{"organization":""},)" + kNoLoc +
                              R"(,"flavor":{"name":""}},"region":"EU"})"},
      {"ShowAppInstances", R"({"appinst":{"key":)" + kInstKey + R"(,"app_key":)" + kKey + "," + kNoLoc +
                               R"(,"flavor":{"name":""}},"region":"EU"})"},
      {"DeleteAppInstance", R"({"region":"EU","appinst":{"key":)" + kInstKey + "}}"},
      {"UpdateApp", R"({"region":"EU","app":)" + app + "}"},
      {"UpdateAppInstance", R"({"region":"EU","appinst":)" + inst + "}"},
      {"RefreshAppInstance", R"({"region":"EU","appinst":{"key":)" + kInstKey + "}}"},
  };
  auto ops = AllOperations();
  // A fatal check, since a shorter table would make expected[i] run past its end.
  ASSERT_EQ(ops.size(), expected.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(ops[i].name);
    ASSERT_EQ(ops[i].name, expected[i].first);
    // OnlyRequestBody is meant to see this operation's request alone, so those of earlier rounds
    // are dropped first.
    Server().ClearRequests();
    // The answer holds one record because the same text serves all operations, and ShowApp reports
    // not found when there is none.
    Server().Reply(ops[i].path, 200, R"({"data":{"key":{"organization":"acme"}}})");
    ASSERT_TRUE(ops[i].call(*client_));
    EXPECT_EQ(OnlyRequestBody(), expected[i].second);
  }
}

// One answer read through ShowApps and through ShowAppInstances.
struct StreamCase {
  // Also becomes the suffix of the GoogleTest name, so it must be unique in the table and free of
  // spaces and punctuation.
  std::string name;
  int status;
  std::string body;
  // Success: the names of the records returned, in order.
  std::optional<std::vector<std::string>> names;
  // Failure with an APIError: its status and messages.
  std::optional<int64_t> apiStatus;
  std::vector<std::string> apiMessages;
  // Failure without an APIError: how the text after the operation's parse-failure prefix begins.
  std::string errorStart;
};

// Test names in failure messages instead of the object's bytes.
void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << c.name;
}

// Assigning names engages the optional even for an empty list, so {} means success with no
// records, whereas {""} means one record without a name.
StreamCase Records(std::string name, int status, std::string body, std::vector<std::string> names) {
  StreamCase c;
  c.name = std::move(name);
  c.status = status;
  c.body = std::move(body);
  c.names = std::move(names);
  return c;
}
// The HTTP status is fixed at 200, so the failure has to come from the body; the status argument
// is the one expected in the APIError. Leaving names unset is what marks the case as a failure.
StreamCase APIFailure(std::string name, std::string body, int64_t status, std::vector<std::string> messages) {
  StreamCase c;
  c.name = std::move(name);
  c.status = 200;
  c.body = std::move(body);
  c.apiStatus = status;
  c.apiMessages = std::move(messages);
  return c;
}
// With both names and apiStatus unset, expectOutcome takes its last branch and requires that no
// APIError is found.
StreamCase Failure(std::string name, std::string body, std::string errorStart) {
  StreamCase c;
  c.name = std::move(name);
  c.status = 200;
  c.body = std::move(body);
  c.errorStart = std::move(errorStart);
  return c;
}

// A body whose first character is '[' is read as an array; anything else, even a blank before the
// bracket, as a stream. In a stream, a data object with only a message adds no record, but
// CreateError, UpdateError or DeleteError in that message fails the answer with status 200. A
// result object with a message and a nonzero code sets the status: codes 500 then 409 give 409
// with both messages kept. A result that does not fail the answer adds a record with an empty
// name, so "a" followed by code 0 yields "a" and "".
const std::vector<StreamCase>& streamCases() {
  // Built on the first call and kept until exit, so the returned reference stays valid and the
  // table does not depend on the order in which globals are initialized.
  static const std::vector<StreamCase> cases = {
      Records("ArrayInOrderWhateverTheStatus", 201, R"([{"key":{"name":"a"}},{"key":{"name":"b"}}])",
              {"a", "b"}),
      Records("EmptyArray", 200, "[]", {}),
      Records("ArrayWithMessagesIsStillData", 200, R"([{"message":"CreateError"}])", {""}),
      Failure("ArrayOfTheWrongKind", "[1]", "failed to read response body: json: "),
      Failure("TruncatedArray", R"([{"key":{"name":"a"}})", "failed to read response body: json: "),
      Records("Stream", 200, R"({"data":{"key":{"name":"a"}}}
{"data":{"key":{"name":"b"}}})",
              {"a", "b"}),
      Records("StreamWithoutSeparators", 200, R"({"data":{"key":{"name":"a"}}}{"data":{"key":{"name":"b"}}})",
              {"a", "b"}),
      Records("NumberBeyond64BitsInAnUnknownKey", 200,
              R"({"data":{"key":{"name":"a"},"quota":123456789012345678901234}})", {"a"}),
      Records("ProgressMessagesAreNotRecords", 200, R"({"data":{"message":"Creating"}}
{"data":{"key":{"name":"a"}}}
{"data":{"message":"Ready"}})",
              {"a"}),
      APIFailure("ErrorWordInSecondLine", R"({"data":{"message":"Creating"}}
{"data":{"message":"failed: CreateError while pulling"}}
{"data":{"key":{"name":"a"}}})",
                 200, {"Creating", "failed: CreateError while pulling"}),
      APIFailure("EachErrorWordCounts", R"({"data":{"message":"x UpdateError"}})", 200, {"x UpdateError"}),
      APIFailure("DeleteErrorToo", R"({"data":{"message":"DeleteError"}})", 200, {"DeleteError"}),
      Records("ErrorWordIsCaseSensitive", 200, R"({"data":{"message":"createerror"}})", {}),
      APIFailure("ResultCodeSetsTheStatus", R"({"data":{"message":"Creating"}}
{"result":{"message":"bad flavor","code":400}})",
                 400, {"Creating", "bad flavor"}),
      APIFailure("LastResultCodeWins", R"({"result":{"message":"first","code":500}}
{"result":{"message":"second","code":409}})",
                 409, {"first", "second"}),
      Records("ResultCode0LeavesTheStatus", 200, R"({"data":{"key":{"name":"a"}}}
{"result":{"message":"note","code":0}})",
              {"a", ""}),
      Records("ResultWithoutMessageLeavesTheStatus", 200, R"({"result":{"code":500}})", {""}),
      Records("OnlyResultLineIsOneEmptyRecord", 200, R"({"result":{"message":"done","code":200}})", {""}),
      APIFailure("ResultCodeBelow200Fails", R"({"result":{"message":"odd","code":100}})", 100, {"odd"}),
      APIFailure("MessageAndResultInOneLine",
                 R"({"data":{"message":"m"},"result":{"message":"r","code":503}})", 503, {"m", "r"}),
      Failure("BlankBeforeArrayIsAStream", R"( [{"key":{"name":"a"}}])",
              "error in parsing json object into Message: json: "),
      Failure("TruncatedStream", R"({"data":{"key":{"name":"a"}}}
{"data":{"key")",
              "error in parsing json object into Message: "),
      Failure("WrongKindInLine", R"({"data":{"key":{"name":7}}})",
              "error in parsing json object into Message: json: "),
      Failure("EmptyBody", "", "failed to parse streaming response: malformatted response body"),
  };
  return cases;
}

// Has no client_ of its own; the test body creates one after setting the replies.
class V2StreamTest : public ::testing::TestWithParam<StreamCase>, public ClientFixture {};

// Works for any record type with Key.Name. A failed ASSERT leaves only this function, so the
// caller still goes on to check the second operation.
template <typename T>
void expectOutcome(const StreamCase& c, const std::string& op, const Result<std::vector<T>>& result) {
  SCOPED_TRACE(op);
  if (c.names) {
    ASSERT_TRUE(result) << result.error().Message();
    std::vector<std::string> names;
    for (const auto& r : *result) names.push_back(r.Key.Name);
    EXPECT_THAT(names, ElementsAreArray(*c.names));
    return;
  }
  ASSERT_FALSE(result);
  const Error& err = result.error();
  // For ShowApps this gives "ShowApps failed to parse response: ", the text each failure in the
  // table must start with.
  const std::string prefix = op + " failed to parse response: ";
  if (c.apiStatus) {
    // The stream's failure is wrapped once, by the operation's parse-failure text.
    EXPECT_EQ(err.Payload<APIError>(), nullptr);
    // The outer error does not carry the APIError as its own payload, yet it must still be
    // obtainable from that same error.
    APIError api = ExpectAPIError(err);
    EXPECT_EQ(api.StatusCode, *c.apiStatus);
    EXPECT_THAT(api.Messages, ElementsAreArray(c.apiMessages));
    EXPECT_EQ(api.Code, "");
    // Full equality, not just a prefix, so a second layer of wrapping text would be noticed.
    EXPECT_EQ(err.Message(), prefix + api.Error());
  } else {
    EXPECT_EQ(As<APIError>(err), nullptr);
    // Only the beginning is compared, which leaves the detailed wording of the JSON error open.
    EXPECT_THAT(err.Message(), StartsWith(prefix + c.errorStart));
    // The version-1 line reader's wording has no place in a version-2 error.
    EXPECT_THAT(err.Message(), Not(HasSubstr("failed to decode JSON line")));
  }
}

// Both paths serve the same body, so apps and instances have to be read by the same rules.
TEST_P(V2StreamTest, ReadThroughBothRecordKinds) {
  const StreamCase& c = GetParam();
  Server().Reply("/api/v1/auth/ctrl/ShowApp", c.status, c.body);
  Server().Reply("/api/v1/auth/ctrl/ShowAppInst", c.status, c.body);
  auto client = NewClient(ApiVersion::V2);
  expectOutcome(c, "ShowApps", client->ShowApps(Context::Background(), TestAppKey(), kRegion));
  expectOutcome(c, "ShowAppInstances",
                client->ShowAppInstances(Context::Background(), TestInstanceKey(), TestAppKey(), kRegion));
}

INSTANTIATE_TEST_SUITE_P(Cases, V2StreamTest, ::testing::ValuesIn(streamCases()),
                         [](const auto& info) { return info.param.name; });

// An empty body is an error even with status 200, and the message names the operation once before
// the stream reader's own text.
TEST_F(V2Test, CreateAppInstanceWithEmptyBody) {
  Server().Reply("/api/v1/auth/ctrl/CreateAppInst", 200, "");
  auto result = client_->CreateAppInstance(Context::Background(), TestNewInstanceInput());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(),
            "CreateAppInstance failed to parse response: failed to parse streaming response: malformatted "
            "response body");
}

// Two objects with no separator between them. The second message contains CreateError, so the call
// fails although HTTP reported 200, and the earlier progress message is kept ahead of it.
TEST_F(V2Test, CreateAppInstanceStreamFailureIsRetryableForTheEngines) {
  Server().Reply("/api/v1/auth/ctrl/CreateAppInst", 200,
                 R"({"data":{"message":"Creating"}}{"data":{"message":"CreateError: quota"}})");
  auto result = client_->CreateAppInstance(Context::Background(), TestNewInstanceInput());
  ASSERT_FALSE(result);
  APIError api = ExpectAPIError(result.error());
  EXPECT_EQ(api.StatusCode, 200);
  EXPECT_THAT(api.Messages, ElementsAre("Creating", "CreateError: quota"));
  EXPECT_THAT(result.error().Message(),
              StartsWith("CreateAppInstance failed to parse response: API error: "));
  EXPECT_THAT(result.error().Message(), HasSubstr("quota"));
}

// ShowApp needs one record: progress messages and an empty array give none and end as not found,
// while a lone result line counts as an empty record and is returned.
TEST_F(V2Test, ShowAppCases) {
  struct Case {
    std::string name;
    std::string body;
    bool found;
  };
  const std::vector<Case> cases = {
      {"OnlyProgress", R"({"data":{"message":"Working"}}{"data":{"message":"Still working"}})", false},
      {"EmptyArray", "[]", false},
      {"OnlyResultLine", R"({"result":{"message":"ok","code":200}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server().Reply("/api/v1/auth/ctrl/ShowApp", 200, c.body);
    auto app = client_->ShowApp(Context::Background(), TestAppKey(), kRegion);
    if (c.found) {
      ASSERT_TRUE(app) << app.error().Message();
      EXPECT_EQ(app->Key.Organization, "");  // the empty record of the result line
    } else {
      ASSERT_FALSE(app);
      EXPECT_TRUE(Is(app.error(), ErrResourceNotFound));
      // The text is put together from the requested key and region, as the answer holds nothing to
      // name.
      EXPECT_EQ(app.error().Message(), "app acme/web version 1.0 in region EU: resource not found");
    }
  }
}

// The returned record is named "i", unlike the requested instance, and is accepted as it comes;
// the client does not match it against the key.
TEST_F(V2Test, RecordsKeepTheirVersion2Fields) {
  Server().Reply("/api/v1/auth/ctrl/ShowAppInst", 200,
                 R"([{"key":{"name":"i"},"cloudlet_loc":{"latitude":48.1,"longitude":11.5},)"
                 R"("ingress_url":"https://i.example","unique_id":"u-1"}])");
  auto inst = client_->ShowAppInstance(Context::Background(), TestInstanceKey(), TestAppKey(), kRegion);
  ASSERT_TRUE(inst) << inst.error().Message();
  // Exact comparison works because the parsed text and the literal round to the same value.
  EXPECT_EQ(inst->CloudletLoc.Latitude, 48.1);
  EXPECT_EQ(inst->IngressURL, "https://i.example");
  EXPECT_EQ(inst->UniqueID, "u-1");
}

// An array answer is read while it arrives: its records in order, or the whole text's error
// under the reading's own words.
TEST(V2ArrayReader, ReadWhileArriving) {
  struct Case {
    std::string body;
    std::string outcome;
  };
  // In the second case the first record is good, but the wrong kind at index 1 turns the whole
  // outcome into an error, with no partial list.
  for (const Case& c : {Case{R"([{"key":{"name":"a"}},{"key":{"name":"b"}}])", "[a][b]"},
                        Case{R"([{"key":{"name":"a"}},{"key":{"name":5}}])",
                             "error: failed to read response body: json: cannot unmarshal number into []App "
                             "field [1].key.name of type string"}}) {
    SCOPED_TRACE(c.body);
    auto reader = v2::NewReader<App>();
    ASSERT_TRUE(reader->Begin(200, {}, std::nullopt));
    // Three bytes at a time cut through tokens: the first pieces are [{" then key then ":{. The
    // first body has 43 bytes, so 14 full pieces are followed by one of a single byte, where
    // substr stops at the end.
    for (size_t i = 0; i < c.body.size(); i += 3) reader->Write(std::string_view(c.body).substr(i, 3));
    // No body is set here, so the records can only come from what Write was given.
    http::HttpResponse response;
    response.status = 200;
    response.streamed = true;
    auto apps = reader->Records(response);
    std::string got;
    if (!apps) {
      got = "error: " + apps.error().Message();
    } else {
      for (const auto& a : *apps) got += "[" + a.Key.Name + "]";
    }
    EXPECT_EQ(got, c.outcome);
  }
}

}  // namespace
}  // namespace ulvane::sdk::testing
