#pragma once
// The platform client of API version 2: the shared client (sdk/client) with the version-2
// request bodies (DeleteAppInput, DeleteAppInstanceInput; ShowAppInstance filters by the
// instance key only) and the version-2 reading of answers (a JSON array when the body's first
// byte is "[", otherwise a stream of lines; an empty body is an error).
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/client/client.hpp"
#include "sdk/client/platform_client.hpp"

namespace ulvane::sdk::v2 {

using sdk::Client;
using sdk::DefaultRetryOptions;
using sdk::Option;
using sdk::PlatformClient;
using sdk::WithHTTPClient;
using sdk::WithLogger;
using sdk::WithRetryOptions;
using sdk::WithTransportHooks;

// A client without authentication (NoAuthProvider) and the defaults of sdk::Client, after
// `options` in order. Never fails.
std::shared_ptr<PlatformClient> NewClient(std::string_view baseURL, std::vector<Option> options = {});

// As NewClient, authenticating as `username` with `password`. The provider logs in through an
// HTTP client of its own (30 s limit), not through Client::HTTPClient, and caches the token for
// an hour. Neither the password nor the token is ever logged or put in an error text.
std::shared_ptr<PlatformClient> NewClientWithCredentials(std::string_view baseURL, std::string username,
                                                         std::string password,
                                                         std::vector<Option> options = {});

}  // namespace ulvane::sdk::v2
