#pragma once
// Shared body of the client targets: the input is one platform answer (an operation, a status
// and a body) returned by a fake HTTP client to an operation of a client of one API version, so
// the whole road from status and body to records or error runs as in production.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "fuzz/fuzz_target.hpp"
#include "sdk/client/platform_client.hpp"
#include "sdk/http/http_client.hpp"

namespace ulvane::fuzz {

class CannedHttpClient final : public sdk::http::HttpClient {
 public:
  Result<sdk::http::HttpResponse> Do(const Context&, const sdk::http::HttpRequest&) override {
    return response;
  }
  void CloseIdleConnections() override {}

  sdk::http::HttpResponse response;
};

// The options of a client that sends through `http`, tries once and never waits.
inline std::vector<sdk::Option> CannedClientOptions(std::shared_ptr<CannedHttpClient> http) {
  sdk::http::RetryOptions retry;
  retry.MaxRetries = 0;
  sdk::http::TransportHooks hooks;
  hooks.sleep = [](const Context&, Duration) -> Result<void> { return Ok(); };
  hooks.random = [] { return 0.0; };
  hooks.retryLog = [](std::string_view) {};
  return {sdk::WithHTTPClient(std::move(http)), sdk::WithRetryOptions(retry), sdk::WithTransportHooks(hooks)};
}

// Input layout: one byte choosing the operation, two bytes for the status (100 to 599), the rest
// is the body.
inline void RunPlatformAnswer(sdk::PlatformClient& client, CannedHttpClient& http, const std::uint8_t* data,
                              std::size_t size) {
  if (size < 3) return;
  const unsigned operation = data[0];
  http.response.status = 100 + ((data[1] << 8) | data[2]) % 500;
  http.response.body.assign(reinterpret_cast<const char*>(data + 3), size - 3);
  const int status = http.response.status;

  const Context ctx = Context::Background();
  const sdk::AppKey appKey{"acme", "web", "1.0"};
  const sdk::AppInstanceKey instanceKey{"acme", "web-1", sdk::CloudletKey{"edgeops", "munich"}};
  const std::string region = "EU";
  sdk::NewAppInput newApp{region, {}};
  newApp.App.Key = appKey;
  sdk::NewAppInstanceInput newInstance{region, {}};
  newInstance.AppInst.Key = instanceKey;
  newInstance.AppInst.AppKey = appKey;

  Result<void> outcome = Ok();
  auto keep = [&](const auto& r) {
    if (!r) outcome = Fail(r.error());
  };
  switch (operation % 11) {
    case 0:
      keep(client.ShowApp(ctx, appKey, region));
      break;
    case 1:
      keep(client.ShowApps(ctx, appKey, region));
      break;
    case 2:
      keep(client.ShowAppInstance(ctx, instanceKey, appKey, region));
      break;
    case 3:
      keep(client.ShowAppInstances(ctx, instanceKey, appKey, region));
      break;
    case 4:
      keep(client.CreateAppInstance(ctx, newInstance));
      break;
    case 5:
      keep(client.UpdateAppInstance(ctx, sdk::UpdateAppInstanceInput{region, newInstance.AppInst}));
      break;
    case 6:
      keep(client.RefreshAppInstance(ctx, instanceKey, region));
      break;
    case 7:
      keep(client.CreateApp(ctx, newApp));
      break;
    case 8:
      keep(client.UpdateApp(ctx, sdk::UpdateAppInput{region, newApp.App}));
      break;
    case 9:
      keep(client.DeleteApp(ctx, appKey, region));
      break;
    default:
      keep(client.DeleteAppInstance(ctx, instanceKey, region));
      break;
  }
  // A refused or retried-out request never reads as success.
  ULVANE_FUZZ_CHECK(!(status >= 300 && status != 404) || !outcome, "a refused request reported success");
  if (!outcome) (void)outcome.error().Message();
}

}  // namespace ulvane::fuzz
