#pragma once
// A free JSON value (for example an app's serverless configuration) that the client does not
// interpret: kept as JSON text and sent back exactly as held.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ulvane::sdk {

class RawJSON {
 public:
  // Checks that `text` is exactly one JSON value (white space around it allowed) and keeps it in
  // the compact form the decoder also produces: no white space, object keys sorted (a repeated
  // key keeps its last value), texts escaped as the encoder escapes them, integers as written,
  // other numbers in their shortest form. Error: "json: invalid free JSON value: <reason>".
  static Result<RawJSON> Parse(std::string_view text);

  // The empty object "{}".
  static RawJSON EmptyObject() { return RawJSON("{}"); }

  // Always one valid compact JSON value.
  const std::string& Text() const { return text_; }

  bool operator==(const RawJSON&) const = default;

 private:
  friend struct RawJSONAccess;
  explicit RawJSON(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// For the decoder only, which builds the compact form itself.
struct RawJSONAccess {
  static RawJSON FromCompact(std::string text) { return RawJSON(std::move(text)); }
};

}  // namespace ulvane::sdk
