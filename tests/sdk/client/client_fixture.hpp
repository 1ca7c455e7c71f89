#pragma once
// A platform client of either API version wired to an in-process server, with every line it
// writes captured and the retry loop's waits recorded instead of slept.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/logger.hpp"
#include "sdk/client/platform_client.hpp"
#include "sdk/codec/api_version.hpp"
#include "sdk/errors.hpp"
#include "sdk/http/transport.hpp"
#include "sdk/v1/client.hpp"
#include "sdk/v2/client.hpp"
#include "support/capture.hpp"
#include "support/test_server.hpp"

namespace ulvane::sdk::testing {

using ulvane::testing::CapturingLogger;
using ulvane::testing::LineCapture;

inline std::string VersionName(ApiVersion v) {
  return v == ApiVersion::V1 ? "V1" : "V2";
}

class ClientFixture {
 public:
  ClientFixture() {
    hooks_.sleep = [this](const Context& ctx, Duration d) -> Result<void> {
      waits_.Add(std::to_string(d.count()));
      if (auto err = ctx.Err()) return Fail(*err);
      return Ok();
    };
    hooks_.random = [] { return 0.0; };
    hooks_.retryLog = [this](std::string_view line) { retryLines_.Add(line); };
  }

  // The captured logger and a sleeper that records each wait and returns at once (early, with
  // the context's error, when the context has ended).
  std::vector<Option> Options() const { return {WithLogger(logger_), WithTransportHooks(hooks_)}; }

  std::shared_ptr<PlatformClient> NewClient(ApiVersion v, std::vector<Option> extra = {}) const {
    auto options = Options();
    options.insert(options.end(), extra.begin(), extra.end());
    return v == ApiVersion::V1 ? v1::NewClient(server_.BaseURL(), options)
                               : v2::NewClient(server_.BaseURL(), options);
  }

  std::shared_ptr<PlatformClient> NewClientWithCredentials(ApiVersion v, const std::string& user,
                                                           const std::string& password,
                                                           std::vector<Option> extra = {}) const {
    auto options = Options();
    options.insert(options.end(), extra.begin(), extra.end());
    return v == ApiVersion::V1 ? v1::NewClientWithCredentials(server_.BaseURL(), user, password, options)
                               : v2::NewClientWithCredentials(server_.BaseURL(), user, password, options);
  }

  ulvane::testing::TestServer& Server() { return server_; }
  std::vector<std::string> LogLines() const { return logger_->Lines(); }
  std::vector<std::string> RetryLines() const { return retryLines_.Lines(); }
  std::vector<std::string> Waits() const { return waits_.Lines(); }

  // The body of the only request the server saw.
  std::string OnlyRequestBody() {
    auto requests = server_.Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? std::string() : requests.front().body;
  }

 private:
  ulvane::testing::TestServer server_;
  std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
  http::TransportHooks hooks_;
  LineCapture retryLines_;
  LineCapture waits_;
};

// The APIError carried by `err` anywhere in its chain, or a test failure.
inline APIError ExpectAPIError(const Error& err) {
  const APIError* api = As<APIError>(err);
  EXPECT_NE(api, nullptr) << "no APIError in: " << err.Message();
  return api ? *api : APIError{};
}

// Common keys and records.
inline AppKey TestAppKey() {
  return AppKey{"acme", "web", "1.0"};
}
inline AppInstanceKey TestInstanceKey() {
  return AppInstanceKey{"acme", "web-1", CloudletKey{"edgeops", "munich"}};
}
inline const std::string kRegion = "EU";

inline NewAppInput TestNewAppInput() {
  NewAppInput in;
  in.Region = kRegion;
  in.App.Key = TestAppKey();
  in.App.Deployment = "kubernetes";
  in.App.AccessPorts = "tcp:80";  // a version-2 field: shows which codec version was used
  in.App.DefaultFlavor.Name = "m4";
  in.App.RequiredOutboundConnections.emplace();
  return in;
}

inline NewAppInstanceInput TestNewInstanceInput() {
  NewAppInstanceInput in;
  in.Region = kRegion;
  in.AppInst.Key = TestInstanceKey();
  in.AppInst.AppKey = TestAppKey();
  in.AppInst.Flavor.Name = "m4.small";
  return in;
}

// One operation of the client, its result reduced to success or error.
struct Operation {
  std::string name;
  std::string path;
  std::function<Result<void>(PlatformClient&)> call;
};

template <typename T>
Result<void> Dropped(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// Every operation, called with the test keys and inputs.
inline std::vector<Operation> AllOperations() {
  const Context ctx = Context::Background();
  const std::string ctrl = "/api/v1/auth/ctrl/";
  return {
      {"CreateApp", ctrl + "CreateApp",
       [=](PlatformClient& c) { return c.CreateApp(ctx, TestNewAppInput()); }},
      {"ShowApp", ctrl + "ShowApp",
       [=](PlatformClient& c) { return Dropped(c.ShowApp(ctx, TestAppKey(), kRegion)); }},
      {"ShowApps", ctrl + "ShowApp",
       [=](PlatformClient& c) { return Dropped(c.ShowApps(ctx, TestAppKey(), kRegion)); }},
      {"DeleteApp", ctrl + "DeleteApp",
       [=](PlatformClient& c) { return c.DeleteApp(ctx, TestAppKey(), kRegion); }},
      {"CreateAppInstance", ctrl + "CreateAppInst",
       [=](PlatformClient& c) { return c.CreateAppInstance(ctx, TestNewInstanceInput()); }},
      {"ShowAppInstance", ctrl + "ShowAppInst",
       [=](PlatformClient& c) {
         return Dropped(c.ShowAppInstance(ctx, TestInstanceKey(), TestAppKey(), kRegion));
       }},
      {"ShowAppInstances", ctrl + "ShowAppInst",
       [=](PlatformClient& c) {
         return Dropped(c.ShowAppInstances(ctx, TestInstanceKey(), TestAppKey(), kRegion));
       }},
      {"DeleteAppInstance", ctrl + "DeleteAppInst",
       [=](PlatformClient& c) { return c.DeleteAppInstance(ctx, TestInstanceKey(), kRegion); }},
      {"UpdateApp", ctrl + "UpdateApp",
       [=](PlatformClient& c) {
         auto in = TestNewAppInput();
         return c.UpdateApp(ctx, UpdateAppInput{in.Region, in.App});
       }},
      {"UpdateAppInstance", ctrl + "UpdateAppInst",
       [=](PlatformClient& c) {
         auto in = TestNewInstanceInput();
         return c.UpdateAppInstance(ctx, UpdateAppInstanceInput{in.Region, in.AppInst});
       }},
      {"RefreshAppInstance", ctrl + "RefreshAppInst",
       [=](PlatformClient& c) { return c.RefreshAppInstance(ctx, TestInstanceKey(), kRegion); }},
  };
}

}  // namespace ulvane::sdk::testing

namespace ulvane::sdk {
// Parameter listings show "V1"/"V2" rather than the enum's bytes.
inline void PrintTo(ApiVersion v, std::ostream* os) {
  *os << testing::VersionName(v);
}
}  // namespace ulvane::sdk
