#include "sdk/http/auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "sdk/http/capture.hpp"
#include "sdk/http/raw_server.hpp"
#include "sdk/http/transport.hpp"
#include "support/test_server.hpp"

namespace ulvane::sdk::http {
namespace {

using namespace std::chrono_literals;
using testing::CapturingLogger;
using testing::CapturingSink;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ulvane::testing::TestServer;

constexpr const char* kLogin = "/api/v1/login";

// A clock the test moves by hand.
struct FakeClock {
  // Shared, so that clock functions already handed out see a later Advance and stay valid without
  // this object. Atomic, so that another thread may read the time while the test moves it.
  std::shared_ptr<std::atomic<int64_t>> seconds = std::make_shared<std::atomic<int64_t>>(1'700'000'000);
  WallClock Clock() const {
    return [s = seconds] { return std::chrono::system_clock::time_point(std::chrono::seconds(s->load())); };
  }
  void Advance(std::chrono::seconds d) { *seconds += d.count(); }
};

// Login answers carrying "tok-1", "tok-2", ... in turn.
void countingLogin(TestServer& server) {
  // The handler keeps its own reference to the counter, which therefore outlives this function.
  // The counter is raised before printing, so the first login gives "tok-1". The "expires" text in
  // the answer does not lengthen a token's life: the one-hour test uses these same answers.
  auto n = std::make_shared<std::atomic<int>>(0);
  server.On(kLogin, [n](const httplib::Request&, httplib::Response& res) {
    res.set_content(fmt::format("{{\"token\":\"tok-{}\",\"expires\":\"never\"}}", ++*n), "application/json");
  });
}

HttpRequest blankRequest() {
  // The address is only a placeholder, since Attach changes headers and does not send this
  // request. Names under .invalid are reserved and never resolve.
  return HttpRequest{"POST", "http://unused.invalid/", {}, {}};
}

std::string authorizationAfterAttach(UsernamePasswordProvider& p) {
  HttpRequest req = blankRequest();
  auto r = p.Attach(Context::Background(), req);
  EXPECT_TRUE(r) << r.error().Message();
  return req.headers.Get("Authorization").value_or("<none>");
}

TEST(UsernamePasswordProvider, LoginRequestIsExact) {
  TestServer server;
  countingLogin(server);
  // The trailing slashes must be removed, or the login path would be appended after them and the
  // recorded path would differ.
  auto p = NewUsernamePasswordProvider(server.BaseURL() + "//", "ops<&>", "pa\"ss\\<word>");
  EXPECT_EQ(p->BaseURL(), server.BaseURL());

  EXPECT_EQ(authorizationAfterAttach(*p), "Bearer tok-1");

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, kLogin);
  EXPECT_EQ(reqs[0].body,
            "{\"password\":\"pa\\\"ss\\\\\\u003cword\\u003e\",\"username\":\"ops\\u003c\\u0026\\u003e\"}");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].HasHeader("Accept"));
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
}

// An empty password must be sent as an empty text and not left out, so that the platform decides
// whether to accept it.
TEST(UsernamePasswordProvider, EmptyPasswordIsStillSent) {
  TestServer server;
  countingLogin(server);
  auto p = NewUsernamePasswordProvider(server.BaseURL(), "ops", "");
  EXPECT_EQ(authorizationAfterAttach(*p), "Bearer tok-1");
  EXPECT_EQ(server.Requests().at(0).body, "{\"password\":\"\",\"username\":\"ops\"}");
}

TEST(UsernamePasswordProvider, AttachReplacesAnEarlierAuthorization) {
  TestServer server;
  countingLogin(server);
  auto p = NewUsernamePasswordProvider(server.BaseURL(), "ops", "pw");
  HttpRequest req = blankRequest();
  // The lower-case name checks that header names match without regard to case. A case-sensitive
  // replacement would leave two fields, with the old value still among them.
  req.headers.Set("authorization", "Basic old");
  ASSERT_TRUE(p->Attach(Context::Background(), req));
  ASSERT_EQ(req.headers.Fields().size(), 1u);
  EXPECT_EQ(req.headers.Get("Authorization"), "Bearer tok-1");
}

// Pins the boundary: at 3599 s the token is reused, at exactly 3600 s it has expired. The second
// token's hour counts from its own login, so it still holds 3599 s after that.
TEST(UsernamePasswordProvider, TokenLivesOneHourOnTheProviderClock) {
  TestServer server;
  countingLogin(server);
  FakeClock clock;
  auto p = NewUsernamePasswordProvider(server.BaseURL(), "ops", "pw", nullptr, clock.Clock());

  EXPECT_EQ(authorizationAfterAttach(*p), "Bearer tok-1");
  clock.Advance(3599s);
  EXPECT_EQ(authorizationAfterAttach(*p), "Bearer tok-1");
  EXPECT_EQ(server.RequestCount(kLogin), 1u);
  clock.Advance(1s);  // 3600 s after the login
  EXPECT_EQ(authorizationAfterAttach(*p), "Bearer tok-2");
  EXPECT_EQ(server.RequestCount(kLogin), 2u);
  clock.Advance(3599s);
  EXPECT_EQ(authorizationAfterAttach(*p), "Bearer tok-2");
  EXPECT_EQ(server.RequestCount(kLogin), 2u);
}

TEST(UsernamePasswordProvider, InvalidateTokenForcesANewLogin) {
  TestServer server;
  countingLogin(server);
  auto p = NewUsernamePasswordProvider(server.BaseURL(), "ops", "pw");
  EXPECT_EQ(authorizationAfterAttach(*p), "Bearer tok-1");
  // Drops a token that is still valid. The last Attach shows that this forces just one login,
  // after which the new token is reused.
  p->InvalidateToken();
  EXPECT_EQ(authorizationAfterAttach(*p), "Bearer tok-2");
  EXPECT_EQ(authorizationAfterAttach(*p), "Bearer tok-2");
}

TEST(UsernamePasswordProvider, EmptyTokenSetsNoHeaderAndIsNotReused) {
  TestServer server;
  // The answer is valid JSON without a token. Attach succeeds but adds no header, and since
  // nothing usable was kept, the second call logs in again.
  server.Reply(kLogin, 200, "{\"other\":1}");
  auto p = NewUsernamePasswordProvider(server.BaseURL(), "ops", "pw");
  EXPECT_EQ(authorizationAfterAttach(*p), "<none>");
  EXPECT_EQ(authorizationAfterAttach(*p), "<none>");
  EXPECT_EQ(server.RequestCount(kLogin), 2u);
}

TEST(UsernamePasswordProvider, OneLoginForManyThreadsAtOnce) {
  TestServer server;
  auto logins = std::make_shared<std::atomic<int>>(0);
  server.On(kLogin, [logins](const httplib::Request&, httplib::Response& res) {
    ++*logins;
    std::this_thread::sleep_for(50ms);  // keep the other threads queued behind this login
    res.set_content("{\"token\":\"shared\"}", "application/json");
  });
  auto p = NewUsernamePasswordProvider(server.BaseURL(), "ops", "pw");
  constexpr int kThreads = 8;
  // Releases the eight threads together, so that they ask for a token while none is held yet. A
  // provider without a shared lock around the login would send several.
  std::latch start(kThreads);
  std::vector<std::string> seen(kThreads);
  {
    // The threads join when this block ends, so the results are read only after all were written.
    // Each thread writes just its own element and needs no lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        HttpRequest req = blankRequest();
        // A failed Attach leaves the element empty, and the comparison below then fails.
        if (p->Attach(Context::Background(), req)) seen[i] = req.headers.Get("Authorization").value_or("");
      });
    }
  }
  EXPECT_EQ(logins->load(), 1);
  for (const auto& s : seen) EXPECT_EQ(s, "Bearer shared");
}

TEST(UsernamePasswordProvider, RenewsBeforeTheExpiryTheLoginAnswerGives) {
  struct Case {
    std::string expiresIn;        // the member's text; empty: no member
    std::chrono::seconds reused;  // still the first token this long after the login
    std::chrono::seconds renewed;
  };
  for (const Case& c : {Case{"10", 8s, 10s},             // a tenth of the lifetime before it ends
                        Case{"7200", 3540s, 3600s},      // never past the hour
                        Case{"\"soon\"", 3599s, 3600s},  // not a number: the hour
                        Case{"", 3599s, 3600s}}) {
    TestServer server;
    auto n = std::make_shared<std::atomic<int>>(0);
    server.On(kLogin, [n, c](const httplib::Request&, httplib::Response& res) {
      const std::string expiry = c.expiresIn.empty() ? "" : ",\"expires_in\":" + c.expiresIn;
      res.set_content(fmt::format("{{\"token\":\"tok-{}\"{}}}", ++*n, expiry), "application/json");
    });
    FakeClock clock;
    auto p = NewUsernamePasswordProvider(server.BaseURL(), "ops", "pw", nullptr, clock.Clock());
    EXPECT_EQ(authorizationAfterAttach(*p), "Bearer tok-1") << c.expiresIn;
    clock.Advance(c.reused);
    EXPECT_EQ(authorizationAfterAttach(*p), "Bearer tok-1") << c.expiresIn;
    clock.Advance(c.renewed - c.reused);
    EXPECT_EQ(authorizationAfterAttach(*p), "Bearer tok-2") << c.expiresIn;
  }
}

// A platform that accepts only the token of its latest login, and forgets it on demand as a
// restart does.
struct ForgetfulPlatform {
  TestServer server;
  std::mutex mu;
  std::condition_variable changed;
  std::string valid;
  int logins = 0;
  int refused = 0;
  int holdRefusalsUntil = 0;  // a refusal waits until this many requests were refused

  ForgetfulPlatform() {
    server.On(kLogin, [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      valid = fmt::format("tok-{}", ++logins);
      res.set_content(fmt::format("{{\"token\":\"{}\"}}", valid), "application/json");
    });
    server.On(kPath, [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu);
      if (req.get_header_value("Authorization") != "Bearer " + valid) {
        ++refused;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return refused >= holdRefusalsUntil; });
        res.status = 401;
        res.set_content("{\"message\":\"invalid or expired jwt\"}", "application/json");
        return;
      }
      res.status = 200;
      res.set_content("{}", "application/json");
    });
  }
  void Forget() {
    std::lock_guard lock(mu);
    valid = "forgotten";
  }
  static constexpr const char* kPath = "/api/v1/auth/ctrl/ShowApp";
};

Result<HttpResponse> callThrough(const AuthProviderPtr& provider, const std::string& url) {
  TransportHooks hooks;
  hooks.sleep = [](const Context&, Duration) { return Ok(); };
  hooks.retryLog = [](std::string_view) {};
  auto t = NewTransport({}, NewHttpClient(), provider, nullptr, hooks);
  return t.Call(Context::Background(), "POST", url, std::string("{}"));
}

TEST(Relogin, A401LogsInAgainOnceAndRepeatsTheRequest) {
  ForgetfulPlatform platform;
  auto p = NewUsernamePasswordProvider(platform.server.BaseURL(), "ops", "pw");
  const std::string url = platform.server.BaseURL() + ForgetfulPlatform::kPath;
  auto first = callThrough(p, url);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->status, 200);

  platform.Forget();
  auto again = callThrough(p, url);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(platform.logins, 2);
  EXPECT_EQ(platform.refused, 1);
}

TEST(Relogin, A401RightAfterTheNewLoginStands) {
  ForgetfulPlatform platform;
  platform.server.On(ForgetfulPlatform::kPath, [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content("{}", "application/json");
  });
  auto p = NewUsernamePasswordProvider(platform.server.BaseURL(), "ops", "pw");
  auto r = callThrough(p, platform.server.BaseURL() + ForgetfulPlatform::kPath);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(platform.logins, 2);
  EXPECT_EQ(platform.server.RequestCount(ForgetfulPlatform::kPath), 2u);
}

// An attempt whose answer was lost before the 401 still counts after the new login: the
// refusal that follows may be about what that attempt did.
TEST(Relogin, AttemptsWithoutAnswerBeforeTheNewLoginStillCount) {
  TestServer server;
  countingLogin(server);
  auto n = std::make_shared<std::atomic<int>>(0);
  server.On(ForgetfulPlatform::kPath, [n](const httplib::Request&, httplib::Response& res) {
    switch ((*n)++) {
      case 0:  // carried out, the answer lost after its headers
        res.set_chunked_content_provider("application/json",
                                         [](size_t, httplib::DataSink&) { return false; });
        return;
      case 1:
        res.status = 401;
        break;
      default:
        res.status = 409;
    }
    res.set_content("{}", "application/json");
  });
  auto p = NewUsernamePasswordProvider(server.BaseURL(), "ops", "pw");
  auto r = callThrough(p, server.BaseURL() + ForgetfulPlatform::kPath);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->unansweredAttempts, 1);
  EXPECT_EQ(server.RequestCount(kLogin), 2u);
}

TEST(Relogin, WithoutCredentialsA401IsTheAnswer) {
  ForgetfulPlatform platform;
  auto r =
      callThrough(std::make_shared<NoAuthProvider>(), platform.server.BaseURL() + ForgetfulPlatform::kPath);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(platform.logins, 0);
}

// Five workers refused the same forgotten token log in once between them.
TEST(Relogin, OneLoginForTheWorkersRefusedTogether) {
  constexpr int kWorkers = 5;
  ForgetfulPlatform platform;
  auto p = NewUsernamePasswordProvider(platform.server.BaseURL(), "ops", "pw");
  const std::string url = platform.server.BaseURL() + ForgetfulPlatform::kPath;
  ASSERT_TRUE(callThrough(p, url));
  platform.Forget();
  {
    std::lock_guard lock(platform.mu);
    platform.holdRefusalsUntil = kWorkers;  // every worker sends the forgotten token first
  }
  std::latch start(kWorkers);
  std::vector<int> statuses(kWorkers, 0);
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < kWorkers; ++i) {
      workers.emplace_back([&, i] {
        start.arrive_and_wait();
        if (auto r = callThrough(p, url)) statuses[i] = r->status;
      });
    }
  }
  EXPECT_EQ(platform.logins, 2);
  EXPECT_EQ(platform.refused, kWorkers);
  for (int s : statuses) EXPECT_EQ(s, 200);
}

struct LoginFailure {
  std::string name;
  int status;
  std::string body;
  std::string message;  // after "failed to get token: "; a prefix when `prefixOnly`
  bool prefixOnly;
  // A refusal of the credentials: later calls fail the same way without a login. Otherwise
  // each call logs in again.
  bool remembered = false;
};
// Test names stay readable in listings: print the case by its name.
void PrintTo(const LoginFailure& c, std::ostream* os) {
  *os << c.name;
}

class LoginFailureTest : public ::testing::TestWithParam<LoginFailure> {};

TEST_P(LoginFailureTest, IsReportedAndOnlyARefusalIsRemembered) {
  const auto& c = GetParam();
  TestServer server;
  server.Reply(kLogin, c.status, c.body, "text/plain");
  auto p = NewUsernamePasswordProvider(server.BaseURL(), "ops", "s3cret-pw");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    HttpRequest req = blankRequest();
    auto r = p->Attach(Context::Background(), req);
    ASSERT_FALSE(r);
    const std::string want = "failed to get token: " + c.message;
    if (c.prefixOnly) {
      EXPECT_THAT(r.error().Message(), StartsWith(want));
    } else {
      EXPECT_EQ(r.error().Message(), want);
    }
    EXPECT_THAT(r.error().Message(), Not(HasSubstr("s3cret-pw")));
    EXPECT_FALSE(req.headers.Has("Authorization"));
    EXPECT_EQ(IsLoginRefused(r.error()), c.remembered);
    EXPECT_EQ(server.RequestCount(kLogin), c.remembered ? 1u : static_cast<size_t>(attempt));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LoginFailureTest,
    ::testing::Values(
        LoginFailure{"Refused", 401, "{\"message\":\"invalid credentials\"}",
                     "login failed with status 401: {\"message\":\"invalid credentials\"}", false, true},
        LoginFailure{"RefusedWithEmptyBody", 403, "", "login failed with status 403: ", false, true},
        LoginFailure{"BadRequestNamingThePassword", 400, "Invalid username or password",
                     "login failed with status 400: Invalid username or password", false, true},
        LoginFailure{"ServerError", 500, "oops\n", "login failed with status 500: oops\n", false},
        LoginFailure{"Throttled", 429, "slow down", "login failed with status 429: slow down", false},
        LoginFailure{"OkButNotJson", 200, "<html>", "error parsing JSON (status 200): ", true},
        LoginFailure{"OkButTokenNotText", 200, "{\"token\":42}", "error parsing JSON (status 200): ", true},
        LoginFailure{"OkButTruncated", 200, "{\"token\":\"ab", "error parsing JSON (status 200): ", true},
        LoginFailure{"EchoedPasswordIsMasked", 401, "bad password s3cret-pw for ops",
                     "login failed with status 401: bad password [REDACTED] for ops", false, true}),
    [](const auto& info) { return info.param.name; });

// Workers refused together cost one login, and the one re-login after a refused token is
// refused for good too.
TEST(UsernamePasswordProvider, ARefusedLoginIsTriedOnceWhateverTheThreads) {
  constexpr int kWorkers = 5;
  TestServer server;
  server.Reply(kLogin, 401, "invalid username or password", "text/plain");
  auto p = NewUsernamePasswordProvider(server.BaseURL(), "ops", "pw");
  std::latch start(kWorkers);
  std::atomic<int> refused = 0;
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < kWorkers; ++i) {
      workers.emplace_back([&] {
        start.arrive_and_wait();
        HttpRequest req = blankRequest();
        if (auto r = p->Attach(Context::Background(), req); !r && IsLoginRefused(r.error())) ++refused;
      });
    }
  }
  EXPECT_EQ(refused.load(), kWorkers);
  EXPECT_EQ(server.RequestCount(kLogin), 1u);

  ForgetfulPlatform platform;
  auto q = NewUsernamePasswordProvider(platform.server.BaseURL(), "ops", "pw");
  const std::string url = platform.server.BaseURL() + ForgetfulPlatform::kPath;
  ASSERT_TRUE(callThrough(q, url));
  platform.Forget();
  platform.server.Reply(kLogin, 401, "password changed", "text/plain");
  for (int call = 0; call < 2; ++call) {
    auto r = callThrough(q, url);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsLoginRefused(r.error())) << r.error().Message();
  }
  EXPECT_EQ(platform.server.RequestCount(kLogin), 2u);  // the first login and the one re-login
}

TEST(UsernamePasswordProvider, TransportFailureOfLoginIsWrapped) {
  std::string base;
  {
    TestServer gone;
    base = gone.BaseURL();
  }
  // The server was destroyed at the end of the inner block, so the login itself fails to connect.
  // The error must name the method and the full login address.
  auto p = NewUsernamePasswordProvider(base, "ops", "pw");
  HttpRequest req = blankRequest();
  auto r = p->Attach(Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("failed to get token: POST \"" + base + kLogin + "\": "));
}

TEST(UsernamePasswordProvider, AnswerCutShortIsAReadError) {
  // The header promises 100 bytes but only the 5 bytes {"tok follow, which leaves the 95 named in
  // the expected error. The cut must be reported as a read error and not as bad JSON.
  testing::RawServer server(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"tok");
  auto p = NewUsernamePasswordProvider(server.BaseURL(), "ops", "pw");
  HttpRequest req = blankRequest();
  auto r = p->Attach(Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to get token: error reading response body: transfer closed with 95 bytes "
            "remaining to read");
}

TEST(UsernamePasswordProvider, LoginFollowsTheCallersContext) {
  TestServer server;
  countingLogin(server);
  auto p = NewUsernamePasswordProvider(server.BaseURL(), "ops", "pw");
  Context ctx = Context::Background().WithCancel();
  // Cancelled before Attach, so no login may reach the server, and ErrCanceled must still be found
  // beneath the added text.
  ctx.Cancel();
  HttpRequest req = blankRequest();
  auto r = p->Attach(ctx, req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(server.RequestCount(kLogin), 0u);
}

TEST(UsernamePasswordProvider, DescriptionIsRedacted) {
  auto p = NewUsernamePasswordProvider("https://console.example.com/", "ops", "hunter2");
  const std::string want =
      "UsernamePasswordProvider{BaseURL:https://console.example.com Username:ops Password:[REDACTED]}";
  EXPECT_EQ(p->String(), want);
  EXPECT_EQ(fmt::format("{}", *p), want);
  // Formatting through a reference to the base type must give the provider's own text, with the
  // password hidden there too.
  const AuthProvider& base = *p;
  EXPECT_EQ(fmt::format("{}", base), want);
  EXPECT_EQ(fmt::format("{}", NoAuthProvider{}), "NoAuthProvider{}");
}

TEST(NoAuthProvider, AddsNothing) {
  NoAuthProvider p;
  HttpRequest req = blankRequest();
  ASSERT_TRUE(p.Attach(Context::Background(), req));
  EXPECT_TRUE(req.headers.Empty());
}

// Everything the HTTP layer writes or returns, with credentials, a debug logger and a platform
// that fails in several ways, must be free of the password and the token.
TEST(Secrecy, NeitherPasswordNorTokenIsEverWritten) {
  // The password contains characters that JSON escapes, so inside an encoded body it would look
  // different and a search for the whole text would miss it. Its beginning, Pw-9f3a, is the same
  // in both forms and is searched for separately at the end.
  const std::string password = "Pw-9f3a<&>\"x";
  const std::string token = "TOKEN-77c1d2e5";
  TestServer server;
  auto loginRefused = std::make_shared<std::atomic<bool>>(false);
  server.On(kLogin, [=](const httplib::Request&, httplib::Response& res) {
    if (*loginRefused) {
      res.status = 401;
      res.set_content("{\"message\":\"no\"}", "application/json");
      return;
    }
    res.set_content("{\"token\":\"" + token + "\"}", "application/json");
  });
  auto calls = std::make_shared<std::atomic<int>>(0);
  server.On("/api/v1/auth/ctrl/CreateApp", [=](const httplib::Request&, httplib::Response& res) {
    int n = ++*calls;
    // Repeats in threes: call 1 gets 503, call 2 gets 401, call 3 gets 200, then again from 503.
    // This leads through a retry, a refused token and a success.
    res.status = n % 3 == 1 ? 503 : (n % 3 == 2 ? 401 : 200);
    res.set_content("{\"message\":\"status " + std::to_string(res.status) + "\"}", "application/json");
  });
  auto logger = std::make_shared<CapturingLogger>();
  CapturingSink sink;
  auto provider = NewUsernamePasswordProvider(server.BaseURL(), "ops", password);
  auto client = NewHttpClient();
  TransportHooks hooks;
  // Replaces the back-off wait, so retries follow at once.
  hooks.sleep = [](const Context&, Duration) { return Ok(); };
  hooks.retryLog = sink.Sink();
  std::vector<std::string> texts;

  std::string closed;
  {
    TestServer gone;
    closed = gone.BaseURL();
  }
  // A path with scripted answers, a path that was never registered, and an address whose server is
  // gone.
  const std::vector<std::string> urls = {server.BaseURL() + "/api/v1/auth/ctrl/CreateApp",
                                         server.BaseURL() + "/api/v1/auth/ctrl/Missing", closed + "/x"};
  // The first round runs with working logins. Then logins are switched to refusal and the held
  // token is dropped, so the second round has to log in again and fails there. Without the
  // invalidation it would go on using the first token.
  for (int round = 0; round < 2; ++round) {
    for (const auto& url : urls) {
      RetryOptions options;
      options.MaxRetries = 1;
      // Each call gets a new transport, but the provider, client and logger are shared, so a token
      // obtained in one call serves the next.
      auto t = NewTransport(options, client, provider, logger, hooks);
      auto r =
          t.Call(Context::Background(), "POST", url, std::string("{\"app\":{\"key\":{\"name\":\"x\"}}}"));
      if (r) {
        texts.push_back(r->body);
      } else {
        texts.push_back(r.error().Message());
      }
    }
    *loginRefused = true;
    provider->InvalidateToken();
  }
  texts.push_back(provider->String());

  // Make sure the run did exercise the secrets at all.
  ASSERT_GE(server.RequestCount(kLogin), 2u);
  bool sawToken = false;
  for (const auto& req : server.Requests())
    sawToken = sawToken || req.Header("Authorization") == "Bearer " + token;
  ASSERT_TRUE(sawToken);

  auto all = logger->Lines();
  for (const auto& l : sink.Lines()) all.push_back(l);
  for (const auto& t : texts) all.push_back(t);
  // Both captures must hold something, or the search below would prove nothing about them.
  ASSERT_FALSE(logger->Lines().empty());
  ASSERT_FALSE(sink.Lines().empty());
  for (const auto& text : all) {
    EXPECT_THAT(text, Not(HasSubstr(password)));
    EXPECT_THAT(text, Not(HasSubstr(token)));
    EXPECT_THAT(text, Not(HasSubstr("Pw-9f3a")));
  }
}

}  // namespace
}  // namespace ulvane::sdk::http
