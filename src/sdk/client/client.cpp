/*
 * Builds the client record: the defaults go in first, then each option, a closure over its value,
 * writes its own field. Where two options set the same field, the later one wins.
 */
#include "sdk/client/client.hpp"

#include <memory>
#include <utility>

namespace ulvane::sdk {

http::RetryOptions DefaultRetryOptions() {
  return http::RetryOptions{};
}

Option WithHTTPClient(http::HttpClientPtr client) {
  return [client = std::move(client)](Client& c) {
    if (client) c.HTTPClient = client;
  };
}

Option WithLogger(LoggerPtr logger) {
  return [logger = std::move(logger)](Client& c) { c.Logger = logger; };
}

Option WithRetryOptions(http::RetryOptions options) {
  return [options = std::move(options)](Client& c) { c.RetryOpts = options; };
}

Option WithTransportHooks(http::TransportHooks hooks) {
  return [hooks = std::move(hooks)](Client& c) { c.Hooks = hooks; };
}

// Replaces one hook and keeps the others. WithTransportHooks assigns the whole set, so when it
// comes later in the list it overwrites the function set here.
Option WithRetryAnnouncements(std::function<void(std::string_view)> announce) {
  return [announce = std::move(announce)](Client& c) { c.Hooks.announce = announce; };
}

Option WithTracedManifest(std::function<std::string(std::string_view manifest)> shown) {
  return [shown = std::move(shown)](Client& c) { c.TracedManifest = shown; };
}

// The operation paths begin with "/", so a slash left here would be doubled: "host//" becomes
// "host", and "///" becomes empty.
std::string TrimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

Client NewClientRecord(std::string_view baseURL, http::AuthProviderPtr authProvider,
                       const std::vector<Option>& options) {
  Client c;
  c.BaseURL = TrimTrailingSlashes(baseURL);
  c.HTTPClient = http::NewHttpClient();
  c.AuthProvider = authProvider ? std::move(authProvider) : std::make_shared<http::NoAuthProvider>();
  c.RetryOpts = DefaultRetryOptions();
  for (const auto& option : options) {
    if (option) option(c);
  }
  return c;
}

}  // namespace ulvane::sdk
