// The base-URL check, and the forms of an accepted URL handed on.
#include <string>

#include "cli/setup/base_url.hpp"
#include "fuzz/fuzz_target.hpp"

ULVANE_FUZZ_TARGET(base_url) {
  const std::string url(ulvane::fuzz::AsText(data, size));
  auto valid = ulvane::cli::ValidateBaseURL(url);
  (void)ulvane::cli::RedactURL(url);
  if (!valid) {
    (void)valid.error().Message();
    return 0;
  }
  const std::string base = ulvane::cli::ClientBaseURL(url);
  // What the client is given is still an acceptable base URL.
  ULVANE_FUZZ_CHECK(ulvane::cli::ValidateBaseURL(base).has_value(), "the client's base URL fails the check");
  return 0;
}
