#include "sdk/http/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <thread>

#include "sdk/codec/json.hpp"
#include "sdk/http/gate.hpp"
#include "sdk/http/raw_server.hpp"
#include "sdk/http/scripted_server.hpp"
#include "support/cancel_after.hpp"
#include "support/test_server.hpp"

namespace ulvane::sdk::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ulvane::testing::TestServer;

HttpRequest request(std::string method, std::string url, std::string body = {}) {
  auto r = NewRequest(method, url, std::move(body));
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : HttpRequest{};
}

std::string closedURL() {
  TestServer gone;
  return gone.BaseURL();
}

TEST(Headers, SetReplacesByNameWithoutRegardToCaseAndKeepsOrder) {
  Headers h;
  h.Set("Content-Type", "text/plain");
  h.Add("X-Trace", "1");
  h.Add("x-trace", "2");
  h.Set("Accept", "application/json");
  h.Set("content-type", "application/json");
  h.Set("X-TRACE", "3");
  ASSERT_EQ(h.Fields().size(), 3u);
  EXPECT_EQ(h.Fields()[0].name, "Content-Type");
  EXPECT_EQ(h.Fields()[0].value, "application/json");
  EXPECT_EQ(h.Fields()[1].value, "3");
  EXPECT_EQ(h.Fields()[2].name, "Accept");
  EXPECT_EQ(h.Get("ACCEPT"), "application/json");
  h.Remove("accept");
  EXPECT_FALSE(h.Has("Accept"));
  EXPECT_EQ(h.Get("missing"), std::nullopt);
}

TEST(RedactURL, MasksOnlyThePassword) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : {Case{"https://u:p@example.com/api", "https://u:xxxxx@example.com/api"},
                        Case{"https://u@example.com", "https://u@example.com"},
                        Case{"https://example.com/a@b:c", "https://example.com/a@b:c"},
                        Case{"http://u:p:q@h:8080?x=@", "http://u:xxxxx@h:8080?x=@"},
                        Case{"mailto:ops@example.com", "mailto:ops@example.com"}, Case{"", ""}}) {
    EXPECT_EQ(RedactURL(c.in), c.out) << c.in;
  }
}

// Only these go without TLS set up; anything else (https, a malformed scheme) may need it.
TEST(PlainHttpURL, OnlyTheHttpScheme) {
  for (const char* url : {"http://127.0.0.1:8080", "HTTP://h/", "Http://h"})
    EXPECT_TRUE(PlainHttpURL(url)) << url;
  for (const char* url : {"https://h", "http:/h", "http:", "httpx://h", " http://h", ""})
    EXPECT_FALSE(PlainHttpURL(url)) << url;
}

TEST(HttpClient, SendsExactlyWhatTheRequestHolds) {
  TestServer server;
  server.Reply("/echo", 201, "created", "text/plain");
  auto client = NewHttpClient();
  HttpRequest req = request("POST", server.BaseURL() + "/echo", std::string("{\"a\":\"\xc3\xa9\\n\"}\n", 12));
  req.headers.Set("Content-Type", "application/json");

  auto r = client->Do(Context::Background(), req);

  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "created");
  EXPECT_EQ(r->headers.Get("content-type"), "text/plain");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, req.body);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // Nothing the caller did not ask for.
  EXPECT_FALSE(reqs[0].HasHeader("Accept"));
  EXPECT_FALSE(reqs[0].HasHeader("Expect"));
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
}

TEST(HttpClient, NoContentTypeUnlessSet) {
  TestServer server;
  server.Reply("/x", 200, "");
  auto client = NewHttpClient();
  ASSERT_TRUE(client->Do(Context::Background(), request("POST", server.BaseURL() + "/x", "a=b")));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  EXPECT_EQ(reqs[0].body, "a=b");
}

TEST(HttpClient, MethodsOtherThanPost) {
  TestServer server;
  server.Reply("/m", 200, "ok");
  auto client = NewHttpClient();
  for (std::string method : {"GET", "PUT", "DELETE"}) {
    std::string body = method == "GET" ? "" : "payload";
    auto r = client->Do(Context::Background(), request(method, server.BaseURL() + "/m", body));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, "ok");
  }
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].body, "payload");
  EXPECT_EQ(reqs[2].method, "DELETE");
}

TEST(HttpClient, AnyStatusIsAResponse) {
  TestServer server;
  for (int status : {204, 302, 404, 500, 503}) {
    server.Reply("/s", status, status == 204 ? "" : "body " + std::to_string(status));
    auto r = NewHttpClient()->Do(Context::Background(), request("POST", server.BaseURL() + "/s"));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, status == 204 ? "" : "body " + std::to_string(status));
  }
}

TEST(HttpClient, LargeCompressibleBodyArrivesWhole) {
  TestServer server;
  std::string big;
  for (int i = 0; i < 200000; ++i) big += fmt::format("{{\"i\":{}}}\n", i);
  server.Reply("/big", 200, big);
  auto r = NewHttpClient()->Do(Context::Background(), request("POST", server.BaseURL() + "/big", big));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, big);
  EXPECT_EQ(server.Requests().at(0).body, big);
}

// Serves a body of 100,000 lines at "/sized" (with its length) and "/chunked" (in pieces of
// 7,000 bytes); returns it.
std::string serveLargeBody(TestServer& server) {
  std::string big;
  for (int i = 0; i < 100000; ++i) big += fmt::format("{{\"i\":{}}}\n", i);
  server.Reply("/sized", 200, big);
  server.On("/chunked", [big](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [big](size_t offset, httplib::DataSink& sink) {
      if (offset < big.size()) {
        sink.write(big.data() + offset, std::min<size_t>(big.size() - offset, 7000));
      } else {
        sink.done();
      }
      return true;
    });
  });
  return big;
}

// The JSON readers parse a body where it lies when the parser's padding fits after it.
TEST(HttpClient, BodyArrivesWithRoomForTheParser) {
  TestServer server;
  const std::string big = serveLargeBody(server);
  server.Reply("/small", 200, "{}");
  for (const auto& [path, expected] : std::vector<std::pair<std::string, std::string>>{
           {"/sized", big}, {"/chunked", big}, {"/small", "{}"}}) {
    SCOPED_TRACE(path);
    auto r = NewHttpClient()->Do(Context::Background(), request("POST", server.BaseURL() + path));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, expected);
    EXPECT_GE(r->body.capacity() - r->body.size(), kJSONPadding);
  }
}

// Records what a call hands to its sink.
class RecordingSink final : public BodySink {
 public:
  explicit RecordingSink(bool take = true) : take_(take) {}
  bool Begin(int status, const Headers&, std::optional<size_t> announced) override {
    statuses.push_back(status);
    this->announced = announced;
    body.clear();
    return take_;
  }
  void Write(std::string_view bytes) override {
    ++writes;
    body.append(bytes);
    if (failAfter != 0 && body.size() >= failAfter) throw std::runtime_error("sink full");
  }

  std::vector<int> statuses;
  std::optional<size_t> announced;
  std::string body;
  int writes = 0;
  size_t failAfter = 0;  // throw once this many bytes have arrived

 private:
  bool take_;
};

TEST(HttpClient, ASinkTakesTheBodyPieceByPiece) {
  TestServer server;
  const std::string big = serveLargeBody(server);
  server.Reply("/none", 204, "");
  struct Case {
    std::string path;
    int status;
    std::string body;
    bool announced;  // a length came with the answer (compressed, here)
  };
  for (const Case& c :
       {Case{"/sized", 200, big, true}, Case{"/chunked", 200, big, false}, Case{"/none", 204, "", true}}) {
    SCOPED_TRACE(c.path);
    RecordingSink sink;
    auto r =
        NewHttpClient()->DoStreaming(Context::Background(), request("POST", server.BaseURL() + c.path), sink);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(r->streamed);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(sink.statuses, std::vector<int>{c.status});
    EXPECT_EQ(sink.announced.has_value(), c.announced);
    EXPECT_EQ(sink.body, c.body);
    if (!c.body.empty()) {
      EXPECT_GT(sink.writes, 1);
    }
  }
}

TEST(HttpClient, ABodyTheSinkDeclinesIsReadWhole) {
  TestServer server;
  server.Reply("/refused", 400, "no such region");
  RecordingSink sink(false);
  auto r = NewHttpClient()->DoStreaming(Context::Background(), request("POST", server.BaseURL() + "/refused"),
                                        sink);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->streamed);
  EXPECT_EQ(r->body, "no such region");
  EXPECT_EQ(sink.statuses, std::vector<int>{400});
  EXPECT_EQ(sink.writes, 0);
}

TEST(HttpClient, ASinkThatThrowsEndsTheTransferWithABodyReadFailure) {
  TestServer server;
  server.Reply("/big", 200, std::string(1 << 20, 'x'));
  RecordingSink sink;
  sink.failAfter = 1;
  auto r =
      NewHttpClient()->DoStreaming(Context::Background(), request("POST", server.BaseURL() + "/big"), sink);
  ASSERT_FALSE(r);
  EXPECT_NE(As<BodyReadFailure>(r.error()), nullptr) << r.error().Message();
}

// A client that reads bodies whole (as tests' clients do) still serves a sink, in one piece.
TEST(HttpClient, TheDefaultStreamingHandsOverTheWholeBody) {
  class Canned final : public HttpClient {
   public:
    Result<HttpResponse> Do(const Context&, const HttpRequest&) override {
      HttpResponse r;
      r.status = 200;
      r.body = "{\"a\":1}";
      return r;
    }
    void CloseIdleConnections() override {}
  } canned;
  for (bool take : {true, false}) {
    SCOPED_TRACE(take);
    RecordingSink sink(take);
    auto r = canned.DoStreaming(Context::Background(), request("POST", "http://127.0.0.1:1/x"), sink);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->streamed, take);
    EXPECT_EQ(r->body, take ? "" : "{\"a\":1}");
    EXPECT_EQ(sink.body, take ? "{\"a\":1}" : "");
    EXPECT_EQ(sink.announced, size_t{7});
  }
}

TEST(HttpClient, ConnectionFailureIsReadableAndMasksThePassword) {
  std::string base = closedURL();
  std::string withUser = "http://ops:hunter2@" + base.substr(7) + "/x";
  auto r = NewHttpClient()->Do(Context::Background(), request("POST", withUser));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("POST \"http://ops:xxxxx@" + base.substr(7) + "/x\": "));
  EXPECT_THAT(r.error().Message(), HasSubstr("onnect"));
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("hunter2")));
}

TEST(HttpClient, BodyCutShortIsATransportError) {
  testing::RawServer server("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 10\r\n\r\nbusy");
  std::string url = server.BaseURL() + "/x";
  auto r = NewHttpClient()->Do(Context::Background(), request("POST", url));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "POST \"" + url + "\": transfer closed with 6 bytes remaining to read");
  const auto* failure = As<BodyReadFailure>(r.error());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->reason, "transfer closed with 6 bytes remaining to read");
}

TEST(HttpClient, HeaderValuesCannotInjectLines) {
  TestServer server;
  server.Reply("/x", 200, "");
  HttpRequest req = request("POST", server.BaseURL() + "/x");
  req.headers.Set("Authorization", "Bearer abc\r\nX-Evil: 1");
  auto r = NewHttpClient()->Do(Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("invalid header field value for \"Authorization\""));
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("abc")));
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST(HttpClient, OnlyHttpAndHttps) {
  auto r = NewHttpClient()->Do(Context::Background(), request("POST", "file:///etc/passwd"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("POST \"file:///etc/passwd\": "));
}

TEST(NewRequest, RejectsBadMethodsAndUrls) {
  struct Case {
    std::string method, url, message;
  };
  for (const auto& c :
       {Case{"", "http://h/", "invalid method \"\""}, Case{"GET\n", "http://h/", "invalid method \"GET\n\""},
        Case{"POST", "", "parse \"\": "}, Case{"POST", "h/x", "parse \"h/x\": "},
        Case{"POST", "http://h/a b", "parse \"http://h/a b\": "},
        // libcurl would read only "http://h".
        Case{"POST", std::string("http://h\0/x", 11), "parse \"http://h"}}) {
    auto r = NewRequest(c.method, c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_THAT(r.error().Message(), StartsWith(c.message));
  }
  auto ok = NewRequest("PATCH", "https://h:8443/p?q=1", "b");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->method, "PATCH");
  EXPECT_EQ(ok->url, "https://h:8443/p?q=1");
  EXPECT_EQ(ok->body, "b");
}

class SlowServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.On("/slow", [gate = gate_](const httplib::Request&, httplib::Response& res) {
      gate->Wait();
      res.status = 200;
    });
  }
  void TearDown() override { gate_->Open(); }
  std::string url() const { return server_.BaseURL() + "/slow"; }
  TestServer server_;
  testing::GatePtr gate_ = std::make_shared<testing::Gate>();
};

TEST_F(SlowServer, WholeRequestTimeLimit) {
  auto client = NewHttpClient(HttpClientOptions{.limits = {.Query = 50ms}});
  auto start = Clock::now();
  auto r = client->Do(Context::Background(), request("POST", url()));
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - start, 10s);  // the gate holds the answer: without the limit, 30 s
  EXPECT_THAT(r.error().Message(), StartsWith("POST \"" + url() + "\": "));
  EXPECT_FALSE(Is(r.error(), ErrDeadlineExceeded));
}

TEST_F(SlowServer, ContextDeadlineShortensTheLimit) {
  auto start = Clock::now();
  auto r = NewHttpClient()->Do(Context::Background().WithTimeout(50ms), request("POST", url()));
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - start, 10s);  // the gate holds the answer: without the limit, 30 s
  EXPECT_EQ(r.error().Message(), "POST \"" + url() + "\": context deadline exceeded");
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
}

TEST_F(SlowServer, CancellationAbortsTheTransfer) {
  Context ctx = Context::Background().WithCancel();
  std::jthread canceller = ulvane::testing::CancelAfter(ctx, 20ms);
  auto start = Clock::now();
  auto r = NewHttpClient()->Do(ctx, request("POST", url()));
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - start, 10s);  // the gate holds the answer: without the limit, 30 s
  EXPECT_EQ(r.error().Message(), "POST \"" + url() + "\": context canceled");
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

// An answer that carries an operation's progress: a line every `gap`, `lines` times, then the
// end ("/progress"); or one line and then silence until the test ends ("/stall").
class ProgressServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.On("/progress", [](const httplib::Request&, httplib::Response& res) {
      auto sent = std::make_shared<int>(0);
      res.set_chunked_content_provider("application/json", [sent](size_t, httplib::DataSink& sink) {
        if (*sent == kLines) {
          sink.done();
          return true;
        }
        if (*sent > 0) std::this_thread::sleep_for(kGap);
        const std::string line = fmt::format("{{\"data\":{{\"message\":\"step {}\"}}}}\n", ++*sent);
        return sink.write(line.data(), line.size());
      });
    });
    server_.On("/stall", [gate = gate_](const httplib::Request&, httplib::Response& res) {
      auto sent = std::make_shared<bool>(false);
      res.set_chunked_content_provider("application/json", [sent, gate](size_t, httplib::DataSink& sink) {
        if (*sent) {
          gate->Wait();
          return false;
        }
        *sent = true;
        return sink.write("{}\n", 3);
      });
    });
    server_.On("/silent", [gate = gate_](const httplib::Request&, httplib::Response& res) {
      gate->Wait();
      res.status = 200;
    });
  }
  void TearDown() override { gate_->Open(); }

  HttpRequest call(const std::string& path, AnswerKind answer) const {
    HttpRequest r = request("POST", server_.BaseURL() + path);
    r.answer = answer;
    return r;
  }

  static constexpr int kLines = 12;
  static constexpr auto kGap = 40ms;  // 12 lines take about 0.45 s
  TestServer server_;
  testing::GatePtr gate_ = std::make_shared<testing::Gate>();
};

TEST_F(ProgressServer, LongProgressOutlastsTheQueryLimitWhileBytesKeepComing) {
  // The whole transfer takes several times the query limit; no gap comes near the idle limit.
  auto client = NewHttpClient(HttpClientOptions{.limits = {.Query = 100ms, .Idle = 3s}});
  auto r = client->Do(Context::Background(), call("/progress", AnswerKind::Progress));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(r->body, HasSubstr(fmt::format("step {}", kLines)));

  // The same answer read as a query is cut off by the whole-request limit.
  auto q = client->Do(Context::Background(), call("/progress", AnswerKind::Query));
  ASSERT_FALSE(q);
  EXPECT_THAT(q.error().Message(), HasSubstr("timed out"));
}

TEST_F(ProgressServer, SilenceEndsAProgressAnswer) {
  auto client = NewHttpClient(HttpClientOptions{.limits = {.Query = 0ms, .Idle = 150ms}});
  const auto start = Clock::now();
  auto r = client->Do(Context::Background(), call("/stall", AnswerKind::Progress));
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - start, 8s);  // the server stays silent for 10 s
  EXPECT_EQ(r.error().Message(),
            "POST \"" + server_.BaseURL() + "/stall\": the answer stalled: nothing received for 150ms");
  const BodyReadFailure* read = As<BodyReadFailure>(r.error());
  ASSERT_NE(read, nullptr);  // the status had arrived: the body was cut off
  EXPECT_EQ(read->reason, "the answer stalled: nothing received for 150ms");
  EXPECT_FALSE(Is(r.error(), ErrDeadlineExceeded));
}

TEST_F(ProgressServer, AnAnswerThatNeverBeginsIsBoundedForEveryKind) {
  auto client = NewHttpClient(HttpClientOptions{.limits = {.AnswerStart = 150ms, .Query = 0ms, .Idle = 0ms}});
  for (AnswerKind kind : {AnswerKind::Query, AnswerKind::Progress}) {
    const auto start = Clock::now();
    auto r = client->Do(Context::Background(), call("/silent", kind));
    ASSERT_FALSE(r);
    EXPECT_LT(Clock::now() - start, 8s);
    EXPECT_EQ(r.error().Message(), "POST \"" + server_.BaseURL() + "/silent\": no answer began within 150ms");
    EXPECT_EQ(As<BodyReadFailure>(r.error()), nullptr);
  }
}

TEST_F(ProgressServer, TheContextBoundsAProgressAnswer) {
  // No limit of the client's own would end this transfer: only the caller's deadline does.
  auto client = NewHttpClient(HttpClientOptions{.limits = {.Query = 0ms, .Idle = 0ms}});
  auto r = client->Do(Context::Background().WithTimeout(100ms), call("/stall", AnswerKind::Progress));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "POST \"" + server_.BaseURL() + "/stall\": context deadline exceeded");
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
}

TEST(HttpClient, EndedContextSendsNothing) {
  TestServer server;
  server.Reply("/x", 200, "");
  // Aborted or only stopped: either way no new transfer starts.
  for (bool abort : {true, false}) {
    Context ctx = Context::Background().WithCancel();
    abort ? ctx.Cancel() : ctx.Stop();
    auto r = NewHttpClient()->Do(ctx, request("POST", server.BaseURL() + "/x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "POST \"" + server.BaseURL() + "/x\": context canceled");
    EXPECT_TRUE(Is(r.error(), ErrCanceled));
  }
  EXPECT_EQ(server.Requests().size(), 0u);
}

// A handler that tells the test when the request has arrived and answers once the gate opens.
class InFlight : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.On("/hold", [arrived = arrived_, gate = gate_](const httplib::Request&, httplib::Response& res) {
      arrived->Open();
      gate->Wait();
      res.status = 201;
      res.set_content("{}", "application/json");
    });
  }
  void TearDown() override { gate_->Open(); }
  std::string url() const { return server_.BaseURL() + "/hold"; }
  TestServer server_;
  testing::GatePtr arrived_ = std::make_shared<testing::Gate>();
  testing::GatePtr gate_ = std::make_shared<testing::Gate>();
};

TEST_F(InFlight, StopLetsTheTransferFinish) {
  Context ctx = Context::Background().WithCancel();
  std::jthread stopper([&] {
    arrived_->Wait();
    ctx.Stop();
    // Long enough for the transfer loop to look at the context several times.
    std::this_thread::sleep_for(100ms);
    gate_->Open();
  });
  auto r = NewHttpClient()->Do(ctx, request("POST", url()));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "{}");
  EXPECT_TRUE(ctx.Err().has_value());
}

TEST_F(InFlight, AbortAfterStopEndsTheTransfer) {
  Context ctx = Context::Background().WithCancel();
  std::jthread aborter([&] {
    arrived_->Wait();
    ctx.Stop();
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  auto start = Clock::now();
  auto r = NewHttpClient()->Do(ctx, request("POST", url()));
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - start, 5s);  // the gate holds the answer for 10 s
  EXPECT_EQ(r.error().Message(), "POST \"" + url() + "\": context canceled");
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

// Sets an environment variable for the life of the object, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpClient, ProxyFromTheEnvironment) {
  TestServer proxy;
  TestServer platform;
  const std::string far = "http://platform.invalid/api/v1/auth/ctrl/ShowApp";
  // A forward proxy receives the whole address as the request target.
  proxy.Reply(far, 200, "via proxy");
  platform.Reply("/direct", 200, "direct");
  ScopedEnv proxyEnv("http_proxy", proxy.BaseURL());
  ScopedEnv noProxy("no_proxy", "127.0.0.1");
  auto client = NewHttpClient();

  auto viaProxy = client->Do(Context::Background(), request("POST", far, "{}"));
  ASSERT_TRUE(viaProxy) << viaProxy.error().Message();
  EXPECT_EQ(viaProxy->body, "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].path, far);
  EXPECT_EQ(proxy.Requests()[0].body, "{}");

  // Hosts listed in no_proxy are reached directly.
  auto direct = client->Do(Context::Background(), request("POST", platform.BaseURL() + "/direct"));
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(direct->body, "direct");
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST(HttpClient, KeepsConnectionsAliveUntilClosed) {
  TestServer server;
  server.On("/port", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
  auto client = NewHttpClient();
  auto port = [&] {
    auto r = client->Do(Context::Background(), request("POST", server.BaseURL() + "/port"));
    EXPECT_TRUE(r);
    return r ? r->body : std::string();
  };
  std::string first = port();
  EXPECT_EQ(port(), first);
  client->CloseIdleConnections();
  EXPECT_NE(port(), first);
}

// A reused connection closed after the request arrived and before any byte of its answer: libcurl
// sends the request again on a fresh connection by itself. The platform may have carried out the
// first copy, so the response must say that a copy went out before it.
TEST(HttpClient, CountsTheCopiesLibcurlResendsByItself) {
  struct Case {
    const char* name;
    std::vector<bool> dropped;  // per request received: closed unanswered
    int resends;                // of the second call
  };
  for (const Case& c : {Case{"answered", {false, false}, 0}, Case{"dropped once", {false, true, false}, 1}}) {
    testing::ScriptedServer server(
        [&](int i, const std::string&) -> std::optional<testing::ScriptedServer::Answer> {
          if (static_cast<size_t>(i) < c.dropped.size() && c.dropped[static_cast<size_t>(i)])
            return std::nullopt;
          return testing::ScriptedServer::Answer{.status = i == 0 ? 200 : 409, .body = "{}"};
        });
    auto client = NewHttpClient();
    auto first = client->Do(Context::Background(), request("POST", server.BaseURL() + "/a", "{}"));
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(first->resends, 0) << c.name;
    auto second = client->Do(Context::Background(), request("POST", server.BaseURL() + "/a", "{}"));
    ASSERT_TRUE(second) << c.name << ": " << second.error().Message();
    EXPECT_EQ(second->status, 409) << c.name;
    EXPECT_EQ(second->resends, c.resends) << c.name;
    EXPECT_EQ(server.Received(), static_cast<int>(c.dropped.size())) << c.name;
  }
}

TEST(HttpClient, ConcurrentCallsShareOneClient) {
  TestServer server;
  server.On("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "application/json");
  });
  auto client = NewHttpClient();
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          std::string body = fmt::format("{{\"t\":{},\"i\":{}}}", t, i);
          auto r = client->Do(Context::Background(), request("POST", server.BaseURL() + "/echo", body));
          if (!r || r->status != 200 || r->body != body) ++wrong;
          if (i == 10) client->CloseIdleConnections();
        }
      });
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(server.RequestCount("/echo"), 160u);
}

}  // namespace
}  // namespace ulvane::sdk::http
