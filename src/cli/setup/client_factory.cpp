/*
 * Builds a platform client from a command's settings, or reports why none can be built. The entry
 * points for the two API versions hand their library's factory functions to one shared routine,
 * which runs the setup check first and then gathers time limits, retry announcements, debug
 * tracing and credentials into a list of options. The setup check looks at libcurl, the profile,
 * the password keys and the base URL in that order, and an empty string means success. A password
 * from standard input, a file or a command is wrapped in a callback, so building the client does
 * not read it.
 */
#include "cli/setup/client_factory.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/logger.hpp"
#include "cli/setup/base_url.hpp"
#include "cli/setup/ignored_input.hpp"
#include "cli/setup/password_source.hpp"
#include "config/secrets.hpp"
#include "sdk/http/auth.hpp"
#include "sdk/http/curl_library.hpp"
#include "sdk/http/http_client.hpp"
#include "sdk/v1/client.hpp"
#include "sdk/v2/client.hpp"

namespace ulvane::cli {
namespace {

using ClientFactory = std::shared_ptr<sdk::PlatformClient> (*)(std::string_view, std::vector<sdk::Option>);
using CredentialsFactory = std::shared_ptr<sdk::PlatformClient> (*)(std::string_view, std::string,
                                                                    std::string, std::vector<sdk::Option>);

// The two versions differ only in the library they call.
std::shared_ptr<sdk::PlatformClient> newClient(const CommandContext& ctx, ClientFactory plain,
                                               CredentialsFactory withCredentials,
                                               ProgressDisplay* progress) {
  const std::string baseURL = ctx.settings.GetString("base_url");
  const std::string username = ctx.settings.GetString("username");

  // The steps below depend on this check: ClientBaseURL expects an accepted URL, and the value_or
  // on the password choice would otherwise turn a contradiction into "no password".
  if (std::string problem = ClientSetupError(ctx.settings); !problem.empty()) {
    ctx.out << problem << "\n";
    return nullptr;
  }
  // Which platform this run talks to, when a profile chose it: the password never.
  if (const SettingsProfile* profile = ctx.settings.ActiveProfile()) {
    ctx.err << fmt::format("Using profile '{}' with base URL {}\n", profile->name, RedactURL(baseURL))
            << std::flush;
  }

  sdk::http::HttpClientOptions httpOptions;
  if (auto limits = TimeLimitsFromEnvironment(ctx.err)) httpOptions.limits = *limits;
  httpOptions.plainHttpOnly = sdk::http::PlainHttpURL(baseURL);
  std::vector<sdk::Option> options{sdk::WithHTTPClient(sdk::http::NewHttpClient(httpOptions))};
  // The callbacks below outlive this function, so they hold plain pointers: the error stream and
  // the progress display must exist for as long as the client can call them.
  std::ostream* err = &ctx.err;
  options.push_back(sdk::WithRetryAnnouncements([err, progress](std::string_view message) {
    WriteLogLine(progress, *err, message);
    if (progress != nullptr) progress->Announced(message);
  }));
  if (ctx.globals.debug) {
    options.push_back(sdk::WithTracedManifest(config::RedactManifestSecrets));
    options.push_back(sdk::WithLogger(NewDebugLogger([err, progress](std::string_view line) {
      if (progress != nullptr && progress->Live()) {
        progress->Line(line);
        return;
      }
      err->write(line.data(), static_cast<std::streamsize>(line.size()));
      err->flush();
    })));
  }

  const std::string clientURL = ClientBaseURL(baseURL);
  // ClientSetupError has checked the choice.
  const PasswordChoice choice =
      ChoosePassword(ctx.settings, ctx.globals.passwordStdin).value_or(PasswordChoice{});
  // A password without a user name is not used: the client is then built without credentials.
  if (username.empty() || choice.kind == PasswordKind::None) return plain(clientURL, std::move(options));
  if (choice.kind == PasswordKind::Value)
    return withCredentials(clientURL, username, choice.text, std::move(options));
  // Read when the first login needs it, once.
  sdk::http::PasswordSource source;
  // None and Value have returned above, so the default case is Command. The path and the command
  // line are copied into the callbacks because `choice` ends with this function.
  switch (choice.kind) {
    case PasswordKind::Stdin:
      source = [in = &ctx.in] { return ReadPasswordLine(*in); };
      break;
    case PasswordKind::File:
      source = [path = choice.text, err] { return ReadPasswordFile(path, *err); };
      break;
    default:
      source = [command = choice.text] { return RunPasswordCommand(command); };
      break;
  }
  auto provider = sdk::http::NewUsernamePasswordProvider(clientURL, username, std::move(source));
  // The plain factory serves here because the login comes from the provider, not from a password
  // known now; the option keeps the provider alive through its shared pointer.
  options.push_back([provider](sdk::Client& c) { c.AuthProvider = provider; });
  return plain(clientURL, std::move(options));
}

}  // namespace

// Pairs each variable with the field it sets, so one loop handles both. With
// ULVANE_REQUEST_TIMEOUT=45s and ULVANE_IDLE_TIMEOUT=abc, Query becomes 45 seconds, Idle keeps its
// default and one warning is written; with only the bad value, the result is nullopt.
std::optional<sdk::http::TimeLimits> TimeLimitsFromEnvironment(std::ostream& warnings) {
  sdk::http::TimeLimits limits;
  bool changed = false;
  for (auto [name, field] : {std::pair{"ULVANE_REQUEST_TIMEOUT", &sdk::http::TimeLimits::Query},
                             std::pair{"ULVANE_IDLE_TIMEOUT", &sdk::http::TimeLimits::Idle}}) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') continue;
    auto d = ParseDuration(text);
    if (!d) {
      warnings << fmt::format("Warning: ignoring {}: {}\n", name, d.error().Message());
      continue;
    }
    limits.*field = *d;
    changed = true;
  }
  if (!changed) return std::nullopt;
  return limits;
}

std::string BaseURLError(const Settings& settings) {
  const std::string baseURL = settings.GetString("base_url");
  auto valid = ValidateBaseURL(baseURL);
  if (valid) return "";
  return fmt::format("Error parsing baseURL: '{}' with error: {}", RedactURL(baseURL),
                     valid.error().Message());
}

std::string ClientSetupError(const Settings& settings) {
  // Checked first: the base URL check itself needs libcurl, and a missing library is not the
  // URL's fault.
  if (auto curl = sdk::http::Curl(); !curl) return "Error: " + curl.error().Message();
  if (const auto& profile = settings.ProfileError()) return "Error: " + profile->Message();
  // Passing false is enough: --password-stdin changes which source wins, but the contradiction
  // checks run before the flag is looked at.
  if (auto password = ChoosePassword(settings, false); !password)
    return "Error: " + password.error().Message();
  return BaseURLError(settings);
}

std::string GetAPIVersion(const Settings& settings) {
  std::string version = settings.GetString("api_version");
  if (version.empty()) version = "v2";
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char above 0x7f can be.
  std::ranges::transform(version, version.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return version;
}

std::shared_ptr<sdk::PlatformClient> NewSDKClientV2(const CommandContext& ctx, ProgressDisplay* progress) {
  return newClient(ctx, &sdk::v2::NewClient, &sdk::v2::NewClientWithCredentials, progress);
}

std::shared_ptr<sdk::PlatformClient> NewSDKClientV1(const CommandContext& ctx, ProgressDisplay* progress) {
  return newClient(ctx, &sdk::v1::NewClient, &sdk::v1::NewClientWithCredentials, progress);
}

// PickAPIVersion returns "v1" or "v2" and warns about anything else, so "v3" gives a warning and a
// version 2 client.
std::shared_ptr<sdk::PlatformClient> NewSDKClient(const CommandContext& ctx) {
  return PickAPIVersion(ctx.settings, ctx.err) == "v1" ? NewSDKClientV1(ctx) : NewSDKClientV2(ctx);
}

}  // namespace ulvane::cli
