// Neither the password nor the token may show in anything the client writes or returns, whatever
// the platform answers.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/client/client_fixture.hpp"

namespace ulvane::sdk::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Neither value contains a character that JSON escapes, so a plain substring search also finds it
// inside encoded text.
constexpr const char* kPassword = "pw-S3cr3t-0451";
constexpr const char* kToken = "tok-Xq9-7781";

class SecrecyTest : public ::testing::TestWithParam<ApiVersion>, public ClientFixture {
 protected:
  // Keeps the message of each failed call. The texts add up over repeated runs until
  // expectNoSecret searches them; successful calls add nothing.
  void runEveryOperation(const std::vector<Operation>& ops, PlatformClient& client) {
    for (const auto& op : ops) {
      auto result = op.call(client);
      if (!result) texts_.push_back(result.error().Message());
    }
  }

  // Searches error texts, debug lines and retry lines together. The assertion that something was
  // collected keeps the check from passing on an empty capture.
  void expectNoSecret() {
    std::vector<std::string> all = texts_;
    for (const auto& l : debug_.Lines()) all.push_back(l);
    for (const auto& l : RetryLines()) all.push_back(l);
    ASSERT_FALSE(all.empty());
    for (const auto& text : all) {
      EXPECT_THAT(text, Not(HasSubstr(kPassword)));
      EXPECT_THAT(text, Not(HasSubstr(kToken)));
    }
  }

  std::vector<Option> debugOptions() {
    // The logger's callback holds a pointer to this fixture, so clients built with these options
    // must not outlive it. With one retry, a 503 is attempted twice.
    return {WithLogger(NewDebugLogger([this](std::string_view line) { debug_.Add(line); })),
            [](Client& c) { c.RetryOpts.MaxRetries = 1; }};
  }

  LineCapture debug_;
  std::vector<std::string> texts_;
};

TEST_P(SecrecyTest, OperationsWithEveryKindOfAnswer) {
  // The leading std::string makes the + signs join texts; two plain character pointers could not
  // be added.
  Server().Reply("/api/v1/login", 200, std::string(R"({"token":")") + kToken + R"("})");
  auto client = NewClientWithCredentials(GetParam(), "ops", kPassword, debugOptions());
  const auto ops = AllOperations();

  // Each answer in turn for every operation: refusal, overload until the transport gives up, a
  // stream reporting failure, an undecodable stream, success.
  const std::vector<std::pair<int, std::string>> answers = {
      {409, "conflict"},
      {503, "overloaded"},
      {200,
       R"({"data":{"message":"Creating"}}{"data":{"message":"CreateError"}}{"result":{"message":"no","code":500}})"},
      {200, R"({"data":)"},
      {200, R"({"data":{"key":{"organization":"acme","name":"web"}}})"},
  };
  for (const auto& [status, body] : answers) {
    for (const auto& op : ops) Server().Reply(op.path, status, body);
    runEveryOperation(ops, *client);
  }

  // The token did travel, only where it belongs.
  size_t authorized = 0;
  for (const auto& r : Server().Requests()) {
    // Login requests carry no token yet and are left out. On any other path the token must be in
    // the Authorization header and must not be in the body.
    if (r.path == "/api/v1/login") continue;
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_THAT(r.body, Not(HasSubstr(kToken)));
    ++authorized;
  }
  // Shows that the loop above examined at least one request; with none, its checks would have
  // passed unseen.
  EXPECT_GT(authorized, 0u);
  EXPECT_FALSE(debug_.Lines().empty());
  EXPECT_FALSE(RetryLines().empty());
  expectNoSecret();
}

TEST_P(SecrecyTest, FailedLoginsEvenWhenTheAnswerEchoesTheRequest) {
  const auto ops = AllOperations();
  auto client = NewClientWithCredentials(GetParam(), "ops", kPassword, debugOptions());
  // An answer that quotes the login body back, password included.
  Server().On("/api/v1/login", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 401;
    res.set_content("rejected " + req.body, "text/plain");
  });
  runEveryOperation(ops, *client);
  // Registers the login path again, now with a 200 that cannot be decoded. The quoted password
  // must stay out of the parse error as well as out of the refusal text.
  Server().On("/api/v1/login", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    res.set_content("not json " + req.body, "text/plain");
  });
  runEveryOperation(ops, *client);

  // Each operation must fail once per run, so two runs over 11 operations give 22 texts.
  ASSERT_EQ(texts_.size(), 2 * ops.size());
  EXPECT_THAT(texts_.front(), HasSubstr("login failed with status 401"));
  // A failed login has to stop the operation before its own request is sent.
  for (const auto& op : ops) EXPECT_EQ(Server().RequestCount(op.path), 0u);
  expectNoSecret();
}

INSTANTIATE_TEST_SUITE_P(BothVersions, SecrecyTest, ::testing::Values(ApiVersion::V1, ApiVersion::V2),
                         [](const auto& info) { return VersionName(info.param); });

}  // namespace
}  // namespace ulvane::sdk::testing
