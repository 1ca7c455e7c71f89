#include "sdk/codec/raw_json.hpp"

#include "sdk/codec/json.hpp"

namespace ulvane::sdk {

Result<RawJSON> RawJSON::Parse(std::string_view text) {
  auto decoded = DecodeJSON<std::optional<RawJSON>>(text, ApiVersion::V2);
  if (!decoded) return Fail(Wrap(decoded.error(), "json: invalid free JSON value"));
  // The decoder reads a null as "no value"; as a free value on its own it is the text null.
  if (!*decoded) return RawJSON("null");
  return std::move(**decoded);
}

}  // namespace ulvane::sdk
