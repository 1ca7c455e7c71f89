#include "sdk/errors.hpp"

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
  std::string text = err.Error();
  return ::ulvane::Error::WithPayload(std::move(text), std::move(err));
}

}  // namespace ulvane::sdk
