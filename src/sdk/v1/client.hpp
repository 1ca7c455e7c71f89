#pragma once
// The platform client of API version 1: the shared client (sdk/client) with the version-1
// request bodies (DeleteApp and DeleteAppInstance send the filters AppFilter and
// AppInstanceFilter; ShowAppInstance filters by the instance key and the app key) and the
// version-1 reading of answers: streams only (an array is ErrFaultyResponse), an empty body holds
// no records, any message in an app stream fails it, instance streams fail on result codes of
// 400 and above or on the exact messages "CreateError", "UpdateError", "DeleteError".
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/client/client.hpp"
#include "sdk/client/platform_client.hpp"

namespace ulvane::sdk::v1 {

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

}  // namespace ulvane::sdk::v1
