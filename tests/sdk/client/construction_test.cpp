// Building the client record: defaults, option order, base address, credentials.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/client/client_fixture.hpp"

namespace ulvane::sdk::testing {
namespace {

using ::testing::ElementsAre;

// Forwards to a real client and counts what passes through it.
class CountingHttpClient : public http::HttpClient {
 public:
  Result<http::HttpResponse> Do(const Context& ctx, const http::HttpRequest& request) override {
    // Counted before forwarding, so a request that fails counts as well.
    ++calls;
    return inner_->Do(ctx, request);
  }
  void CloseIdleConnections() override { inner_->CloseIdleConnections(); }
  std::atomic<int> calls{0};

 private:
  // A real client, so that requests still reach the in-process server.
  http::HttpClientPtr inner_ = http::NewHttpClient();
};

// gtest builds a new object for each test, so every test has its own server, logger and list of
// requests. The parameter is the API version.
class ConstructionTest : public ::testing::TestWithParam<ApiVersion>, public ClientFixture {};

TEST_P(ConstructionTest, Defaults) {
  // Built without the fixture's options, which would set a logger and hide the default. Nothing is
  // sent, so the address need not answer.
  auto client = GetParam() == ApiVersion::V1 ? v1::NewClient("https://console.example.com")
                                             : v2::NewClient("https://console.example.com");
  const Client& c = client->Settings();
  EXPECT_EQ(client->Version(), GetParam());
  EXPECT_EQ(c.BaseURL, "https://console.example.com");
  EXPECT_NE(c.HTTPClient, nullptr);
  // The cast gives null for a provider of another type, so this checks the kind of provider and
  // not merely that there is one.
  EXPECT_NE(dynamic_cast<http::NoAuthProvider*>(c.AuthProvider.get()), nullptr);
  EXPECT_EQ(c.Logger, nullptr);
  EXPECT_EQ(c.RetryOpts.MaxRetries, 3);
  EXPECT_EQ(c.RetryOpts.InitialDelay, std::chrono::seconds(1));
  EXPECT_EQ(c.RetryOpts.MaxDelay, std::chrono::seconds(30));
  EXPECT_EQ(c.RetryOpts.Multiplier, 2.0);
  EXPECT_THAT(c.RetryOpts.RetryableHTTPStatusCodes, ElementsAre(408, 429, 500, 502, 503, 504));
}

TEST_P(ConstructionTest, EveryTrailingSlashIsRemoved) {
  // Calls the version's own function, because the fixture's NewClient passes the server's address
  // without slashes.
  auto slashed = GetParam() == ApiVersion::V1 ? v1::NewClient(Server().BaseURL() + "///", Options())
                                              : v2::NewClient(Server().BaseURL() + "///", Options());
  EXPECT_EQ(slashed->Settings().BaseURL, Server().BaseURL());
  Server().Reply("/api/v1/auth/ctrl/DeleteApp", 200, "");
  ASSERT_TRUE(slashed->DeleteApp(Context::Background(), TestAppKey(), kRegion));
  // The path as the server received it: slashes left on the address would show up in front of
  // /api.
  EXPECT_EQ(Server().Requests().at(0).path, "/api/v1/auth/ctrl/DeleteApp");
}

TEST_P(ConstructionTest, OptionsApplyInOrderAfterTheDefaults) {
  auto first = std::make_shared<CapturingLogger>();
  auto second = std::make_shared<CapturingLogger>();
  auto http = std::make_shared<CountingHttpClient>();
  // Two loggers with another option between them: the later one must win, and the HTTP client must
  // survive the second logger. The fixture's options are left out so that its logger plays no
  // part.
  auto client =
      GetParam() == ApiVersion::V1
          ? v1::NewClient(Server().BaseURL(), {WithLogger(first), WithHTTPClient(http), WithLogger(second)})
          : v2::NewClient(Server().BaseURL(), {WithLogger(first), WithHTTPClient(http), WithLogger(second)});
  EXPECT_EQ(client->Settings().Logger, second);
  EXPECT_EQ(client->Settings().HTTPClient, http);

  Server().Reply("/api/v1/auth/ctrl/DeleteApp", 200, "");
  ASSERT_TRUE(client->DeleteApp(Context::Background(), TestAppKey(), kRegion));
  EXPECT_EQ(http->calls, 1);
  // The first logger was replaced while the client was being built, so the operation writes
  // nothing to it.
  EXPECT_TRUE(first->Lines().empty());
  EXPECT_FALSE(second->Lines().empty());
}

TEST_P(ConstructionTest, NullHTTPClientKeepsTheDefault) {
  auto client = NewClient(GetParam(), {WithHTTPClient(nullptr)});
  ASSERT_NE(client->Settings().HTTPClient, nullptr);
  // A request goes through as well, since a pointer that is not null does not yet show that the
  // default client works.
  Server().Reply("/api/v1/auth/ctrl/DeleteApp", 200, "");
  EXPECT_TRUE(client->DeleteApp(Context::Background(), TestAppKey(), kRegion));
}

TEST_P(ConstructionTest, CredentialsLogInThroughAClientOfTheirOwn) {
  Server().Reply("/api/v1/login", 200, R"({"token":"tok-1"})");
  Server().Reply("/api/v1/auth/ctrl/ShowApp", 200, R"({"data":{"key":{"organization":"acme"}}})");
  auto http = std::make_shared<CountingHttpClient>();
  auto client = NewClientWithCredentials(GetParam(), "ops", "pw", {WithHTTPClient(http)});

  // The provider is reached through the settings to see that it holds the user name and the same
  // address as the client.
  auto* provider = dynamic_cast<http::UsernamePasswordProvider*>(client->Settings().AuthProvider.get());
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->Username(), "ops");
  EXPECT_EQ(provider->BaseURL(), Server().BaseURL());

  ASSERT_TRUE(client->ShowApp(Context::Background(), TestAppKey(), kRegion));
  ASSERT_TRUE(client->ShowApp(Context::Background(), TestAppKey(), kRegion));
  // The login went past the record's HTTP client, and only once (the token is cached).
  EXPECT_EQ(http->calls, 2);
  EXPECT_EQ(Server().RequestCount("/api/v1/login"), 1u);
  for (const auto& r : Server().Requests()) {
    // The login request is passed over, as the token exists only once it has been answered.
    if (r.path == "/api/v1/auth/ctrl/ShowApp") {
      EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
    }
  }
}

TEST_P(ConstructionTest, TrailingSlashesDoNotReachTheLoginAddress) {
  Server().Reply("/api/v1/login", 200, R"({"token":"t"})");
  Server().Reply("/api/v1/auth/ctrl/DeleteApp", 200, "");
  auto client = GetParam() == ApiVersion::V1
                    ? v1::NewClientWithCredentials(Server().BaseURL() + "//", "ops", "pw", Options())
                    : v2::NewClientWithCredentials(Server().BaseURL() + "//", "ops", "pw", Options());
  ASSERT_TRUE(client->DeleteApp(Context::Background(), TestAppKey(), kRegion));
  // Requests are counted by exact path, so a login sent to ///api/v1/login would leave this at 0.
  EXPECT_EQ(Server().RequestCount("/api/v1/login"), 1u);
}

TEST_P(ConstructionTest, RefusedLoginChain) {
  Server().Reply("/api/v1/login", 401, "bad credentials", "text/plain");
  auto client = NewClientWithCredentials(GetParam(), "ops", "wrong");
  auto result = client->CreateApp(Context::Background(), TestNewAppInput());
  ASSERT_FALSE(result);
  // Each layer puts its own words in front of the cause: the operation, attaching the credentials,
  // getting the token, and last the login's status and body.
  EXPECT_EQ(result.error().Message(),
            "CreateApp failed: failed to attach auth: failed to get token: login failed with status 401: "
            "bad credentials");
  // Without a token the operation itself is not sent.
  EXPECT_EQ(Server().RequestCount("/api/v1/auth/ctrl/CreateApp"), 0u);
  // Remembered: the next operation fails the same way without another login.
  auto again = client->DeleteApp(Context::Background(), TestAppKey(), kRegion);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "DeleteApp failed: failed to attach auth: failed to get token: login failed with status 401: "
            "bad credentials");
  // Counted after both operations, so it shows that the refused login was neither retried nor
  // repeated.
  EXPECT_EQ(Server().RequestCount("/api/v1/login"), 1u);
}

TEST_P(ConstructionTest, ConcurrentOperationsShareOneLogin) {
  Server().Reply("/api/v1/login", 200, R"({"token":"tok"})");
  Server().Reply("/api/v1/auth/ctrl/ShowAppInst", 200,
                 R"({"data":{"key":{"organization":"acme","name":"web-1"}}})");
  Server().Reply("/api/v1/auth/ctrl/DeleteAppInst", 200, "");
  auto client = NewClientWithCredentials(GetParam(), "ops", "pw");
  // The threads only count their failures, and the expectation is checked once, after they have
  // ended.
  std::atomic<int> failures{0};
  {
    // The block matters: each jthread joins when the vector is destroyed, so all work is done
    // before the counts are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          auto shown =
              client->ShowAppInstances(Context::Background(), TestInstanceKey(), TestAppKey(), kRegion);
          if (!shown || shown->size() != 1) ++failures;
          if (!client->DeleteAppInstance(Context::Background(), TestInstanceKey(), kRegion)) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  // The threads start without a token, so those that need one at the same moment must share a
  // single login.
  EXPECT_EQ(Server().RequestCount("/api/v1/login"), 1u);
  // 6 threads of 10 rounds make 60 requests of each kind. More would mean a retry, fewer an
  // operation that never reached the server.
  EXPECT_EQ(Server().RequestCount("/api/v1/auth/ctrl/ShowAppInst"), 60u);
  EXPECT_EQ(Server().RequestCount("/api/v1/auth/ctrl/DeleteAppInst"), 60u);
}

// The generator makes the test names end in /V1 and /V2 instead of an index; gtest needs these
// suffixes to be unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(BothVersions, ConstructionTest, ::testing::Values(ApiVersion::V1, ApiVersion::V2),
                         [](const auto& info) { return VersionName(info.param); });

}  // namespace
}  // namespace ulvane::sdk::testing
