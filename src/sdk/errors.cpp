/*
 * Turns a failed platform answer into an error and sorts failures for callers. ToError() keeps the
 * APIError as the payload, and IsNotFound() and MayHaveBeenCarriedOut() look for it later along
 * the chain of causes. The two sentinels are matched with Is() instead.
 */
#include "sdk/errors.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "sdk/codec/json.hpp"

namespace ulvane::sdk {

const ::ulvane::Error ErrResourceNotFound("resource not found");
const ::ulvane::Error ErrFaultyResponse("faulty response from API, may indicate permission denied");

std::string APIError::Error() const {
  auto encoded = EncodeJSON(*this, ApiVersion::V2);
  if (!encoded) return "API error: " + encoded.error().Message();
  return "API error: " + *encoded;
}

::ulvane::Error ToError(APIError err) {
  // The text is built before `err` is moved from; as arguments of one call, the two would have no
  // fixed order.
  std::string text = err.Error();
  return ::ulvane::Error::WithPayload(std::move(text), std::move(err));
}

namespace {

bool containsFolded(std::string_view text, std::string_view word) {
  auto folded = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  return std::search(text.begin(), text.end(), word.begin(), word.end(), folded) != text.end();
}

}  // namespace

bool IsNotFound(const ::ulvane::Error& err) {
  if (Is(err, ErrResourceNotFound)) return true;
  // Goes through every link of the chain, so an outer APIError with status 500 does not hide an
  // inner one with 404.
  for (std::optional<::ulvane::Error> e = err; e; e = e->Cause()) {
    const APIError* api = e->Payload<APIError>();
    if (api == nullptr) continue;
    if (api->StatusCode == 404) return true;
    if (api->StatusCode != 400) continue;
    for (const std::string& m : api->Messages) {
      if (containsFolded(m, "not found") || containsFolded(m, "does not exist")) return true;
    }
  }
  return false;
}

bool MayHaveBeenCarriedOut(const ::ulvane::Error& err) {
  if (As<NotSent>(err) != nullptr) return false;
  const APIError* api = As<APIError>(err);
  return api == nullptr || api->UnansweredAttempts > 0;
}

}  // namespace ulvane::sdk
