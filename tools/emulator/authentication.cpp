// Logging in and bearer tokens: the login answers a random token, of which only the digest is
// kept, with its lifetime, and every operation request must carry one that has not expired (nor
// been forgotten).
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tools/emulator/emulator.hpp"
#include "tools/emulator/replies.hpp"

namespace ulvane::emulator {

struct LoginRequest {
  std::string Username;
  std::string Password;
};
struct LoginAnswer {
  std::string Token;
  double ExpiresIn = 0;  // seconds the token is accepted for
};

}  // namespace ulvane::emulator

namespace ulvane::sdk {
template <>
inline constexpr auto kFields<emulator::LoginRequest> =
    RecordFields("LoginRequest", Field("Username", "username", &emulator::LoginRequest::Username),
                 Field("Password", "password", &emulator::LoginRequest::Password));
template <>
inline constexpr auto kFields<emulator::LoginAnswer> =
    RecordFields("LoginAnswer", Field("Token", "token", &emulator::LoginAnswer::Token),
                 Field("ExpiresIn", "expires_in", &emulator::LoginAnswer::ExpiresIn));
}  // namespace ulvane::sdk

namespace ulvane::emulator {

namespace {

std::string sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  const std::string da = sha256(a);
  const std::string db = sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::string Emulator::newToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  std::string token;
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

Reply Emulator::login(std::string_view body) {
  auto req = sdk::DecodeJSON<LoginRequest>(body, kV2);
  if (!req) return badBody(req.error());
  bool ok = options_.users.empty();
  if (!ok) {
    // Every configured user is compared, so the time taken does not tell which names exist.
    for (const auto& [name, password] : options_.users) {
      const bool match =
          ConstantTimeEquals(name, req->Username) & ConstantTimeEquals(password, req->Password);
      ok = ok || match;
    }
  }
  if (!ok) return text(401, "invalid username or password");
  LoginAnswer answer{newToken(), std::chrono::duration<double>(options_.tokenLifetime).count()};
  if (answer.Token.empty()) return text(500, "no random source for tokens");
  {
    std::lock_guard lock(mu_);
    forgetTokensWhenDueLocked();
    const auto t = clock_();
    std::erase_if(tokens_, [&](const auto& entry) { return entry.second <= t; });
    tokens_[sha256(answer.Token)] = t + options_.tokenLifetime;
  }
  Reply r;
  r.chunks.push_back(encode(answer));
  return r;
}

void Emulator::forgetTokensWhenDueLocked() {
  if (!options_.forgetTokensAfter || tokensForgotten_) return;
  if (clock_() < started_ + *options_.forgetTokensAfter) return;
  tokens_.clear();
  tokensForgotten_ = true;
}

bool Emulator::authorized(std::string_view authorization) {
  if (options_.users.empty()) return true;
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.starts_with(kBearer)) return false;
  // Looked up by digest: the map's comparisons then reveal nothing about the token itself.
  const std::string digest = sha256(authorization.substr(kBearer.size()));
  std::lock_guard lock(mu_);
  forgetTokensWhenDueLocked();
  auto it = tokens_.find(digest);
  if (it == tokens_.end()) return false;
  if (it->second <= clock_()) {
    tokens_.erase(it);
    return false;
  }
  return true;
}

}  // namespace ulvane::emulator
