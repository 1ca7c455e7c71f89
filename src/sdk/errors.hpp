#pragma once
// The error record of every platform answer the client judges a failure, and the sentinel errors
// of the client library.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "sdk/codec/fields.hpp"

namespace ulvane::sdk {

struct APIError {
  std::int64_t StatusCode = 0;
  std::string Code;
  std::vector<std::string> Messages;
  std::string Body;  // the raw answer; never encoded, never part of the text
  // Attempts of the same request that ended without an answer before this refusal came (the
  // transport retried them): the refusal may be about what one of them did. Never encoded.
  int UnansweredAttempts = 0;

  // "API error: " followed by the compact JSON object {"status_code":..,"code":..,"messages":[..]}
  // ("code" and "messages" only when not empty).
  std::string Error() const;
};

// Body is deliberately not in the list: it is never encoded.
template <>
inline constexpr auto kFields<APIError> = RecordFields(
    "APIError", Field("StatusCode", "status_code", &APIError::StatusCode),
    Field("Code", "code", &APIError::Code).Omit(), Field("Messages", "messages", &APIError::Messages).Omit());

// An error whose message is err.Error() and whose payload is `err`: As<APIError>(e) finds it
// anywhere in a chain, e.Payload<APIError>() only on the error itself.
::ulvane::Error ToError(APIError err);

// "resource not found". Always wrapped before it is returned; recognise it with Is().
extern const ::ulvane::Error ErrResourceNotFound;
// "faulty response from API, may indicate permission denied" (API version 1 answers that are
// arrays). Always wrapped before it is returned; recognise it with Is().
extern const ::ulvane::Error ErrFaultyResponse;

}  // namespace ulvane::sdk
