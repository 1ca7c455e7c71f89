#pragma once
// Building the platform client of a command from the settings: the API version, the base-URL
// check, the HTTP client, the debug trace and the credentials.
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "cli/core/command.hpp"
#include "cli/core/settings.hpp"
#include "cli/render/progress.hpp"
#include "sdk/client/platform_client.hpp"

namespace ulvane::cli {

// The settings key api_version in lower case ("v2" when empty). Only "v1" selects API version 1;
// any other text, unknown ones included, means version 2.
std::string GetAPIVersion(const Settings& settings);

// "Error parsing baseURL: 'URL' with error: MESSAGE" (any password in URL masked) when base_url
// is invalid; empty when it is valid.
std::string BaseURLError(const Settings& settings);

// The default time limits with those the environment sets: ULVANE_REQUEST_TIMEOUT (a query as
// a whole) and ULVANE_IDLE_TIMEOUT (the silence an operation's progress answer may keep), each
// a duration such as "45s" or "500ms", "0" for no limit. A value that does not parse is named in
// a warning on `warnings` and ignored. None when neither is set.
std::optional<sdk::http::TimeLimits> TimeLimitsFromEnvironment(std::ostream& warnings);

// Why no client can be built, as printed: "Error: cannot load libcurl: REASON" when libcurl
// cannot be loaded, "Error: <why>" when the settings' password keys contradict each other
// (ChoosePassword), else BaseURLError; empty when a client can be built.
std::string ClientSetupError(const Settings& settings);

// The client of API version 2 (or 1) for base_url, username and password: an HTTP client with
// the limits above, the debug logger on `ctx.err` only with --debug, and credentials only when
// the user name and a password source (ChoosePassword) are set; a password read from standard
// input, a file or a command is read when the first login needs it. When ClientSetupError finds a problem
// (libcurl cannot be loaded, the base URL is invalid), prints it on `ctx.out` and returns nullptr: the caller
// ends the run with status 1. Every retry of a call is announced on `ctx.err` as one time-stamped line (see
// http::Transport::Call), also without --debug. With a live `progress` display, the announcements and the
// debug trace go through it instead, so they never break its status line.
std::shared_ptr<sdk::PlatformClient> NewSDKClientV2(const CommandContext& ctx,
                                                    ProgressDisplay* progress = nullptr);
std::shared_ptr<sdk::PlatformClient> NewSDKClientV1(const CommandContext& ctx,
                                                    ProgressDisplay* progress = nullptr);

// NewSDKClientV1 when GetAPIVersion is "v1", NewSDKClientV2 otherwise.
std::shared_ptr<sdk::PlatformClient> NewSDKClient(const CommandContext& ctx);

}  // namespace ulvane::cli
