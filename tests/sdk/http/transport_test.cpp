/*
 * Drives the HTTP transport against servers on the local machine and checks what is sent, how
 * often, how long it waits in between and which error comes back. A typical test sets up a handler
 * that answers with a list of statuses, builds a transport with hooks that record waits and fix
 * the random fraction, makes one call and then compares the server's request log, the waits and
 * the captured lines. Tests about cancelling, stopping and deadlines use the real sleeper or hold
 * the handler at a gate, so that the event falls in a known phase of the call. The backoff
 * arithmetic, the JSON indenter and the random source are also tested directly, without a server.
 */
#include "sdk/http/transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <regex>
#include <thread>

#include "sdk/http/capture.hpp"
#include "sdk/http/gate.hpp"
#include "sdk/http/scripted_server.hpp"
#include "support/cancel_after.hpp"
#include "support/test_server.hpp"

namespace ulvane::sdk::http::testing {
// A small wire record for the encoding form of Call.
struct Probe {
  // The tests build Probe by position, as in Probe{"a&b", 1.5}, so the order of the two fields
  // matters.
  std::string Name;
  double Weight = 0;
};
}  // namespace ulvane::sdk::http::testing

namespace ulvane::sdk {
// Maps each member to its JSON key. The expected bodies are compared as text, so the order here
// must stay name, then weight. The specialization has to sit in the namespace of kFields, which is
// why the testing namespace is closed before it.
template <>
inline constexpr auto kFields<http::testing::Probe> =
    RecordFields("Probe", Field("Name", "name", &http::testing::Probe::Name),
                 Field("Weight", "weight", &http::testing::Probe::Weight));
}  // namespace ulvane::sdk

namespace ulvane::sdk::http {
namespace {

using namespace std::chrono_literals;
using testing::CapturingLogger;
using testing::CapturingSink;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ulvane::testing::TestServer;

constexpr const char* kPath = "/api/v1/auth/ctrl/ShowApp";

// Answers with the given statuses in turn, then repeats the last one.
void replySequence(TestServer& server, const std::string& path, std::vector<int> statuses) {
  // The handler outlives this function and may be copied, so the counter is shared by pointer. It
  // is atomic because handlers run on server threads.
  auto count = std::make_shared<std::atomic<size_t>>(0);
  server.On(path, [count, statuses](const httplib::Request&, httplib::Response& res) {
    // With {503, 502, 200}, requests 0, 1 and 2 take entries 0, 1 and 2, and request 3 takes entry
    // 2 again. The list must not be empty, because size() - 1 would wrap around and the index
    // would run past the end.
    size_t i = std::min(count->fetch_add(1), statuses.size() - 1);
    res.status = statuses[i];
    // The body carries the index, not the status, so a test can tell which of the answers reached
    // the caller.
    res.set_content(fmt::format("{{\"answer\":{}}}", i), "application/json");
  });
}

// A sleeper that records the waits instead of sleeping.
struct RecordedSleeps {
  // Held by pointer so that the sleeper made from it can outlive it: several tests pass a
  // temporary RecordedSleeps{} to quietHooks.
  std::shared_ptr<std::vector<Duration>> waits = std::make_shared<std::vector<Duration>>();
  Sleeper Make() const {
    return [w = waits](const Context& ctx, Duration d) -> Result<void> {
      w->push_back(d);
      // The wait is recorded before the context is looked at, so a wait that ends in cancellation
      // still counts. Returning the context's error keeps the contract of a real sleeper, which
      // must not report success once the context has ended.
      if (auto err = ctx.Err()) return Fail(*err);
      return Ok();
    };
  }
};

// Makes retries instant and repeatable. With r = 0 the jitter vanishes and the waits are the plain
// backoff values; the default sink drops the retry-loop lines. The announce hook is left as it is,
// and tests that need it set it on the result.
TransportHooks quietHooks(
    const RecordedSleeps& sleeps, double r = 0.0, LineSink sink = [](std::string_view) {}) {
  TransportHooks hooks;
  hooks.sleep = sleeps.Make();
  hooks.random = [r] { return r; };
  hooks.retryLog = std::move(sink);
  return hooks;
}

// Strips and checks the "YYYY/MM/DD HH:MM:SS " prefix and the newline of each retry-loop line.
std::vector<std::string> withoutTimestamps(const std::vector<std::string>& lines) {
  // Static, so the pattern is compiled once. The group takes in no newline, so a line with two
  // newlines or none fails the match.
  static const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]*)\n$)");
  std::vector<std::string> out;
  for (const auto& line : lines) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, stamped)) << "line: " << line;
    // A failed match leaves m empty. The raw line is kept then, so the result has as many entries
    // as the input and the caller's comparison shows the offending text.
    out.push_back(m.size() > 1 ? m[1].str() : line);
  }
  return out;
}

// Counts Attach calls and stamps a header.
class CountingProvider : public AuthProvider {
 public:
  // The count goes into the token, so a second Attach would show up as "Bearer t2" in a later
  // attempt's header.
  Result<void> Attach(const Context&, HttpRequest& request) override {
    ++calls;
    request.headers.Set("Authorization", "Bearer t" + std::to_string(calls.load()));
    return Ok();
  }
  std::string String() const override { return "CountingProvider"; }
  std::atomic<int> calls{0};
};

// Refuses to authorize, for the path where a call ends before anything is sent.
class FailingProvider : public AuthProvider {
 public:
  Result<void> Attach(const Context&, HttpRequest&) override { return Fail("no token today"); }
  std::string String() const override { return "FailingProvider"; }
};

// Two retryable answers force three attempts. All three must carry the token of the first Attach,
// so authorization happens once per call and not once per attempt.
TEST(Transport, SendsJsonHeadersAndTheSameBytesOnEveryAttemptWithOneAttach) {
  TestServer server;
  replySequence(server, kPath, {503, 502, 200});
  auto provider = std::make_shared<CountingProvider>();
  RecordedSleeps sleeps;
  auto t = NewTransport({}, NewHttpClient(), provider, nullptr, quietHooks(sleeps));
  const std::string body = "{\"region\":\"EU\",\"app\":{\"key\":{\"name\":\"a\\u003cb\"}}}";

  auto r = t.Call(Context::Background(), "POST", server.BaseURL() + kPath, body);

  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  // Index 2 is the third answer, so the bodies of the two failed attempts did not leak into the
  // result.
  EXPECT_EQ(r->body, "{\"answer\":2}");
  EXPECT_EQ(provider->calls, 1);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& req : reqs) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, kPath);
    EXPECT_EQ(req.body, body);
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.Header("Accept"), "application/json");
    EXPECT_EQ(req.Header("Authorization"), "Bearer t1");
  }
}

TEST(Transport, RecordsAreEncodedOnceAndSentAsJson) {
  TestServer server;
  replySequence(server, kPath, {500, 200});
  auto t = NewTransport({}, NewHttpClient(), nullptr, nullptr, quietHooks(RecordedSleeps{}));
  auto r = t.Call(Context::Background(), "POST", server.BaseURL() + kPath, testing::Probe{"a&b", 1.5},
                  ApiVersion::V2);
  ASSERT_TRUE(r) << r.error().Message();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& req : reqs) EXPECT_EQ(req.body, "{\"name\":\"a\\u0026b\",\"weight\":1.5}");
}

// JSON has no form for NaN, so encoding fails. It has to happen before authorization and sending:
// the provider is not called and the server sees no request.
TEST(Transport, UnencodableRecordIsNotSent) {
  TestServer server;
  server.Reply(kPath, 200, "{}");
  auto provider = std::make_shared<CountingProvider>();
  auto t = NewTransport({}, NewHttpClient(), provider, nullptr);
  auto r = t.Call(Context::Background(), "POST", server.BaseURL() + kPath, testing::Probe{"x", std::nan("")},
                  ApiVersion::V2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to marshal request body: json: unsupported value: NaN");
  EXPECT_EQ(server.Requests().size(), 0u);
  EXPECT_EQ(provider->calls, 0);
}

// An absent body still makes a valid POST with zero bytes, and without a provider no Authorization
// header is added.
TEST(Transport, NoBodySendsAnEmptyPost) {
  TestServer server;
  server.Reply(kPath, 200, "{}");
  auto t = NewTransport({}, NewHttpClient(), nullptr, nullptr);
  auto r = t.Call(Context::Background(), "POST", server.BaseURL() + kPath, std::nullopt);
  ASSERT_TRUE(r) << r.error().Message();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
}

// A 404 is a result and not an error, so the call succeeds and the trace ends with the status. The
// logger gets the request and response, the sink gets the retry-loop line, and neither the header
// nor the token may appear in the logger's lines.
TEST(Transport, TraceShowsRequestReindentedAndStatusButNoHeaders) {
  TestServer server;
  server.Reply(kPath, 404, "{\"message\":\"not here\"}");
  auto provider = std::make_shared<CountingProvider>();
  auto logger = std::make_shared<CapturingLogger>();
  RecordedSleeps sleeps;
  CapturingSink sink;
  auto t = NewTransport({}, NewHttpClient(), provider, logger, quietHooks(sleeps, 0, sink.Sink()));
  const std::string url = server.BaseURL() + kPath;

  // The body mixes nested and empty containers: the trace breaks filled ones over lines but keeps
  // {} and [] closed up. The request itself is not checked here, only its trace.
  auto r =
      t.Call(Context::Background(), "POST", url, std::string("{\"a\":{\"b\":[1,\"x\"],\"c\":{}},\"d\":[]}"));

  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 404);
  EXPECT_THAT(logger->Lines(), ElementsAre("=== HTTP REQUEST ===", "POST " + url,
                                           "Request Body:\n"
                                           "{\n"
                                           "  \"a\": {\n"
                                           "    \"b\": [\n"
                                           "      1,\n"
                                           "      \"x\"\n"
                                           "    ],\n"
                                           "    \"c\": {}\n"
                                           "  },\n"
                                           "  \"d\": []\n"
                                           "}",
                                           "=== HTTP RESPONSE ===", "POST " + url + " -> 404"));
  EXPECT_THAT(withoutTimestamps(sink.Lines()), ElementsAre("[DEBUG] POST " + url));
  for (const auto& line : logger->Lines()) EXPECT_THAT(line, Not(HasSubstr("Bearer")));
}

// The first body is cut-off JSON that cannot be indented, so it is traced unchanged on the same
// line as its label. The second is empty and gets no body line at all. Bad JSON given as a string
// does not stop the request.
TEST(Transport, TraceFallsBackToCompactBodyAndSkipsEmptyBody) {
  TestServer server;
  server.Reply(kPath, 200, "{}");
  auto logger = std::make_shared<CapturingLogger>();
  auto t = NewTransport({}, NewHttpClient(), nullptr, logger, quietHooks(RecordedSleeps{}));
  const std::string url = server.BaseURL() + kPath;

  ASSERT_TRUE(t.Call(Context::Background(), "POST", url, std::string("{\"a\":")));
  ASSERT_TRUE(t.Call(Context::Background(), "POST", url, std::string()));

  EXPECT_THAT(logger->Lines(), ElementsAre("=== HTTP REQUEST ===", "POST " + url, "Request Body: {\"a\":",
                                           "=== HTTP RESPONSE ===", "POST " + url + " -> 200",
                                           "=== HTTP REQUEST ===", "POST " + url,
                                           "=== HTTP RESPONSE ===", "POST " + url + " -> 200"));
}

struct RetryCase {
  std::string name;
  // Counts the tries after the first, so 3 allows up to 4 attempts.
  int64_t maxRetries;
  std::vector<int> statuses;
  int wantAttempts;
  int wantStatus;  // 0: the give-up error
};
// Test names stay readable in listings: print the case by its name.
void PrintTo(const RetryCase& c, std::ostream* os) {
  *os << c.name;
}

class TransportRetryTest : public ::testing::TestWithParam<RetryCase> {};

// A wait lies only between two attempts, so there is one fewer wait than attempts. A final
// retryable status becomes an error, while a status outside the retryable set is handed back as a
// result.
TEST_P(TransportRetryTest, AttemptsAndOutcome) {
  const auto& c = GetParam();
  TestServer server;
  replySequence(server, kPath, c.statuses);
  RecordedSleeps sleeps;
  RetryOptions options;
  options.MaxRetries = c.maxRetries;
  auto t = NewTransport(options, NewHttpClient(), nullptr, nullptr, quietHooks(sleeps));
  const std::string url = server.BaseURL() + kPath;

  auto r = t.Call(Context::Background(), "POST", url, std::string("{}"));

  EXPECT_EQ(server.RequestCount(kPath), static_cast<size_t>(c.wantAttempts));
  EXPECT_EQ(sleeps.waits->size(), static_cast<size_t>(c.wantAttempts - 1));
  if (c.wantStatus != 0) {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.wantStatus);
  } else {
    ASSERT_FALSE(r);
    // When the last attempt ended in a status, the message stops after the attempt count. A
    // transport failure would add its cause there.
    EXPECT_EQ(r.error().Message(),
              fmt::format("HTTP request failed: POST {} giving up after {} attempt(s)", url, c.wantAttempts));
  }
}

// EveryRetryableStatus lists six retryable statuses and allows five retries, so all six attempts
// are used up and the 201 is not reached. NegativeRetries behaves like zero: one attempt is still
// made, and its 503 ends in the give-up error.
INSTANTIATE_TEST_SUITE_P(
    Statuses, TransportRetryTest,
    ::testing::Values(RetryCase{"SuccessAtOnce", 3, {200}, 1, 200},
                      RetryCase{"NotFoundIsNotRetried", 3, {404}, 1, 404},
                      RetryCase{"BadRequestIsNotRetried", 3, {400}, 1, 400},
                      RetryCase{"OtherServerErrorIsNotRetried", 3, {501}, 1, 501},
                      RetryCase{"ThreeUnavailableThenOk", 3, {503, 503, 503, 200}, 4, 200},
                      RetryCase{"EveryRetryableStatus", 5, {408, 429, 500, 502, 503, 504, 201}, 6, 0},
                      RetryCase{"RetryableThenNotFound", 3, {500, 404}, 2, 404},
                      RetryCase{"KeepsFailing", 3, {503}, 4, 0}, RetryCase{"NoRetries", 0, {503}, 1, 0},
                      RetryCase{"NegativeRetries", -2, {503, 200}, 1, 0}),
    [](const auto& info) { return info.param.name; });

// The given set replaces the default one and does not add to it: 418 is retried, and the 503 that
// follows is returned as the result after two requests.
TEST(Transport, CustomRetryableStatuses) {
  TestServer server;
  replySequence(server, kPath, {418, 503});
  RecordedSleeps sleeps;
  RetryOptions options;
  options.RetryableHTTPStatusCodes = {418};
  auto t = NewTransport(options, NewHttpClient(), nullptr, nullptr, quietHooks(sleeps));
  auto r = t.Call(Context::Background(), "POST", server.BaseURL() + kPath, std::string("{}"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(server.RequestCount(kPath), 2u);
}

struct WaitCase {
  std::string name;
  RetryOptions options;
  // The fraction the random hook returns, which fixes the jitter and makes exact waits comparable.
  double r;
  std::vector<Duration> waits;
};
// Test names stay readable in listings: print the case by its name.
void PrintTo(const WaitCase& c, std::ostream* os) {
  *os << c.name;
}

RetryOptions withMultiplier(double m, int64_t retries) {
  RetryOptions o;
  o.Multiplier = m;
  o.MaxRetries = retries;
  return o;
}

RetryOptions withMaxDelay(Duration d) {
  RetryOptions o;
  o.MaxDelay = d;
  return o;
}

class TransportWaitTest : public ::testing::TestWithParam<WaitCase> {};

// The server answers 503 throughout, so the call uses all its retries and the list of waits is
// complete. With the default of three retries that is three entries.
TEST_P(TransportWaitTest, WaitsBetweenAttempts) {
  const auto& c = GetParam();
  TestServer server;
  server.Reply(kPath, 503, "busy");
  RecordedSleeps sleeps;
  auto t = NewTransport(c.options, NewHttpClient(), nullptr, nullptr, quietHooks(sleeps, c.r));
  auto r = t.Call(Context::Background(), "POST", server.BaseURL() + kPath, std::string("{}"));
  ASSERT_FALSE(r);
  EXPECT_THAT(*sleeps.waits, ElementsAreArray(c.waits));
}

// The delay before jitter is the initial delay times a whole factor. For multiplier 1.5 the powers
// 1, 1.5, 2.25, 3.375 and 5.06 are cut to 1, 1, 2, 3 and 5. The defaults would give 4s as third
// wait, which a cap of 3s lowers to 3s.
INSTANTIATE_TEST_SUITE_P(
    Backoff, TransportWaitTest,
    ::testing::Values(
        WaitCase{"DefaultsWithoutJitter", {}, 0.0, {1s, 2s, 4s}},
        // trunc(base * 0.5) * 0.1 = base / 20
        WaitCase{"DefaultsHalfJitter", {}, 0.5, {1050ms, 2100ms, 4200ms}},
        WaitCase{"MultiplierOneAndAHalfIsTruncated", withMultiplier(1.5, 5), 0.0, {1s, 1s, 2s, 3s, 5s}},
        WaitCase{"MaxDelayThreeSeconds", withMaxDelay(3s), 0.0, {1s, 2s, 3s}},
        // The cap applies before the jitter: 3 s + 0.3 s at most.
        WaitCase{"JitterOnTopOfTheCap", withMaxDelay(3s), 0.5, {1050ms, 2100ms, 3150ms}}),
    [](const auto& info) { return info.param.name; });

// A factor of 2^62 fits in 64 bits but overflows once multiplied by a delay in nanoseconds, 2^64
// does not fit at all, and 2^5000 is infinite even as a double. All must end at the cap and not
// wrap to a short or negative wait.
TEST(Backoff, LargeExponentsSaturateAtTheCap) {
  RetryOptions o;
  EXPECT_EQ(Backoff(o, 62, 0), o.MaxDelay);
  EXPECT_EQ(Backoff(o, 64, 0), o.MaxDelay);
  EXPECT_EQ(Backoff(o, 5000, 0), o.MaxDelay);
  o.Multiplier = 10;
  // 10^400 is infinite as a double, too. Jitter still goes on top of the cap: 30s * 0.999 * 0.1 =
  // 2.997s.
  EXPECT_EQ(Backoff(o, 400, 0.999), o.MaxDelay + Duration(2'997'000'000));
}

// Negative products are raised to zero, and a multiplier that is not a number gives the cap. With
// an initial delay of -1s the third delay would be -4s, and it stays zero even with jitter.
TEST(Backoff, DegenerateOptionsNeverGiveNegativeWaits) {
  RetryOptions o;
  o.Multiplier = -2;  // factors 1, -2, 4, ...
  EXPECT_EQ(Backoff(o, 0, 0), 1s);
  EXPECT_EQ(Backoff(o, 1, 0), 0s);
  o.Multiplier = std::nan("");
  EXPECT_EQ(Backoff(o, 1, 0), o.MaxDelay);
  o = RetryOptions{};
  o.InitialDelay = -1s;
  EXPECT_EQ(Backoff(o, 2, 0.5), 0s);
}

// With a fraction of 0.25 the jitter is 2.5 percent, so 1s becomes 1.025s and 2s becomes 2.05s.
// The number left includes the retry being announced: 3, then 2.
TEST(Transport, RetryLoopLinesOnlyWithLogger) {
  TestServer server;
  replySequence(server, kPath, {503, 429, 200});
  const std::string url = server.BaseURL() + kPath;
  for (bool withLogger : {true, false}) {
    server.ClearRequests();
    // Starts the list again with a new counter. The earlier counter has reached the final 200, and
    // a pass without retries would make the silence without a logger mean little.
    replySequence(server, kPath, {503, 429, 200});
    CapturingSink sink;
    RecordedSleeps sleeps;
    LoggerPtr logger = withLogger ? std::make_shared<CapturingLogger>() : nullptr;
    auto t = NewTransport({}, NewHttpClient(), nullptr, logger, quietHooks(sleeps, 0.25, sink.Sink()));
    ASSERT_TRUE(t.Call(Context::Background(), "POST", url, std::string("{}")));
    if (!withLogger) {
      EXPECT_TRUE(sink.Lines().empty());
      continue;
    }
    EXPECT_THAT(withoutTimestamps(sink.Lines()),
                ElementsAre("[DEBUG] POST " + url,
                            "[DEBUG] POST " + url + " (status: 503): retrying in 1.025s (3 left)",
                            "[DEBUG] POST " + url + " (status: 429): retrying in 2.05s (2 left)"));
  }
}

// A refused connection yields no status, yet it is retried like a retryable one. With two retries
// there are three attempts and two waits.
TEST(Transport, TransportErrorsAreRetriedAndReported) {
  std::string url;
  {
    // The server is started only to obtain a port, and leaving the block shuts it down before the
    // call.
    TestServer gone;
    url = gone.BaseURL() + kPath;
  }  // nothing listens there any more
  CapturingSink sink;
  RecordedSleeps sleeps;
  RetryOptions options;
  options.MaxRetries = 2;
  auto t = NewTransport(options, NewHttpClient(), nullptr, std::make_shared<CapturingLogger>(),
                        quietHooks(sleeps, 0, sink.Sink()));

  auto r = t.Call(Context::Background(), "POST", url, std::string("{}"));

  ASSERT_FALSE(r);
  const std::string prefix =
      "HTTP request failed: POST " + url + " giving up after 3 attempt(s): POST \"" + url + "\": ";
  EXPECT_THAT(r.error().Message(), StartsWith(prefix));
  // The cause comes from the HTTP client and its wording may vary, so the test asks only that some
  // text follows the prefix.
  EXPECT_GT(r.error().Message().size(), prefix.size());
  EXPECT_EQ(sleeps.waits->size(), 2u);
  auto lines = withoutTimestamps(sink.Lines());
  // One opening line, three failures and two retry lines make six. The retry lines have no
  // "(status: ...)" part here, and the last failure has no retry line after it.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "[DEBUG] POST " + url);
  EXPECT_THAT(lines[1], StartsWith("[ERR] POST " + url + " request failed: POST \"" + url + "\": "));
  EXPECT_EQ(lines[2], "[DEBUG] POST " + url + ": retrying in 1s (2 left)");
  EXPECT_THAT(lines[3], StartsWith("[ERR] POST " + url + " request failed: "));
  EXPECT_EQ(lines[4], "[DEBUG] POST " + url + ": retrying in 2s (1 left)");
  EXPECT_THAT(lines[5], StartsWith("[ERR] POST " + url + " request failed: "));
}

// Answers in turn with the given statuses, 0 standing for a connection dropped after the
// headers (the answer is lost), then repeats the last one.
void replyOrDrop(TestServer& server, const std::string& path, std::vector<int> statuses) {
  auto count = std::make_shared<std::atomic<size_t>>(0);
  server.On(path, [count, statuses](const httplib::Request&, httplib::Response& res) {
    // The list must not be empty, for the same reason as in replySequence.
    const int status = statuses[std::min(count->fetch_add(1), statuses.size() - 1)];
    if (status != 0) {
      res.status = status;
      res.set_content("{}", "application/json");
      return;
    }
    // A provider that returns false aborts the chunked body, so the client sees a broken transfer
    // and not a complete answer.
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink&) { return false; });
  });
}

// A dropped connection counts as unanswered, and so do 502 and 504, but 503 does not. Thus {0,
// 503, 409} gives 1 and {504, 502, 201} gives 2, although both make two retries.
TEST(Transport, RetriesAreAnnouncedAndLostAnswersCounted) {
  struct Case {
    std::vector<int> statuses;
    int unanswered;
    std::vector<std::string> causes;  // of each announced retry, as a regex
  };
  for (const Case& c : {Case{{409}, 0, {}}, Case{{0, 503, 409}, 1, {"POST \"[^\"]+\": .+", "status 503"}},
                        Case{{504, 502, 201}, 2, {"status 504", "status 502"}}}) {
    TestServer server;
    replyOrDrop(server, kPath, c.statuses);
    std::vector<std::string> announced;
    TransportHooks hooks = quietHooks(RecordedSleeps{});
    hooks.announce = [&](std::string_view line) { announced.emplace_back(line); };
    auto t = NewTransport({}, NewHttpClient(), nullptr, nullptr, hooks);  // no logger: announced anyway
    // The purpose supplies the words of the announcement, "CreateAppInstance on edge:munich", and
    // must be set before the call.
    t.SetPurpose({.answer = AnswerKind::Progress,
                  .operation = "CreateAppInstance",
                  .where = "edge:munich",
                  .traceBody = {}});

    auto r = t.Call(Context::Background(), "POST", server.BaseURL() + kPath, std::string("{}"));

    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.statuses.back());
    EXPECT_EQ(r->unansweredAttempts, c.unanswered);
    // Has to stop the test on a mismatch, because the loop below indexes causes by the position in
    // announced.
    ASSERT_EQ(announced.size(), c.causes.size());
    for (size_t i = 0; i < announced.size(); ++i) {
      // The line names the attempt about to start: the first retry is attempt 2 of 4, hence i + 2.
      // Parentheses are escaped because the whole text is used as a regular expression.
      const std::string expected = "CreateAppInstance on edge:munich failed \\(" + c.causes[i] +
                                   "\\); retrying in " + (i == 0 ? "1s" : "2s") +
                                   fmt::format(" \\(attempt {} of 4\\)", i + 2);
      EXPECT_TRUE(std::regex_match(announced[i], std::regex(expected))) << announced[i];
    }
  }
}

// The copy libcurl sent before the one answered "already exists" counts as an attempt without an
// answer, and the trace says that it went out.
TEST(Transport, ACopyTheHttpClientResentCountsAsUnanswered) {
  // Request 0 is answered and leaves an open connection. Request 1 arrives on it and is closed
  // without an answer, so libcurl sends a copy on a new connection, which is request 2 and gets
  // 409. The transport itself makes just one attempt in the second call.
  testing::ScriptedServer server(
      [](int i, const std::string&) -> std::optional<testing::ScriptedServer::Answer> {
        if (i == 1) return std::nullopt;  // carried out, then the connection closed
        return testing::ScriptedServer::Answer{.status = i == 0 ? 200 : 409, .body = "{}"};
      });
  auto http = NewHttpClient();
  std::vector<std::string> lines;
  // Its lines are not read, but without a logger the retry-loop lines checked below would not be
  // written.
  auto logger = std::make_shared<CapturingLogger>();
  auto t =
      NewTransport({}, http, nullptr, logger,
                   quietHooks(RecordedSleeps{}, 0.0, [&](std::string_view l) { lines.emplace_back(l); }));
  // Warms up the connection. libcurl resends by itself only when a reused connection dies before
  // any answer, so without this call the second would see an ordinary transport failure.
  ASSERT_TRUE(t.Call(Context::Background(), "POST", server.BaseURL() + kPath, std::string("{}")));
  auto r = t.Call(Context::Background(), "POST", server.BaseURL() + kPath, std::string("{}"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->unansweredAttempts, 1);
  EXPECT_THAT(withoutTimestamps(lines),
              Contains(HasSubstr("sent 1 more time(s) on a fresh connection by the HTTP client")));
}

// The order is attempt, wait, attempt, wait with cancel, so exactly two requests arrive. The error
// is the bare context error without the "giving up" text, since the retries were not used up.
TEST(Transport, ContextCancelledDuringSecondWaitEndsAtOnce) {
  TestServer server;
  server.Reply(kPath, 503, "busy");
  Context ctx = Context::Background().WithCancel();
  auto waits = std::make_shared<int>(0);
  TransportHooks hooks;
  hooks.random = [] { return 0.0; };
  // The captured ctx is a copy that shares its state with the one given to Call, so cancelling it
  // here reaches the running call. Multiplying the delay by zero keeps the test quick.
  hooks.sleep = [waits, ctx](const Context& c, Duration d) {
    if (++*waits == 2) ctx.Cancel();
    return SleepFor(c, d * 0);
  };
  auto t = NewTransport({}, NewHttpClient(), nullptr, nullptr, hooks);

  auto r = t.Call(ctx, "POST", server.BaseURL() + kPath, std::string("{}"));

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "HTTP request failed: context canceled");
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(server.RequestCount(kPath), 2u);
}

// The first wait would last at least 10s, so returning within 2s is possible only if the cancel
// interrupts it.
TEST(Transport, RealWaitEndsWhenTheContextIsCancelled) {
  TestServer server;
  server.Reply(kPath, 503, "busy");
  Context ctx = Context::Background().WithCancel();
  RetryOptions options;
  options.InitialDelay = 10s;
  auto t = NewTransport(options, NewHttpClient(), nullptr, nullptr);  // the default, real sleeper
  std::jthread canceller = ulvane::testing::CancelAfter(ctx, 30ms);
  auto start = Clock::now();
  auto r = t.Call(ctx, "POST", server.BaseURL() + kPath, std::string("{}"));
  auto took = Clock::now() - start;

  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_LT(took, 2s);
}

// The stopper polls until the request has arrived. Should the stop come before the answer is back,
// that attempt finishes and no other starts, so the outcome is the same: one request and the
// context error.
TEST(Transport, StopDuringRealWaitEndsItAtOnce) {
  TestServer server;
  server.Reply(kPath, 503, "busy");
  Context ctx = Context::Background().WithCancel();
  RetryOptions options;
  options.InitialDelay = 10s;
  auto t = NewTransport(options, NewHttpClient(), nullptr, nullptr);  // the default, real sleeper
  std::jthread stopper([&] {
    while (server.RequestCount(kPath) == 0) std::this_thread::sleep_for(1ms);
    ctx.Stop();
  });
  auto start = Clock::now();
  auto r = t.Call(ctx, "POST", server.BaseURL() + kPath, std::string("{}"));
  auto took = Clock::now() - start;

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "HTTP request failed: context canceled");
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_LT(took, 5s);
  EXPECT_EQ(server.RequestCount(kPath), 1u);
}

// Unlike a cancel, a stop must not abort the running attempt. A 200 that arrives after the stop is
// still a success, while a 503, which would normally be retried, ends in the context error.
TEST(Transport, StopDuringAttemptLetsItFinishAndStartsNoOther) {
  // The attempt in flight answers `status`; after it nothing more is sent.
  struct Case {
    int status;
    bool ok;
  };
  for (const Case c : {Case{200, true}, Case{503, false}}) {
    TestServer server;
    auto arrived = std::make_shared<testing::Gate>();
    auto gate = std::make_shared<testing::Gate>();
    // Declared after the server and so destroyed before it. A handler still waiting at the gate
    // could otherwise hold up the server's shutdown when a check ends the test early.
    testing::OpenOnExit release{gate};
    server.On(kPath, [arrived, gate, c](const httplib::Request&, httplib::Response& res) {
      arrived->Open();
      gate->Wait();
      res.status = c.status;
    });
    Context ctx = Context::Background().WithCancel();
    RecordedSleeps sleeps;
    CapturingSink sink;
    auto t = NewTransport({}, NewHttpClient(), nullptr, nullptr, quietHooks(sleeps, 0, sink.Sink()));
    std::jthread stopper([&] {
      arrived->Wait();
      ctx.Stop();
      // Leaves the call time to react to the stop while the handler still holds the answer. If a
      // stop aborted the attempt, the call would return in this gap and the 200 case would fail.
      std::this_thread::sleep_for(50ms);
      gate->Open();
    });
    auto r = t.Call(ctx, "POST", server.BaseURL() + kPath, std::string("{}"));
    stopper.join();

    if (c.ok) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->status, 200);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "HTTP request failed: context canceled");
    }
    EXPECT_EQ(server.RequestCount(kPath), 1u) << c.status;
  }
}

// The default first wait is at least 1s, so a 40ms limit normally runs out during it. The error
// must be the deadline's own and not the cancel one.
TEST(Transport, DeadlineDuringWaitReturnsDeadlineExceeded) {
  TestServer server;
  server.Reply(kPath, 503, "busy");
  auto t = NewTransport({}, NewHttpClient(), nullptr, nullptr);
  auto r =
      t.Call(Context::Background().WithTimeout(40ms), "POST", server.BaseURL() + kPath, std::string("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "HTTP request failed: context deadline exceeded");
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
}

TEST(Transport, CancelDuringAttemptFailsThatAttempt) {
  TestServer server;
  auto gate = std::make_shared<testing::Gate>();
  // The gate stays shut for both passes, so the handlers are let go only at the end of the test,
  // before the server is destroyed.
  testing::OpenOnExit release{gate};
  // The cancel comes once the request is at the server, never before the attempt has started,
  // however loaded the machine is.
  auto arrived = std::make_shared<std::atomic<int>>(0);
  server.On(kPath, [gate, arrived](const httplib::Request&, httplib::Response& res) {
    arrived->fetch_add(1);
    // Wakes the canceller, which blocks in the atomic's wait until the count has changed.
    arrived->notify_all();
    gate->Wait();
    res.status = 200;
  });
  for (int64_t retries : {0, 3}) {
    Context ctx = Context::Background().WithCancel();
    RetryOptions options;
    options.MaxRetries = retries;
    auto t = NewTransport(options, NewHttpClient(), nullptr, nullptr);
    // Read before the call starts. If the canceller read it itself, the request might already be
    // counted and it would wait for a change that does not come.
    const int before = arrived->load();
    std::jthread canceller([ctx, arrived, before] {
      arrived->wait(before);
      ctx.Cancel();
    });
    auto start = Clock::now();
    auto r = t.Call(ctx, "POST", server.BaseURL() + kPath, std::string("{}"));
    auto took = Clock::now() - start;

    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled));
    // The handler is still held, so the call can return only because the cancel aborts the
    // transfer.
    EXPECT_LT(took, 2s);
    const std::string url = server.BaseURL() + kPath;
    // With no retry left, the cancelled attempt is reported as giving up, with the context error
    // as its cause. With retries left, the call ends on the context error alone.
    if (retries == 0) {
      EXPECT_EQ(r.error().Message(), "HTTP request failed: POST " + url +
                                         " giving up after 1 attempt(s): POST \"" + url +
                                         "\": context canceled");
    } else {
      EXPECT_EQ(r.error().Message(), "HTTP request failed: context canceled");
    }
  }
}

// Authorization comes before tracing and sending, so a failure leaves no request and no line in
// either log. The error carries the provider's text and is not a retry-loop error.
TEST(Transport, AttachFailureSendsAndTracesNothing) {
  TestServer server;
  server.Reply(kPath, 200, "{}");
  auto logger = std::make_shared<CapturingLogger>();
  CapturingSink sink;
  auto t = NewTransport({}, NewHttpClient(), std::make_shared<FailingProvider>(), logger,
                        quietHooks(RecordedSleeps{}, 0, sink.Sink()));
  auto r = t.Call(Context::Background(), "POST", server.BaseURL() + kPath, std::string("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to attach auth: no token today");
  EXPECT_EQ(server.Requests().size(), 0u);
  EXPECT_TRUE(logger->Lines().empty());
  EXPECT_TRUE(sink.Lines().empty());
}

// Method and URL are checked before authorization, so the provider is not called. The third URL
// lacks the closing bracket of its IPv6 host and therefore fails to parse, yet the password in it
// must still be masked in the error.
TEST(Transport, MalformedRequestIsNotSent) {
  auto provider = std::make_shared<CountingProvider>();
  auto t = NewTransport({}, NewHttpClient(), provider, nullptr);
  struct Bad {
    std::string method, url, message;
  };
  for (const auto& c :
       {Bad{"POST", "no scheme here", "failed to create request: parse \"no scheme here\": "},
        Bad{"PO ST", "http://127.0.0.1:1/x", "failed to create request: invalid method \"PO ST\""},
        Bad{"POST", "http://u:hunter2@[::1/x",
            "failed to create request: parse \"http://u:xxxxx@[::1/x\""}}) {
    auto r = t.Call(Context::Background(), c.method, c.url, std::string("{}"));
    ASSERT_FALSE(r) << c.url;
    EXPECT_THAT(r.error().Message(), StartsWith(c.message));
    EXPECT_THAT(r.error().Message(), Not(HasSubstr("hunter2")));
  }
  EXPECT_EQ(provider->calls, 0);
}

struct IndentCase {
  std::string name;
  std::string in;
  std::string out;
};
// Test names stay readable in listings: print the case by its name.
void PrintTo(const IndentCase& c, std::ostream* os) {
  *os << c.name;
}

class IndentJSONTest : public ::testing::TestWithParam<IndentCase> {};

TEST_P(IndentJSONTest, TwoBlanksPerLevel) {
  auto r = IndentJSON(GetParam().in);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, GetParam().out);
}

// The punctuation case puts braces, commas, colons and an escaped quote inside strings, where they
// must not start a new line or end the string. White space between tokens is dropped, so "[ ]"
// becomes "[]".
INSTANTIATE_TEST_SUITE_P(
    Values, IndentJSONTest,
    ::testing::Values(
        IndentCase{"Scalar", "42", "42"}, IndentCase{"EmptyObject", "{}", "{}"},
        IndentCase{"EmptyArrayWithSpace", "[ ]", "[]"},
        IndentCase{"StringsKeepPunctuation", "{\"a,b\":\"x:{[\\\"]}\"}", "{\n  \"a,b\": \"x:{[\\\"]}\"\n}"},
        IndentCase{"WhiteSpaceDropped", " {\"a\" : [ 1 , 2 ] }\n", "{\n  \"a\": [\n    1,\n    2\n  ]\n}"},
        IndentCase{"Nested", "[[{}],{\"k\":null}]", "[\n  [\n    {}\n  ],\n  {\n    \"k\": null\n  }\n]"}),
    [](const auto& info) { return info.param.name; });

// The inputs are an empty text, a cut-off object, two values in a row, a trailing comma and single
// quotes.
TEST(IndentJSON, RejectsAnythingButOneValue) {
  for (std::string bad : {"", "{\"a\":", "{} {}", "[1,]", "{'a':1}"}) {
    EXPECT_FALSE(IndentJSON(bad)) << bad;
  }
}

TEST(ProcessRandomFraction, StaysInUnitIntervalAcrossThreads) {
  std::atomic<int> outside{0};
  {
    // The inner block joins the threads as the vector is destroyed, so all 40000 draws are
    // finished before the count is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 10000; ++j) {
          double r = ProcessRandomFraction();
          // Written as a negation so that NaN, for which both comparisons are false, counts as
          // outside too. The upper bound is exclusive.
          if (!(r >= 0.0 && r < 1.0)) ++outside;
        }
      });
    }
  }
  EXPECT_EQ(outside, 0);
}

}  // namespace
}  // namespace ulvane::sdk::http
