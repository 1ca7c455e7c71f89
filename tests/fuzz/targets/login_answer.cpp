// The answer to a login: two bytes for the status (100 to 599), then the body. Whatever the
// platform sends, the password never shows in the error.
#include <memory>
#include <string>

#include "base/context.hpp"
#include "fuzz/platform_answer.hpp"
#include "sdk/http/auth.hpp"

ULVANE_FUZZ_TARGET(login_answer) {
  if (size < 2) return 0;
  static const std::string kPassword = "pw-s3cret";
  auto http = std::make_shared<ulvane::fuzz::CannedHttpClient>();
  http->response.status = 100 + ((data[0] << 8) | data[1]) % 500;
  http->response.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);
  ulvane::sdk::http::UsernamePasswordProvider provider("http://127.0.0.1:9", "ops", kPassword, http);
  ulvane::sdk::http::HttpRequest request;
  auto attached = provider.Attach(ulvane::Context::Background(), request);
  if (attached) {
    ULVANE_FUZZ_CHECK(http->response.status == 200, "a login succeeded without status 200");
  } else {
    ULVANE_FUZZ_CHECK(attached.error().Message().find(kPassword) == std::string::npos,
                      "the password shows in a login error");
  }
  ULVANE_FUZZ_CHECK(provider.String().find(kPassword) == std::string::npos, "the password shows in String()");
  return 0;
}
