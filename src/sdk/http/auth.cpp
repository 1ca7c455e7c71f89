/*
 * Logs in with a user name and password and puts the resulting bearer token on outgoing requests.
 * Attach() asks getToken(), which returns the cached token or, with the lock held exclusively,
 * obtains the password if it is still to come and has retrieveToken() make one login exchange. The
 * token, its expiry, the remembered refusal and the password source are shared between threads
 * under mu_. When a request is rejected, Renew() drops the token it carried, and the next Attach()
 * logs in again.
 */
#include "sdk/http/auth.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include "sdk/codec/fields.hpp"
#include "sdk/codec/json.hpp"
#include "sdk/codec/raw_json.hpp"

namespace ulvane::sdk::http {

namespace {

struct LoginBody {
  std::string Password;
  std::string Username;
};

struct LoginAnswer {
  std::string Token;
  // Seconds, when the platform says; kept raw so that an answer of another form still logs in.
  std::optional<RawJSON> ExpiresIn;
};

}  // namespace
}  // namespace ulvane::sdk::http

namespace ulvane::sdk {
// Keys in sorted order, as the platform has always received them.
template <>
inline constexpr auto kFields<http::LoginBody> =
    RecordFields("LoginBody", Field("Password", "password", &http::LoginBody::Password),
                 Field("Username", "username", &http::LoginBody::Username));
template <>
inline constexpr auto kFields<http::LoginAnswer> =
    RecordFields("LoginAnswer", Field("Token", "token", &http::LoginAnswer::Token),
                 Field("ExpiresIn", "expires_in", &http::LoginAnswer::ExpiresIn));
}  // namespace ulvane::sdk

namespace ulvane::sdk::http {

namespace {

constexpr std::string_view kLoginPath = "/api/v1/login";
constexpr std::string_view kMasked = "[REDACTED]";

// kLoginPath begins with a slash, so "base//" has to become "base" for the joined URL to have
// exactly one there.
std::string trimTrailingSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  // An empty `what` is found at every position, and each replacement would lengthen the text as
  // fast as the search moves on, so the loop would not end. The search resumes after the inserted
  // text, so a password such as "RED" is not found again inside kMasked.
  if (what.empty()) return;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

// A lifetime that is no positive number of seconds, or none at all, leaves the fixed hour.
std::optional<Duration> lifetimeOf(const std::optional<RawJSON>& expiresIn) {
  if (!expiresIn) return std::nullopt;
  const std::string& text = expiresIn->Text();
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole text must be one number: 3600 passes, while a quoted "3600" fails at its first
  // character. Writing the test as !(seconds > 0) also turns away NaN, which from_chars accepts
  // and which compares false with everything.
  if (ec != std::errc() || end != text.data() + text.size() || !(seconds > 0) || seconds > 1e9)
    return std::nullopt;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

// Whether a login answer says that the credentials are wrong (rather than that the platform
// could not log anyone in just then).
bool refusal(int status, std::string_view message) {
  if (status == 401 || status == 403) return true;
  std::string lower(message);
  // The words below are in lower case, so the message is lowered first: a 400 saying "Invalid
  // Credentials" matches "credential", while a 503 saying "try later" matches nothing and may be
  // tried again.
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view word : {"password", "credential", "username", "user name"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// OPENSSL_cleanse overwrites the bytes in a way the compiler does not drop as a dead store. It has
// to run before clear(), which sets the size to zero and need not touch the old characters.
void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

UsernamePasswordProvider::UsernamePasswordProvider(std::string_view baseURL, std::string username,
                                                   std::string password, HttpClientPtr httpClient,
                                                   WallClock clock)
    : baseURL_(trimTrailingSlashes(baseURL)),
      username_(std::move(username)),
      password_(std::move(password)),
      httpClient_(httpClient ? std::move(httpClient) : NewHttpClient()),
      clock_(clock ? std::move(clock) : WallClock([] { return std::chrono::system_clock::now(); })) {}

UsernamePasswordProvider::UsernamePasswordProvider(std::string_view baseURL, std::string username,
                                                   PasswordSource source, HttpClientPtr httpClient,
                                                   WallClock clock)
    : UsernamePasswordProvider(baseURL, std::move(username), std::string(), std::move(httpClient),
                               std::move(clock)) {
  // A delegating constructor cannot initialise members itself, so the source is set here. Until
  // getToken() has asked it, password_ is empty.
  source_ = std::move(source);
}

UsernamePasswordProvider::~UsernamePasswordProvider() {
  wipe(password_);
  wipe(cachedToken_);
}

std::string UsernamePasswordProvider::String() const {
  return fmt::format("UsernamePasswordProvider{{BaseURL:{} Username:{} Password:{}}}", baseURL_, username_,
                     kMasked);
}

Result<void> UsernamePasswordProvider::Attach(const Context& ctx, HttpRequest& request) {
  auto token = getToken(ctx);
  if (!token) return Fail(Wrap(token.error(), "failed to get token"));
  if (!token->empty()) request.headers.Set("Authorization", "Bearer " + *token);
  // getToken() returned a copy, so this leaves cachedToken_ as it is.
  wipe(*token);
  return Ok();
}

// Leaves refused_ alone: after a refused login the next Attach() still fails at once, although
// this returns true. A request without an "Authorization" header makes nothing be forgotten.
bool UsernamePasswordProvider::Renew(const HttpRequest& rejected) {
  std::optional<std::string> header = rejected.headers.Get("Authorization");
  std::unique_lock lock(mu_);
  // Another thread refused the same token may have logged in already: its token stays.
  if (header && !cachedToken_.empty() && *header == "Bearer " + cachedToken_) {
    wipe(cachedToken_);
    tokenExpiry_ = {};
  }
  if (header) wipe(*header);
  return true;
}

void UsernamePasswordProvider::InvalidateToken() {
  std::unique_lock lock(mu_);
  wipe(cachedToken_);
  tokenExpiry_ = {};
}

// The caller holds mu_, shared or exclusive. An empty token counts as none, and a token is no
// longer used at the very instant of its expiry.
bool UsernamePasswordProvider::usableLocked() const {
  return !cachedToken_.empty() && clock_() < tokenExpiry_;
}

Result<std::string> UsernamePasswordProvider::getToken(const Context& ctx) {
  {
    // Fast path: a shared lock lets many threads read a valid token together. A shared_mutex
    // cannot be upgraded, so the lock is released and taken again exclusively below, which is why
    // both checks are repeated.
    std::shared_lock lock(mu_);
    if (refused_) return Fail(*refused_);
    if (usableLocked()) return cachedToken_;
  }
  std::unique_lock lock(mu_);
  // Another thread may have logged in, or been refused, while this one waited for the lock.
  if (refused_) return Fail(*refused_);
  if (usableLocked()) return cachedToken_;
  if (source_) {
    // Asked once: a command that failed would fail again, or cost another prompt.
    PasswordSource source = std::move(source_);
    // A moved-from std::function may still hold its callable, so this assignment is what keeps the
    // source from being asked again.
    source_ = nullptr;
    // Runs with mu_ held exclusively: other callers wait until it returns, and a source must not
    // use this provider, or it would wait for itself.
    auto password = source();
    if (!password) {
      // Kept in refused_ too, so later calls stop at the first check; the payload tells this case
      // from a login the platform refused.
      refused_ =
          Error::WithCauseAndPayload(password.error().Message(), password.error(), PasswordUnavailable{});
      return Fail(*refused_);
    }
    password_ = std::move(*password);
  }
  auto login = retrieveToken(ctx);
  if (!login) {
    // Any other failure, such as a broken connection, is not kept: the next call logs in again,
    // with the password already in password_.
    if (IsLoginRefused(login.error())) refused_ = login.error();
    return Fail(login.error());
  }
  Duration lifetime = kTokenLifetime;
  if (login->lifetime) {
    // A lifetime of 300 s has a margin of 30 s and is used for 270 s. For 7200 s, 10 percent would
    // be 720 s, so the margin is capped at 60 s; the remaining 7140 s are then cut to
    // kTokenLifetime, 3600 s.
    const Duration margin = std::min(*login->lifetime * kRenewalMarginPercent / 100, kRenewalMarginCap);
    lifetime = std::min(lifetime, *login->lifetime - margin);
  }
  cachedToken_ = std::move(login->token);
  // Counted from the moment the answer is in, with the same clock usableLocked() reads.
  tokenExpiry_ = clock_() + lifetime;
  return cachedToken_;
}

// Called by getToken() with mu_ held exclusively, since it reads password_ and must not run twice
// at once.
Result<UsernamePasswordProvider::Login> UsernamePasswordProvider::retrieveToken(const Context& ctx) {
  auto body = EncodeJSON(LoginBody{password_, username_}, ApiVersion::V2);
  if (!body) return Fail(body.error());
  auto request = NewRequest("POST", baseURL_ + std::string(kLoginPath), std::move(*body));
  if (!request) return Fail(request.error());
  request->headers.Set("Content-Type", "application/json");

  auto response = httpClient_->Do(ctx, *request);
  // The body holds the password, so it is wiped before any of the returns below.
  wipe(request->body);
  if (!response) {
    if (const auto* body = As<BodyReadFailure>(response.error())) {
      return Fail(Errorf("error reading response body: {}", body->reason));
    }
    return Fail(response.error());
  }

  if (response->status == 200) {
    auto answer = DecodeJSON<LoginAnswer>(response->body, ApiVersion::V2);
    // The answer has its own copy of the token, so the raw text goes whether or not decoding
    // worked.
    wipe(response->body);
    if (!answer) {
      return Fail(Errorf("error parsing JSON (status {}): {}", response->status,
                         maskSecrets(answer.error().Message())));
    }
    return Login{.token = std::move(answer->Token), .lifetime = lifetimeOf(answer->ExpiresIn)};
  }
  // Masking comes before refusal() reads the message, so an echoed password that contains
  // "username" does not decide the outcome. The fixed words in front contain none of those
  // refusal() looks for.
  std::string message = fmt::format("login failed with status {}: {}", response->status,
                                    maskSecrets(std::move(response->body)));
  if (refusal(response->status, message)) return Fail(Error::WithPayload(std::move(message), LoginRefused{}));
  return Fail(Error(std::move(message)));
}

std::string UsernamePasswordProvider::maskSecrets(std::string text) const {
  // The platform has no reason to echo the password, but if it does it must not reach a message.
  replaceAll(text, password_, kMasked);
  return text;
}

std::shared_ptr<UsernamePasswordProvider> NewUsernamePasswordProvider(std::string_view baseURL,
                                                                      std::string username,
                                                                      std::string password,
                                                                      HttpClientPtr httpClient,
                                                                      WallClock clock) {
  return std::make_shared<UsernamePasswordProvider>(baseURL, std::move(username), std::move(password),
                                                    std::move(httpClient), std::move(clock));
}

// A callable selects this overload, a string the one above. It is only stored here; the first
// getToken() that needs a login runs it.
std::shared_ptr<UsernamePasswordProvider> NewUsernamePasswordProvider(std::string_view baseURL,
                                                                      std::string username,
                                                                      PasswordSource source,
                                                                      HttpClientPtr httpClient,
                                                                      WallClock clock) {
  return std::make_shared<UsernamePasswordProvider>(baseURL, std::move(username), std::move(source),
                                                    std::move(httpClient), std::move(clock));
}

}  // namespace ulvane::sdk::http
