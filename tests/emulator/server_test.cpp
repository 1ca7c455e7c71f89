// The emulator's HTTP server against the project's real platform clients of both API versions, on
// 127.0.0.1: what the emulator answers must be what the clients understand.
#include "tools/emulator/server.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "sdk/errors.hpp"
#include "sdk/http/gate.hpp"
#include "sdk/v1/client.hpp"
#include "sdk/v2/client.hpp"

namespace ulvane::emulator {
namespace {

using sdk::ApiVersion;
using ::testing::HasSubstr;

// An emulator and its HTTP server, running on a thread of their own for as long as the object
// lives. It keeps the server's log lines, and it separates asking for the stop from waiting for
// the end, so that a test can look at the server in between.
class Running {
 public:
  // The sleeper takes the place of the emulator's waiting for its latency, which lets a test hold
  // an operation at a gate. stopGrace bounds how long a stop waits for requests in flight.
  explicit Running(Options options, std::size_t threads = 32, Emulator::Sleeper sleeper = nullptr,
                   std::chrono::milliseconds stopGrace = std::chrono::seconds(10))
      : emulator_(std::move(options), WallClock::now, std::move(sleeper)) {
    ServerOptions so;
    so.threads = threads;
    so.stopGrace = stopGrace;
    // Called while requests are served, so possibly from several threads at once and while a test
    // reads the log; hence the lock.
    so.log = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      log_.push_back(line);
    };
    server_ = std::make_unique<Server>(emulator_, so);
    // Binding comes before the thread starts, so a failure shows up in the constructor and URL()
    // does not race with Run().
    auto bound = server_->Bind();
    EXPECT_TRUE(bound.has_value()) << (bound ? "" : bound.error().Message());
    thread_ = std::jthread([this] {
      server_->Run();
      // Set only once Run() has returned, so Ended() tells that the server is through, not merely
      // that a stop was asked for.
      ended_ = true;
    });
  }
  // Joins before any member is destroyed. The thread and the log callback use mu_, log_ and
  // ended_, which are declared after thread_ and therefore destroyed before it.
  ~Running() { StopAndWait(); }
  // Asks for the stop and waits until the server has ended.
  void StopAndWait() {
    // This runs twice when a test calls it and the destructor follows, so Stop() has to bear a
    // second call, and joinable() keeps the thread from being joined again.
    server_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  // Asks for the stop only.
  void Stop() { server_->Stop(); }
  bool Ended() const { return ended_.load(); }
  std::string URL() const { return server_->BaseURL(); }
  Emulator& Emu() { return emulator_; }
  // Returns a copy taken under the lock, so the caller can go through it while the server adds
  // lines.
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  // Declared before server_, which is built on it, so it is constructed first and destroyed last.
  Emulator emulator_;
  std::unique_ptr<Server> server_;
  std::jthread thread_;
  std::mutex mu_;
  std::vector<std::string> log_;
  std::atomic<bool> ended_{false};
};

// Leaves a single attempt, so a test sees the outcome of the very request it made and the log
// holds one line for it.
sdk::Option noRetries() {
  sdk::http::RetryOptions r;
  r.MaxRetries = 0;
  return sdk::WithRetryOptions(r);
}

// Options passed by a caller replace the default list, so a caller with options of its own has to
// add noRetries() again if it wants single attempts.
std::shared_ptr<sdk::PlatformClient> client(ApiVersion v, const std::string& url,
                                            std::vector<sdk::Option> options = {noRetries()}) {
  return v == ApiVersion::V1 ? sdk::v1::NewClient(url, options) : sdk::v2::NewClient(url, options);
}

sdk::NewAppInput appInput(const std::string& name) {
  sdk::NewAppInput in;
  in.Region = "EU";
  in.App.Key = {"acme", name, "1.0"};
  in.App.Deployment = "kubernetes";
  in.App.DefaultFlavor.Name = "m4.small";
  // The line breaks, the # and the characters < & > are there to be escaped in JSON. The test of
  // the whole life reads the manifest back and expects it unchanged.
  in.App.DeploymentManifest = "apiVersion: v1\nkind: Pod # <&>\n";
  in.App.ServerlessConfig = sdk::RawJSON::EmptyObject();
  in.App.RequiredOutboundConnections = std::vector<sdk::SecurityRule>{{443, 443, "tcp", "10.0.0.0/8"}};
  return in;
}

sdk::AppInstanceKey instKey(const std::string& name, const std::string& cloudlet) {
  return {"acme", name, {"edgeops", cloudlet}};
}

// The organization and version of AppKey must match those in appInput, or the creation is refused
// because the app does not exist. Passing another app name brings about just that refusal.
sdk::NewAppInstanceInput instInput(const std::string& name, const std::string& cloudlet,
                                   const std::string& app = "web") {
  sdk::NewAppInstanceInput in;
  in.Region = "EU";
  in.AppInst.Key = instKey(name, cloudlet);
  in.AppInst.AppKey = {"acme", app, "1.0"};
  in.AppInst.Flavor.Name = "m4.large";
  return in;
}

class BothVersions : public ::testing::TestWithParam<ApiVersion> {};

// Each refusal follows from the state built just before it: the duplicate needs the app to exist,
// the orphan names an app that was not created, and the app cannot be deleted while it has
// instances. Moving a step changes what the later ones meet.
TEST_P(BothVersions, TheWholeLifeOfAnAppThroughTheRealClient) {
  for (bool array : {false, true}) {
    if (array && GetParam() == ApiVersion::V1) continue;  // version 1 knows only the stream
    SCOPED_TRACE(array ? "array format" : "stream format");
    Options o;
    o.arrayFormat = array;
    Running emu(o);
    auto c = client(GetParam(), emu.URL());
    const auto ctx = Context::Background();

    ASSERT_TRUE(c->CreateApp(ctx, appInput("web")).has_value());
    auto dup = c->CreateApp(ctx, appInput("web"));
    ASSERT_FALSE(dup.has_value());
    const auto* apiErr = As<sdk::APIError>(dup.error());
    // As() yields a null pointer when the error holds no APIError, so this is checked before the
    // status is read.
    ASSERT_NE(apiErr, nullptr);
    EXPECT_EQ(apiErr->StatusCode, 409);

    auto app = c->ShowApp(ctx, {"acme", "web", "1.0"}, "EU");
    ASSERT_TRUE(app.has_value()) << app.error().Message();
    EXPECT_EQ(app->DeploymentManifest, "apiVersion: v1\nkind: Pod # <&>\n");
    ASSERT_TRUE(app->RequiredOutboundConnections.has_value());
    EXPECT_EQ(app->RequiredOutboundConnections->at(0).RemoteCIDR, "10.0.0.0/8");

    auto missing = c->ShowApp(ctx, {"acme", "nope", "1.0"}, "EU");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(Is(missing.error(), sdk::ErrResourceNotFound));

    for (const char* cloudlet : {"munich", "paris"}) {
      auto created = c->CreateAppInstance(ctx, instInput(std::string("web-") + cloudlet, cloudlet));
      ASSERT_TRUE(created.has_value()) << created.error().Message();
    }
    auto orphan = c->CreateAppInstance(ctx, instInput("x", "munich", "nope"));
    ASSERT_FALSE(orphan.has_value());
    EXPECT_THAT(orphan.error().Message(), HasSubstr("does not exist"));

    // Empty fields of a key leave that field open: here the app is given by name alone. In the
    // listing below only the organization and the app narrow the search, so the instances on
    // munich and paris both match, which makes 2.
    auto one = c->ShowAppInstance(ctx, instKey("web-paris", "paris"), {"", "web", ""}, "EU");
    ASSERT_TRUE(one.has_value()) << one.error().Message();
    EXPECT_EQ(one->Flavor.Name, "m4.large");
    EXPECT_EQ(one->State, "Ready");
    auto all = c->ShowAppInstances(ctx, {"acme", "", {}}, {"acme", "web", ""}, "EU");
    ASSERT_TRUE(all.has_value()) << all.error().Message();
    EXPECT_EQ(all->size(), 2u);
    auto none = c->ShowAppInstance(ctx, instKey("web-oslo", "oslo"), {}, "EU");
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(Is(none.error(), sdk::ErrResourceNotFound));

    // Both instances still exist, so the platform answers 400. The client has to pass that on as
    // an error, unlike the 404 further down, which it takes for a finished deletion.
    auto busy = c->DeleteApp(ctx, {"acme", "web", "1.0"}, "EU");
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(As<sdk::APIError>(busy.error())->StatusCode, 400);
    ASSERT_TRUE(c->DeleteAppInstance(ctx, instKey("web-munich", "munich"), "EU").has_value());
    ASSERT_TRUE(c->DeleteAppInstance(ctx, instKey("web-paris", "paris"), "EU").has_value());
    ASSERT_TRUE(c->DeleteAppInstance(ctx, instKey("web-paris", "paris"), "EU").has_value())
        << "deleting what is gone (404) counts as done";
    ASSERT_TRUE(c->DeleteApp(ctx, {"acme", "web", "1.0"}, "EU").has_value());
    auto apps = c->ShowApps(ctx, {"acme", "", ""}, "EU");
    ASSERT_TRUE(apps.has_value());
    EXPECT_TRUE(apps->empty());
    // Deletions empty both lists but do not set next_id back. The comparison is with the exact
    // text, so the order of the fields counts too.
    EXPECT_EQ(emu.Emu().StateJSON(), R"({"apps":[],"instances":[],"next_id":3})");
  }
}

TEST_P(BothVersions, CreateErrorStreamsFailTheCreation) {
  Options o;
  // The rule names the app and applies to the creation of its instances, once: CreateApp goes
  // through, the first attempt at web-1 fails and the second succeeds.
  o.createErrors = {{"web", 1}};
  Running emu(o);
  auto c = client(GetParam(), emu.URL());
  const auto ctx = Context::Background();
  ASSERT_TRUE(c->CreateApp(ctx, appInput("web")).has_value());
  auto failed = c->CreateAppInstance(ctx, instInput("web-1", "munich"));
  ASSERT_FALSE(failed.has_value());
  const auto* apiErr = As<sdk::APIError>(failed.error());
  ASSERT_NE(apiErr, nullptr) << failed.error().Message();
  // The status line has gone out before the stream reports its failure, so the error carries 200
  // and the status alone does not show that the creation failed.
  EXPECT_EQ(apiErr->StatusCode, 200) << "a failure inside the stream is retryable";
  EXPECT_THAT(failed.error().Message(), HasSubstr("CreateError"));
  EXPECT_TRUE(c->CreateAppInstance(ctx, instInput("web-1", "munich")).has_value());
}

TEST_P(BothVersions, DroppedAndCutAnswersAreTransportFailures) {
  for (bool drop : {true, false}) {
    Options o;
    (drop ? o.dropRate : o.truncateRate) = 1.0;
    Running emu(o);
    // The app is put straight into the store: at a rate of 1.0 the answer to a creation over HTTP
    // would be lost as well.
    ASSERT_TRUE(emu.Emu()
                    .LoadState(R"({"apps":[{"region":"EU","app":{"key":{"organization":"acme","name":"web",)"
                               R"("version":"1.0"}}}]})")
                    .has_value());
    auto c = client(GetParam(), emu.URL());
    auto r = c->ShowApp(Context::Background(), {"acme", "web", "1.0"}, "EU");
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), HasSubstr("giving up after 1 attempt(s)")) << r.error().Message();
    // One request and no retry, so the only line in the log must be the one for the spoiled
    // answer.
    ASSERT_EQ(emu.Log().size(), 1u);
    EXPECT_THAT(emu.Log()[0], HasSubstr(drop ? ", connection dropped)" : ", body cut)"));
  }
}

TEST_P(BothVersions, ALongCreationOutlastsTheIdleLimitWhileItsProgressFlows) {
  Options o;
  // With a line every 20 ms the silence stays far below the idle limit of 300 ms, although the
  // whole creation takes 600 ms.
  o.createDuration = Millis(600);
  o.progressInterval = Millis(20);
  Running emu(o);
  const std::string app =
      R"({"apps":[{"region":"EU","app":{"key":{"organization":"acme","name":"web","version":"1.0"}}}]})";
  ASSERT_TRUE(emu.Emu().LoadState(app).has_value());
  // The creation lasts twice the idle limit and twice the whole-request limit.
  auto http = sdk::http::NewHttpClient({.limits = {.Query = Millis(300), .Idle = Millis(300)}});
  auto c = client(GetParam(), emu.URL(), {noRetries(), sdk::WithHTTPClient(http)});
  const auto start = std::chrono::steady_clock::now();
  auto created = c->CreateAppInstance(Context::Background(), instInput("web-1", "munich"));
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  // Shows that the creation really outlasted both limits; an answer that came at once would prove
  // nothing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, Millis(600));

  // Without progress lines the same creation is cut off by the idle limit.
  Options silent = o;
  // The interval is longer than the whole creation, so no line is due in its 600 ms and the
  // silence passes 300 ms.
  silent.progressInterval = Millis(5000);
  Running quiet(silent);
  // The second server has a store of its own, which needs the app as well.
  ASSERT_TRUE(quiet.Emu().LoadState(app).has_value());
  auto q = client(GetParam(), quiet.URL(), {noRetries(), sdk::WithHTTPClient(http)});
  auto cut = q->CreateAppInstance(Context::Background(), instInput("web-1", "munich"));
  ASSERT_FALSE(cut.has_value());
  EXPECT_THAT(cut.error().Message(), HasSubstr("nothing received for 300ms"));
}

INSTANTIATE_TEST_SUITE_P(Emulator, BothVersions, ::testing::Values(ApiVersion::V1, ApiVersion::V2),
                         [](const auto& info) { return info.param == ApiVersion::V1 ? "V1" : "V2"; });

TEST(Server, FiveParallelCreationsAreServedAtOnce) {
  Options o;
  o.latency = std::chrono::milliseconds(300);
  Running emu(o);
  auto c = client(ApiVersion::V2, emu.URL());
  ASSERT_TRUE(c->CreateApp(Context::Background(), appInput("web")).has_value());
  // The clock starts after CreateApp, which has spent its own 300 ms. One after another the five
  // creations would take 1500 ms, over the bound of 1200 ms; side by side they take little more
  // than 300 ms.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 5; i++) {
    // i is captured by value, since the loop changes it while the threads are running.
    threads.emplace_back([&, i] {
      const std::string name = "web-" + std::to_string(i);
      if (c->CreateAppInstance(Context::Background(), instInput(name, name)).has_value()) ok++;
    });
  }
  // Destroying the jthreads joins them, so the time and the counters are read after the last
  // answer.
  threads.clear();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ok.load(), 5);
  EXPECT_EQ(emu.Emu().GetCounters().maxCreationsInFlight, 5);
  EXPECT_LT(took, std::chrono::milliseconds(1200)) << "five creations of 300 ms each overlapped";
}

// A deletion is in flight until its streamed answer ends, not only while the store changes.
TEST(Server, DeletionsCountAsInFlightUntilTheirAnswerEnds) {
  Options o;
  o.deleteDuration = std::chrono::milliseconds(200);
  o.progressInterval = std::chrono::milliseconds(50);
  Running emu(o);
  auto c = client(ApiVersion::V2, emu.URL());
  ASSERT_TRUE(c->CreateApp(Context::Background(), appInput("web")).has_value());
  // These creations run one after another, which is why the peak for creations is still 1 at the
  // end of the test.
  for (int i = 0; i < 3; i++) {
    const std::string name = "web-" + std::to_string(i);
    ASSERT_TRUE(c->CreateAppInstance(Context::Background(), instInput(name, name)).has_value());
  }
  ASSERT_TRUE(c->DeleteAppInstance(Context::Background(), instKey("web-0", "web-0"), "EU").has_value());
  // The counter is a peak and not a current value: the lone deletion brings it to 1, and the two
  // that overlap below raise it to 2.
  EXPECT_EQ(emu.Emu().GetCounters().maxDeletionsInFlight, 1);
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 1; i < 3; i++) {
    threads.emplace_back([&, i] {
      const std::string name = "web-" + std::to_string(i);
      if (c->DeleteAppInstance(Context::Background(), instKey(name, name), "EU").has_value()) ok++;
    });
  }
  threads.clear();
  EXPECT_EQ(ok.load(), 2);
  EXPECT_EQ(emu.Emu().GetCounters().maxDeletionsInFlight, 2);
  EXPECT_EQ(emu.Emu().GetCounters().maxCreationsInFlight, 1);
}

// A streamed creation counts as in flight until its answer ends, not only while the emulator
// prepares it: two creations whose progress streams overlap are two in flight.
TEST(Server, StreamedCreationsCountUntilTheirAnswerEnds) {
  Options o;
  o.createDuration = std::chrono::milliseconds(200);
  o.progressInterval = std::chrono::milliseconds(50);
  Running emu(o);
  auto c = client(ApiVersion::V2, emu.URL());
  ASSERT_TRUE(c->CreateApp(Context::Background(), appInput("web")).has_value());
  std::atomic<int> ok{0};
  {
    // The inner block ends the threads' lives, and so joins them, before the counters are read.
    std::vector<std::jthread> threads;
    for (const std::string name : {"a", "b"}) {
      threads.emplace_back([&, name] {
        if (c->CreateAppInstance(Context::Background(), instInput(name, name)).has_value()) ok++;
      });
    }
  }
  EXPECT_EQ(ok.load(), 2);
  EXPECT_EQ(emu.Emu().GetCounters().maxCreationsInFlight, 2);
}

TEST(Server, LogsOneLinePerRequestWithoutSecrets) {
  Options o;
  o.users = {{"ops", "hunter2-secret"}};
  Running emu(o);
  auto c = sdk::v2::NewClientWithCredentials(emu.URL(), "ops", "hunter2-secret", {noRetries()});
  ASSERT_TRUE(c->CreateApp(Context::Background(), appInput("web")).has_value());
  auto wrong = sdk::v2::NewClientWithCredentials(emu.URL(), "ops", "nope", {noRetries()});
  auto refused = wrong->CreateApp(Context::Background(), appInput("api"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("login failed with status 401"));
  auto log = emu.Log();
  // The client logs in by itself before its first call. That gives a login and a CreateApp for the
  // right password, and only a refused login for the wrong one, whose CreateApp is not sent.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_THAT(log[0], ::testing::StartsWith("POST /api/v1/login -> 200 (login, "));
  EXPECT_THAT(log[1], ::testing::StartsWith("POST /api/v1/auth/ctrl/CreateApp -> 200 (CreateApp, "));
  EXPECT_THAT(log[2], ::testing::StartsWith("POST /api/v1/login -> 401"));
  for (const auto& line : log) EXPECT_THAT(line, ::testing::Not(HasSubstr("hunter2")));
}

TEST(Server, OversizedAndMalformedRequestsGet400AndTheServerKeepsRunning) {
  Options o;
  o.maxBodyBytes = 2000;
  Running emu(o);
  httplib::Client raw(emu.URL());
  // 2001 is the first size over the limit of 2000 bytes, and 50000 is far beyond it.
  for (std::size_t size : {std::size_t{2001}, std::size_t{50000}}) {
    auto r = raw.Post("/api/v1/auth/ctrl/CreateApp", std::string(size, '{'), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << size;
  }
  for (int i = 0; i < 300; i++) {
    // Repeats one of seven characters, from the double quote to the opening parenthesis, 0 to 49
    // times: i = 0 sends an empty body, i = 52 sends %%. None of the bodies is a JSON object.
    auto r = raw.Post("/api/v1/auth/ctrl/CreateAppInst", std::string(i % 50, static_cast<char>('"' + i % 7)),
                      "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 400);
  }
  // After 302 refused requests an ordinary one still has to be served. Its body must stay within
  // the 2000 bytes set above.
  auto c = client(ApiVersion::V1, emu.URL());
  EXPECT_TRUE(c->CreateApp(Context::Background(), appInput("web")).has_value());
  auto state = raw.Get("/state");
  ASSERT_TRUE(state);
  EXPECT_THAT(state->body, HasSubstr("\"name\":\"web\""));
}

TEST(Server, StopsWhileConnectionsAreKeptOpen) {
  const auto start = std::chrono::steady_clock::now();
  {
    Running emu(Options{});
    httplib::Client raw(emu.URL());
    raw.set_keep_alive(true);
    ASSERT_TRUE(raw.Get("/counters"));
  }
  // Read outside the block, so the time includes the destructor of Running, which stops the server
  // and waits for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A client that keeps its connection open must not hold the stop up until the keep-alive limit
// (a minute): the idle connection is closed, and the server ends at once.
TEST(Server, StopClosesConnectionsThatClientsKeepAlive) {
  Running emu(Options{});
  httplib::Client raw(emu.URL());
  raw.set_keep_alive(true);
  ASSERT_TRUE(raw.Get("/counters"));
  auto c = client(ApiVersion::V2, emu.URL());  // libcurl keeps its connection too
  ASSERT_TRUE(c->CreateApp(Context::Background(), appInput("web")).has_value());
  const auto start = std::chrono::steady_clock::now();
  // Both clients are still alive here and have made a request each, so the server has idle
  // connections to close.
  emu.StopAndWait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(raw.Get("/counters")) << "nothing answers after the stop";
}

// A stop while a request is being served: no new connection is accepted, the request in flight
// finishes with its effect, and only then does the server end.
TEST(Server, StopLetsTheRequestInFlightFinish) {
  using sdk::http::testing::Gate;
  auto arrived = std::make_shared<Gate>();
  auto release = std::make_shared<Gate>();
  Options o;
  o.latency = std::chrono::milliseconds(1);  // every operation goes through the sleeper
  // The handler reports that the request has arrived and then stays inside the operation until the
  // test opens the second gate.
  Running emu(o, 32, [arrived, release](Millis) {
    arrived->Open();
    release->Wait();
  });
  auto c = client(ApiVersion::V2, emu.URL());
  // Starts as a failure, so a success below can only come from the request.
  Result<void> created = Fail("not run");
  std::jthread request([&] { created = c->CreateApp(Context::Background(), appInput("web")); });
  // The stop must not overtake the request, which would then be turned away as a new connection
  // instead of being in flight.
  arrived->Wait();
  emu.Stop();

  // A second client is needed, because the first has its request still open.
  auto other = client(ApiVersion::V1, emu.URL());
  EXPECT_FALSE(other->ShowApps(Context::Background(), sdk::AppKey{"acme", "", ""}, "EU").has_value())
      << "a new connection after the stop is not served";
  EXPECT_FALSE(emu.Ended()) << "the request in flight holds the server";
  release->Open();
  request.join();
  EXPECT_TRUE(created.has_value()) << created.error().Message();
  emu.StopAndWait();
  // The answer alone is not enough: the app must have reached the store as well.
  EXPECT_THAT(emu.Emu().StateJSON(), HasSubstr("\"name\":\"web\""));
}

// A creation whose answer streams its progress for half a minute finishes at once when the
// server stops: the pauses between its lines end, and the answer goes on to its result.
TEST(Server, StopEndsThePausesOfAStreamedAnswerInFlight) {
  Options o;
  o.createDuration = std::chrono::seconds(30);
  o.progressInterval = std::chrono::seconds(10);
  // The latency hook tells when the creation has reached the emulator; it does not wait.
  o.latency = std::chrono::milliseconds(1);
  auto arrived = std::make_shared<sdk::http::testing::Gate>();
  Running emu(o, 32, [arrived](Millis) { arrived->Open(); });
  // The app is there already: its creation would take the half minute too.
  ASSERT_TRUE(emu.Emu().LoadState(
      R"({"apps":[{"region":"EU","app":{"key":{"organization":"acme","name":"web","version":"1.0"}}}],)"
      R"("instances":[],"next_id":1})"));
  auto c = client(ApiVersion::V2, emu.URL());
  Result<void> created = Fail("not run");
  const auto start = std::chrono::steady_clock::now();
  std::jthread request(
      [&] { created = c->CreateAppInstance(Context::Background(), instInput("web-1", "c1")); });
  arrived->Wait();
  emu.Stop();
  request.join();
  // The default grace of 10 s would close the connection well before the 30 s of the creation are
  // over, so a success means that the pauses were cut short and the result was still sent.
  EXPECT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  emu.StopAndWait();
}

// A request that outlasts the grace has its connection closed: the client is not kept waiting.
TEST(Server, TheGraceOfARequestInFlightIsBounded) {
  using sdk::http::testing::Gate;
  auto arrived = std::make_shared<Gate>();
  auto release = std::make_shared<Gate>();
  Options o;
  o.latency = std::chrono::milliseconds(1);
  Running emu(
      o, 32,
      [arrived, release](Millis) {
        arrived->Open();
        release->Wait();
      },
      std::chrono::milliseconds(50));
  // Declared after emu and therefore destroyed before it: if the test ends early, the gate opens
  // before emu's destructor waits for a server whose handler is still held.
  sdk::http::testing::OpenOnExit unblock{release};
  auto c = client(ApiVersion::V2, emu.URL());
  // Starts as a success, so the failure expected below must come from the closed connection.
  Result<void> created = Ok();
  std::jthread request([&] { created = c->CreateApp(Context::Background(), appInput("web")); });
  arrived->Wait();
  emu.Stop();
  request.join();  // ends although the handler is still held
  EXPECT_FALSE(created.has_value());
  // The handler has to be let go before the wait for the server's end, as it is still blocked at
  // the gate.
  release->Open();
  emu.StopAndWait();
}

}  // namespace
}  // namespace ulvane::emulator
