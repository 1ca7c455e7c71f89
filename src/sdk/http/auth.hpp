#pragma once
// Authentication providers: each outgoing request passes through one before it is sent.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/context.hpp"
#include "base/error.hpp"
#include "sdk/http/http_client.hpp"

namespace ulvane::sdk::http {

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;

  // May add or replace headers of `request`; never sends it. Must be safe for concurrent calls.
  virtual Result<void> Attach(const Context& ctx, HttpRequest& request) = 0;

  // A description for messages and debugging; never contains a password or token.
  virtual std::string String() const = 0;

  // The platform refused `rejected` (status 401) with the headers Attach gave it. Returns whether
  // attaching again may help: a provider that can log in forgets the token `rejected` carried,
  // unless another thread has already replaced it, so that the next Attach logs in once for every
  // thread that was refused the same token. The default cannot help.
  virtual bool Renew(const HttpRequest& rejected) {
    (void)rejected;
    return false;
  }
};

using AuthProviderPtr = std::shared_ptr<AuthProvider>;

// Carried by the error of a login the platform refused: the credentials are wrong, and trying
// them again could only lock the account.
struct LoginRefused {};

// Carried by the error of a password source that could not give the password (a failed
// password command): no login was tried, and none will be during the run.
struct PasswordUnavailable {};

// Whether `err` or one of its causes is a refused login.
inline bool IsLoginRefused(const Error& err) {
  return As<LoginRefused>(err) != nullptr;
}

// Adds nothing.
class NoAuthProvider : public AuthProvider {
 public:
  Result<void> Attach(const Context&, HttpRequest&) override { return Ok(); }
  std::string String() const override { return "NoAuthProvider{}"; }
};

// Gives the password when the first login needs it (a file, a command); called at most once.
using PasswordSource = std::function<Result<std::string>()>;

// Wall-clock source of the token cache; tests substitute their own.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// How long a token is used after it was received, at most.
inline constexpr Duration kTokenLifetime = std::chrono::seconds(3600);
// A login answer that says how long its token lasts ("expires_in", in seconds) has the token
// renewed this much of that lifetime before it runs out (at most kRenewalMarginCap), so that no
// request goes out with a token about to expire.
inline constexpr int kRenewalMarginPercent = 10;
inline constexpr Duration kRenewalMarginCap = std::chrono::seconds(60);

// Logs in with a user name and password, caches the bearer token for kTokenLifetime (or until
// shortly before the expiry the login answer gives) and puts it into the "Authorization" header. Safe for
// concurrent use: readers of a valid token proceed together; at most one login runs at a time, and threads
// that waited for it reuse its token. The password and the token never appear in any error text, log or
// String().
class UsernamePasswordProvider : public AuthProvider {
 public:
  // `baseURL` is stored with every trailing "/" removed. `httpClient` is used for the login
  // exchange only; when null, NewHttpClient() (30 s whole-request limit) is used. Without
  // `clock` the system clock is read.
  UsernamePasswordProvider(std::string_view baseURL, std::string username, std::string password,
                           HttpClientPtr httpClient, WallClock clock = {});
  // The password from `source`, asked at the first login only; its error fails that login and
  // every later one, without asking again.
  UsernamePasswordProvider(std::string_view baseURL, std::string username, PasswordSource source,
                           HttpClientPtr httpClient, WallClock clock = {});
  ~UsernamePasswordProvider() override;
  UsernamePasswordProvider(const UsernamePasswordProvider&) = delete;
  UsernamePasswordProvider& operator=(const UsernamePasswordProvider&) = delete;

  // Sets "Authorization: Bearer <token>" (replacing any earlier value) from a cached or fresh
  // token; sets nothing when the platform gave an empty token. Errors: "failed to get token: <cause>"
  // around the login failure, which is not cached (the next call logs in again):
  //   a transport error of the login request, unchanged;
  //   "error reading response body: <reason>" when the answer broke off after its status;
  //   "error parsing JSON (status 200): <decoder error>" for a status 200 whose body is not a login answer;
  //   "login failed with status <status>: <body>" with the whole response body for any other status
  //   (should the body echo the password, it is masked).
  // A refusal (status 401 or 403, or another status whose body names the credentials) carries
  // LoginRefused and is remembered: every later call fails at once with the same error, without
  // logging in again, so that a wrong password costs one login per process.
  Result<void> Attach(const Context& ctx, HttpRequest& request) override;

  // Forgets the cached token, so the next Attach logs in again. Safe with concurrent Attach.
  void InvalidateToken();

  // Forgets the cached token when it is the one `rejected` carried; always true.
  bool Renew(const HttpRequest& rejected) override;

  // "UsernamePasswordProvider{BaseURL:... Username:... Password:[REDACTED]}"
  std::string String() const override;

  const std::string& BaseURL() const { return baseURL_; }
  const std::string& Username() const { return username_; }

 private:
  // The cached token while it is usable, else one fresh login.
  Result<std::string> getToken(const Context& ctx);
  struct Login {
    std::string token;
    std::optional<Duration> lifetime;  // from "expires_in", when the answer has it
  };
  // One login exchange: POST BaseURL + "/api/v1/login", no retry, no trace.
  Result<Login> retrieveToken(const Context& ctx);
  bool usableLocked() const;
  std::string maskSecrets(std::string text) const;

  std::string baseURL_;
  std::string username_;
  std::string password_;
  HttpClientPtr httpClient_;
  WallClock clock_;

  mutable std::shared_mutex mu_;  // guards the two fields below
  std::string cachedToken_;
  std::chrono::system_clock::time_point tokenExpiry_{};
  std::optional<Error> refused_;  // the refused login, once there was one
  PasswordSource source_;         // until it was asked
};

// A provider for `baseURL`. Without `httpClient` it makes its own with a 30 s whole-request limit.
// Without `clock` it reads the system clock.
std::shared_ptr<UsernamePasswordProvider> NewUsernamePasswordProvider(std::string_view baseURL,
                                                                      std::string username,
                                                                      std::string password,
                                                                      HttpClientPtr httpClient = nullptr,
                                                                      WallClock clock = {});
// A provider whose password comes from `source` when the first login needs it.
std::shared_ptr<UsernamePasswordProvider> NewUsernamePasswordProvider(std::string_view baseURL,
                                                                      std::string username,
                                                                      PasswordSource source,
                                                                      HttpClientPtr httpClient = nullptr,
                                                                      WallClock clock = {});

}  // namespace ulvane::sdk::http

// `{}` of any provider prints its redacted String().
template <typename T>
requires std::is_base_of_v<ulvane::sdk::http::AuthProvider, T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.String(), ctx);
  }
};
