// What both API versions share: paths, headers, status tables, log lines, error wrapping.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/client/client_fixture.hpp"
#include "sdk/codec/json.hpp"

namespace ulvane::sdk::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A stream with one resource line; both versions read it as one record.
constexpr const char* kOneRecordStream = R"({"data":{"key":{"organization":"acme","name":"web"}}})";

// The operation lines (not the transport trace) the client logged.
std::vector<std::string> operationLines(const std::vector<std::string>& lines) {
  // Selection goes by wording: "successfully" marks the create, update, delete and refresh lines,
  // "matching criteria" the list lines. A trace line drops out as long as it contains neither
  // phrase. Order and repetitions are kept, so callers can compare the whole vector.
  std::vector<std::string> out;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(out), [](const std::string& l) {
    return l.find("successfully") != std::string::npos || l.find("matching criteria") != std::string::npos;
  });
  return out;
}

// GetParam() is the API version under test and is handed to NewClient. The fixture base supplies
// the server, the captured log lines and the recorded waits that the tests look at.
class OperationsTest : public ::testing::TestWithParam<ApiVersion>, public ClientFixture {};

// One client serves all operations in turn, so the recorded requests are cleared before each call;
// otherwise requests[0] would still belong to the first operation.
TEST_P(OperationsTest, EveryOperationPostsJSONToItsPath) {
  auto client = NewClient(GetParam());
  for (const auto& op : AllOperations()) {
    SCOPED_TRACE(op.name);
    Server().ClearRequests();
    // The body has to hold a record even though only some operations return one: the single show
    // operations treat a 200 without records as not found and would fail here.
    Server().Reply(op.path, 200, kOneRecordStream);
    // The streamed message is evaluated only on failure and calls the operation a second time, so
    // the text it prints comes from that second call.
    ASSERT_TRUE(op.call(*client)) << op.call(*client).error().Message();
    auto requests = Server().Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, op.path);
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].Header("Accept"), "application/json");
    // This client was built without credentials, so no Authorization header may appear.
    EXPECT_FALSE(requests[0].HasHeader("Authorization"));
  }
}

// The single show operations are expected to log no operation line, while the list operations
// report a count: the one-record body gives "found 1 apps". Changing, deleting and refreshing
// operations name the object by its key.
TEST_P(OperationsTest, SuccessLogLines) {
  struct Case {
    std::string op;
    std::vector<std::string> lines;
  };
  // Rows must stand in the order of AllOperations(), because the loop pairs them by index. The
  // size and name assertions stop the test when the two lists drift apart, instead of comparing
  // one operation with another's row.
  const std::vector<Case> cases = {
      {"CreateApp", {"CreateApp: acme/web version 1.0 created successfully"}},
      {"ShowApp", {}},
      {"ShowApps", {"ShowApps: found 1 apps matching criteria"}},
      {"DeleteApp", {"DeleteApp: acme/web version 1.0 deleted successfully"}},
      {"CreateAppInstance", {"CreateAppInstance: acme/web-1 created successfully"}},
      {"ShowAppInstance", {}},
      {"ShowAppInstances", {"ShowAppInstances: found 1 app instances matching criteria"}},
      {"DeleteAppInstance", {"DeleteAppInstance: acme/web-1 deleted successfully"}},
      {"UpdateApp", {"UpdateApp: acme/web version 1.0 updated successfully"}},
      {"UpdateAppInstance", {"UpdateAppInstance: acme/web-1 updated successfully"}},
      {"RefreshAppInstance", {"RefreshAppInstance: acme/web-1 refreshed successfully"}},
  };
  auto ops = AllOperations();
  ASSERT_EQ(ops.size(), cases.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(ops[i].name);
    ASSERT_EQ(ops[i].name, cases[i].op);
    ClientFixture fresh;  // own logger per case
    fresh.Server().Reply(ops[i].path, 200, kOneRecordStream);
    auto client = fresh.NewClient(GetParam());
    ASSERT_TRUE(ops[i].call(*client));
    // The whole vector is compared, so an extra or repeated line fails the case just as a missing
    // one does.
    EXPECT_EQ(operationLines(fresh.LogLines()), cases[i].lines);
  }
}

// What a status of 300 or above turns into, per operation.
enum class Outcome { Refused, AppNotFound, InstanceNotFound, EmptyList, Deleted };

// Runs each operation against each status with a fresh server, client and log. Only 404 has a
// meaning that depends on the operation; the other statuses must be refused everywhere, and a
// refusal must leave no operation line in the log.
TEST_P(OperationsTest, StatusTable) {
  struct Case {
    std::string op;
    Outcome on404;
  };
  // Paired by index with AllOperations(), so a new operation needs a row at the same position.
  const std::vector<Case> cases = {
      {"CreateApp", Outcome::Refused},          {"ShowApp", Outcome::AppNotFound},
      {"ShowApps", Outcome::EmptyList},         {"DeleteApp", Outcome::Deleted},
      {"CreateAppInstance", Outcome::Refused},  {"ShowAppInstance", Outcome::InstanceNotFound},
      {"ShowAppInstances", Outcome::EmptyList}, {"DeleteAppInstance", Outcome::Deleted},
      {"UpdateApp", Outcome::Refused},          {"UpdateAppInstance", Outcome::Refused},
      {"RefreshAppInstance", Outcome::Refused},
  };
  auto ops = AllOperations();
  ASSERT_EQ(ops.size(), cases.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    const auto& op = ops[i];
    ASSERT_EQ(op.name, cases[i].op);
    // A redirect is not followed, so it is refused like a 4xx rather than taken for success.
    for (int status : {404, 409, 400, 403, 301, 308}) {
      SCOPED_TRACE(op.name + " " + std::to_string(status));
      ClientFixture fresh;
      // Status 400 is served with an empty body, which covers a refusal whose second message is
      // the empty string. For 409 the body is "refused: 409".
      const std::string body = status == 400 ? "" : "refused: " + std::to_string(status);
      fresh.Server().Reply(op.path, status, body, "text/plain");
      auto client = fresh.NewClient(GetParam());
      auto result = op.call(*client);
      // ShowApps answered with 404 gives EmptyList, for example, while ShowApps answered with 403
      // gives Refused, whatever its on404 says.
      const Outcome outcome = status == 404 ? cases[i].on404 : Outcome::Refused;
      switch (outcome) {
        case Outcome::Refused: {
          ASSERT_FALSE(result);
          const Error& err = result.error();
          // The refusal is returned as it is: the error itself carries the APIError.
          const APIError* api = err.Payload<APIError>();
          // An assertion that ends the test is needed here, since the pointer is dereferenced in
          // the lines that follow.
          ASSERT_NE(api, nullptr) << err.Message();
          EXPECT_EQ(api->StatusCode, status);
          // Messages holds two entries in this order: for CreateApp and 409 they are "CreateApp
          // failed with status 409" and "refused: 409". The body is also kept unchanged in Body,
          // and Code stays empty for these plain-text answers.
          EXPECT_THAT(api->Messages,
                      ElementsAre(op.name + " failed with status " + std::to_string(status), body));
          EXPECT_EQ(api->Body, body);
          EXPECT_EQ(api->Code, "");
          EXPECT_EQ(err.Message(), api->Error());
          EXPECT_THAT(operationLines(fresh.LogLines()), IsEmpty());
          break;
        }
        // The message is built from the key and region that were asked for, not from the answer's
        // body. Callers are meant to test for the condition with Is, which has to find
        // ErrResourceNotFound beneath the added text.
        case Outcome::AppNotFound:
          ASSERT_FALSE(result);
          EXPECT_EQ(result.error().Message(), "app acme/web version 1.0 in region EU: resource not found");
          EXPECT_TRUE(Is(result.error(), ErrResourceNotFound));
          break;
        // After a 404 the instance message carries no region. A 200 without records gives a
        // message that does name it, as ShowWithoutRecordsIsNotFound expects, so the two texts
        // must not be merged without changing both tests.
        case Outcome::InstanceNotFound:
          ASSERT_FALSE(result);
          EXPECT_EQ(result.error().Message(), "app instance acme/web-1: resource not found");
          EXPECT_TRUE(Is(result.error(), ErrResourceNotFound));
          break;
        // A list query answered with 404 succeeds, but it does not write the "found ... matching
        // criteria" line that a 200 writes.
        case Outcome::EmptyList:
          ASSERT_TRUE(result) << result.error().Message();
          EXPECT_THAT(operationLines(fresh.LogLines()), IsEmpty());
          break;
        // Deleting something the platform does not know counts as done: the call succeeds and logs
        // the same success line as a real deletion. The size is asserted first because element 0
        // is read next.
        case Outcome::Deleted:
          ASSERT_TRUE(result) << result.error().Message();
          ASSERT_EQ(operationLines(fresh.LogLines()).size(), 1u);
          EXPECT_THAT(operationLines(fresh.LogLines())[0], HasSubstr("deleted successfully"));
          break;
      }
    }
  }
}

// StatusTable checks only that such a call succeeds. Here the typed results are examined, to make
// sure that the lists are really empty and that the body "gone" was not taken for a record or a
// decoding failure.
TEST_P(OperationsTest, ListQueriesAnswered404AreEmpty) {
  Server().Reply("/api/v1/auth/ctrl/ShowApp", 404, "gone");
  Server().Reply("/api/v1/auth/ctrl/ShowAppInst", 404, "gone");
  auto client = NewClient(GetParam());
  auto apps = client->ShowApps(Context::Background(), TestAppKey(), kRegion);
  auto instances = client->ShowAppInstances(Context::Background(), TestInstanceKey(), TestAppKey(), kRegion);
  ASSERT_TRUE(apps);
  ASSERT_TRUE(instances);
  EXPECT_THAT(*apps, IsEmpty());
  EXPECT_THAT(*instances, IsEmpty());
}

// ShowApp and ShowApps post to the same path, so one two-record body answers both: the single form
// returns "first", the list form keeps both in the order of the stream.
TEST_P(OperationsTest, ShowReturnsTheFirstRecord) {
  Server().Reply("/api/v1/auth/ctrl/ShowApp", 200,
                 R"({"data":{"key":{"organization":"acme","name":"first"}}}
{"data":{"key":{"organization":"acme","name":"second"}}})");
  // Only the first instance carries a state, so "Ready" together with the name "i1" shows that the
  // fields come from one record and were not overwritten by the second.
  Server().Reply("/api/v1/auth/ctrl/ShowAppInst", 200,
                 R"({"data":{"key":{"organization":"acme","name":"i1"},"state":"Ready"}}
{"data":{"key":{"organization":"acme","name":"i2"}}})");
  auto client = NewClient(GetParam());
  auto app = client->ShowApp(Context::Background(), TestAppKey(), kRegion);
  auto apps = client->ShowApps(Context::Background(), TestAppKey(), kRegion);
  auto inst = client->ShowAppInstance(Context::Background(), TestInstanceKey(), TestAppKey(), kRegion);
  ASSERT_TRUE(app) << app.error().Message();
  ASSERT_TRUE(apps);
  ASSERT_TRUE(inst) << inst.error().Message();
  EXPECT_EQ(app->Key.Name, "first");
  ASSERT_EQ(apps->size(), 2u);
  EXPECT_EQ((*apps)[1].Key.Name, "second");
  EXPECT_EQ(inst->Key.Name, "i1");
  EXPECT_EQ(inst->State, "Ready");
}

// Answers are read while they arrive (long ones side by side); an attempt that breaks off is read
// again from the start, and the body of a status that is retried is never read as records. In a
// stream and, in version 2, in an array.
TEST_P(OperationsTest, RecordsOfARetriedAttemptAreNotKept) {
  // Texts longer than a string holds inline, so that every record owns heap memory to move.
  auto manifest = [](int i) { return fmt::format("kind: Deployment\nmetadata:\n  name: app-{:06}\n", i); };
  // False stands for a stream of {"data":...} lines, true for a single JSON array. The array form
  // is tried for version 2 only.
  std::vector<bool> forms = {false};
  if (GetParam() == ApiVersion::V2) forms.push_back(true);
  for (bool array : forms) {
    SCOPED_TRACE(array ? "array" : "stream");
    std::string body = array ? "[" : "";
    for (int i = 0; i < 20000; ++i) {
      // Doubled braces are fmt's way to print a single one. The manifest goes through
      // EncodeJSONString because its line breaks must be escaped inside a JSON text.
      std::string record =
          fmt::format(R"({{"key":{{"organization":"acme","name":"app-{}"}},"deployment_manifest":{}}})", i,
                      EncodeJSONString(manifest(i)));
      // In an array a comma precedes each record except the one with i = 0, giving [r0,r1,...]. In
      // a stream each record is wrapped in "data" and ends its own line.
      body += array ? (i ? "," : "") + record : R"({"data":)" + record + "}\n";
    }
    if (array) body += "]";
    int calls = 0;
    // Attempt 1 gets a 503 whose body is a perfectly valid record, attempt 2 breaks off halfway,
    // attempt 3 is complete. Records kept from either earlier attempt would raise the size above
    // 20000. The handler refers to calls and body of this loop pass; the next pass registers the
    // path again with its own.
    Server().On("/api/v1/auth/ctrl/ShowApp", [&](const httplib::Request&, httplib::Response& res) {
      if (++calls == 1) {
        res.status = 503;
        res.set_content(kOneRecordStream, "application/json");
        return;
      }
      // Copied into the content provider by value, because the provider runs after this handler
      // has returned and its locals are gone.
      const bool breaksOff = calls == 2;
      res.set_chunked_content_provider(
          "application/json", [&, breaksOff](size_t offset, httplib::DataSink& sink) {
            // Returning false aborts the transfer. Data goes out in pieces of up to 4096 bytes, so
            // the break falls on the first piece boundary at or beyond half of the body, when many
            // records have already arrived.
            if (breaksOff && offset >= body.size() / 2) return false;
            if (offset < body.size()) {
              sink.write(body.data() + offset, std::min<size_t>(body.size() - offset, 4096));
            } else {
              // A chunked answer has no announced length, so its end must be signalled; without
              // this call the client could not tell a complete answer from a broken one.
              sink.done();
            }
            return true;
          });
    });
    auto client = NewClient(GetParam());
    auto apps = client->ShowApps(Context::Background(), TestAppKey(), kRegion);
    ASSERT_TRUE(apps) << apps.error().Message();
    // Two of the three attempts are retries, so the default retry limit, which this client leaves
    // alone, must be at least 2.
    EXPECT_EQ(calls, 3);
    ASSERT_EQ(apps->size(), 20000u);
    // Each record in the answer's order and whole, across the blocks they were gathered in.
    for (int i = 0; i < 20000; ++i) {
      // ASSERT ends the test at the first mismatch; with EXPECT a shift by one record would print
      // thousands of failures.
      ASSERT_EQ((*apps)[i].Key.Name, fmt::format("app-{}", i));
      ASSERT_EQ((*apps)[i].DeploymentManifest, manifest(i));
    }
  }
}

// The status says success here, yet the single show operations must report the same
// ErrResourceNotFound as for a 404, so that callers need only one check for a missing object.
TEST_P(OperationsTest, ShowWithoutRecordsIsNotFound) {
  // A version-2 array answer and a version-1 empty stream both hold no records.
  const std::string empty = GetParam() == ApiVersion::V2 ? "[]" : "";
  Server().Reply("/api/v1/auth/ctrl/ShowApp", 200, empty);
  Server().Reply("/api/v1/auth/ctrl/ShowAppInst", 200, empty);
  auto client = NewClient(GetParam());
  auto app = client->ShowApp(Context::Background(), TestAppKey(), kRegion);
  auto inst = client->ShowAppInstance(Context::Background(), TestInstanceKey(), TestAppKey(), kRegion);
  ASSERT_FALSE(app);
  ASSERT_FALSE(inst);
  EXPECT_EQ(app.error().Message(), "app acme/web version 1.0 in region EU: resource not found");
  EXPECT_EQ(inst.error().Message(), "app instance acme/web-1 in region EU: resource not found");
  EXPECT_TRUE(Is(app.error(), ErrResourceNotFound));
  EXPECT_TRUE(Is(inst.error(), ErrResourceNotFound));
}

TEST_P(OperationsTest, TransportFailuresAreWrappedWithTheOperationName) {
  // One retry means two attempts, which is where the "2 attempt(s)" in the expected text comes
  // from.
  auto client = NewClient(GetParam(), {[](Client& c) { c.RetryOpts.MaxRetries = 1; }});
  for (const auto& op : AllOperations()) {
    SCOPED_TRACE(op.name);
    Server().Reply(op.path, 503, "busy");
    auto result = op.call(*client);
    ASSERT_FALSE(result);
    // The text ends after the attempt count when the last answer was a status. When no answer came
    // at all, a colon and the cause follow, as UnreachablePlatform expects.
    EXPECT_EQ(result.error().Message(), op.name + " failed: HTTP request failed: POST " + Server().BaseURL() +
                                            op.path + " giving up after 2 attempt(s)");
    // A status the transport gave up on is no refusal of the platform.
    EXPECT_EQ(As<APIError>(result.error()), nullptr);
  }
}

TEST_P(OperationsTest, RetriesUseTheInjectedSleeper) {
  int calls = 0;
  // Calls 1 and 2 get 502 and call 3 gets 200, so exactly two waits are recorded, as texts of
  // nanosecond counts. The final 200 has no body, which a delete must accept.
  Server().On("/api/v1/auth/ctrl/DeleteApp", [&calls](const httplib::Request&, httplib::Response& res) {
    res.status = ++calls < 3 ? 502 : 200;
  });
  auto client = NewClient(GetParam());
  ASSERT_TRUE(client->DeleteApp(Context::Background(), TestAppKey(), kRegion));
  EXPECT_EQ(calls, 3);
  // The default back-off with no jitter: 1 s, then 2 s, never actually slept.
  EXPECT_THAT(Waits(), ElementsAre("1000000000", "2000000000"));
}

// The server lives only inside the inner block. Its address is noted before it is destroyed and
// then stands for a platform that does not answer.
TEST_P(OperationsTest, UnreachablePlatform) {
  std::string deadURL;
  {
    ulvane::testing::TestServer gone;
    deadURL = gone.BaseURL();
  }
  auto options = Options();
  options.push_back([](Client& c) { c.RetryOpts.MaxRetries = 0; });
  // The version's own factory is used directly, because the client must point at deadURL and not
  // at the fixture's server.
  auto client =
      GetParam() == ApiVersion::V1 ? v1::NewClient(deadURL, options) : v2::NewClient(deadURL, options);
  auto result = client->ShowApp(Context::Background(), TestAppKey(), kRegion);
  ASSERT_FALSE(result);
  // Only the start is compared, since the cause after the attempt count depends on the system's
  // networking.
  EXPECT_THAT(result.error().Message(),
              StartsWith("ShowApp failed: HTTP request failed: POST " + deadURL +
                         "/api/v1/auth/ctrl/ShowApp giving up after 1 attempt(s): "));
  // An outage must not look like a missing app: a caller that creates whatever is not found would
  // otherwise act on a connection failure.
  EXPECT_FALSE(Is(result.error(), ErrResourceNotFound));
}

// The context is cancelled before the call. The path would answer with a retryable 503, so the
// message has to name the cancellation and not a number of used-up attempts.
TEST_P(OperationsTest, CancelledContextEndsTheOperation) {
  Server().Reply("/api/v1/auth/ctrl/ShowApp", 503, "busy");
  auto client = NewClient(GetParam());
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto result = client->ShowApp(ctx, TestAppKey(), kRegion);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Message(), StartsWith("ShowApp failed: HTTP request failed: "));
  EXPECT_THAT(result.error().Message(), HasSubstr("context canceled"));
}

// The generator's result becomes part of the test name, so VersionName must give a different text
// per version, made of characters that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(BothVersions, OperationsTest, ::testing::Values(ApiVersion::V1, ApiVersion::V2),
                         [](const auto& info) { return VersionName(info.param); });

}  // namespace
}  // namespace ulvane::sdk::testing
