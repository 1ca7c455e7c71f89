#pragma once
// Building the platform client of a command from the settings: the API version, the base-URL
// check, the HTTP client, the debug trace and the credentials.
#include <memory>
#include <string>

#include "cli/command.hpp"
#include "cli/settings.hpp"
#include "sdk/client/platform_client.hpp"

namespace ulvane::cli {

// The settings key api_version in lower case ("v2" when empty). Only "v1" selects API version 1;
// any other text, unknown ones included, means version 2.
std::string GetAPIVersion(const Settings& settings);

// "Error parsing baseURL: 'URL' with error: MESSAGE" (any password in URL masked) when base_url
// is invalid; empty when it is valid.
std::string BaseURLError(const Settings& settings);

// Why no client can be built, as printed: "Error: cannot load libcurl: REASON" when libcurl
// cannot be loaded, else BaseURLError; empty when a client can be built.
std::string ClientSetupError(const Settings& settings);

// The client of API version 2 (or 1) for base_url, username and password: a 30-second HTTP
// client, the debug logger on `ctx.err` only with --debug, and credentials only when both the
// user name and the password are set. When ClientSetupError finds a problem (libcurl cannot be
// loaded, the base URL is invalid), prints it on `ctx.out` and returns nullptr: the caller ends
// the run with status 1.
std::shared_ptr<sdk::PlatformClient> NewSDKClientV2(const CommandContext& ctx);
std::shared_ptr<sdk::PlatformClient> NewSDKClientV1(const CommandContext& ctx);

// NewSDKClientV1 when GetAPIVersion is "v1", NewSDKClientV2 otherwise.
std::shared_ptr<sdk::PlatformClient> NewSDKClient(const CommandContext& ctx);

}  // namespace ulvane::cli
