#pragma once
// The client record shared by both API versions: where the platform is, how requests are sent,
// authenticated, retried and traced. Construction fills the defaults, then applies the options in
// the order given; the record is never changed after that.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/logger.hpp"
#include "sdk/http/auth.hpp"
#include "sdk/http/http_client.hpp"
#include "sdk/http/retry_options.hpp"
#include "sdk/http/transport.hpp"

namespace ulvane::sdk {

// MaxRetries 3, InitialDelay 1 s, MaxDelay 30 s, Multiplier 2.0, retry on 408, 429, 500, 502,
// 503, 504 (the defaults written in http::RetryOptions).
http::RetryOptions DefaultRetryOptions();

struct Client {
  // Platform address with every trailing "/" removed; operation paths are appended to it.
  std::string BaseURL;
  // Sends every attempt of every operation. Default: NewHttpClient() (the default TimeLimits).
  http::HttpClientPtr HTTPClient;
  // Adds authentication to every request. Default: NoAuthProvider, or the credentials provider.
  http::AuthProviderPtr AuthProvider;
  // Copied into the transport of each operation. Default: DefaultRetryOptions().
  http::RetryOptions RetryOpts = DefaultRetryOptions();
  // Receives the operation log lines and the transport trace. Default: none (nothing written).
  LoggerPtr Logger;
  // The outside world of the retry loop (sleep, jitter source, retry-line sink). Default: real
  // sleeping, the process random source, standard error. Tests replace it.
  http::TransportHooks Hooks;
  // The manifest of an app as the debug trace shows it (the manifest's secrets hidden); none:
  // as sent. What is sent never changes.
  std::function<std::string(std::string_view manifest)> TracedManifest;
};

// Changes the record during construction; applied in order, after all defaults are set.
using Option = std::function<void(Client&)>;

// Sets HTTPClient. A null client is ignored (the default stays), so a record never lacks one.
Option WithHTTPClient(http::HttpClientPtr client);
// Sets Logger; null means no logging.
Option WithLogger(LoggerPtr logger);
// Sets RetryOpts.
Option WithRetryOptions(http::RetryOptions options);
// Sets Hooks (for tests: an instant sleeper, a fixed jitter, a captured retry log).
Option WithTransportHooks(http::TransportHooks hooks);
// Sets Hooks.announce only: where each retry of the transport is announced.
Option WithRetryAnnouncements(std::function<void(std::string_view)> announce);

// Sets TracedManifest.
Option WithTracedManifest(std::function<std::string(std::string_view manifest)> shown);

// `url` without any trailing "/".
std::string TrimTrailingSlashes(std::string_view url);

// The record with the defaults above for `baseURL` and `authProvider` (null means
// NoAuthProvider), after applying `options` in order. Null options are skipped.
Client NewClientRecord(std::string_view baseURL, http::AuthProviderPtr authProvider,
                       const std::vector<Option>& options);

}  // namespace ulvane::sdk
