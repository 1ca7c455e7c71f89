#pragma once
// The error record of every platform answer the client judges a failure, and the sentinel errors
// of the client library.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/not_sent.hpp"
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

// The transport's mark on an error that ended a call before anything was sent (base/not_sent.hpp).
using ::ulvane::NotSent;

// Whether the platform may have carried out a call that failed: it ended without an answer, or
// its refusal came after attempts that had none; not when nothing of it was sent.
bool MayHaveBeenCarriedOut(const ::ulvane::Error& err);

// An error whose message is err.Error() and whose payload is `err`: As<APIError>(e) finds it
// anywhere in a chain, e.Payload<APIError>() only on the error itself.
::ulvane::Error ToError(APIError err);

// "resource not found". Always wrapped before it is returned; recognise it with Is().
extern const ::ulvane::Error ErrResourceNotFound;
// "faulty response from API, may indicate permission denied" (API version 1 answers that are
// arrays). Always wrapped before it is returned; recognise it with Is().
extern const ::ulvane::Error ErrFaultyResponse;

// Whether `err` says that what was asked for does not exist: it wraps ErrResourceNotFound, or an
// APIError in its chain has status 404, or status 400 with a message of the platform's own that
// says "not found" or "does not exist" (in any letter case). An answer of any other status never
// counts, whatever its words: a 403 "user not found" or a 500 "row not found" is a refusal or a
// fault, not an absence. Only what the platform or the client decided counts: the text around it
// (a URL, a host name, a port) never does.
bool IsNotFound(const ::ulvane::Error& err);

}  // namespace ulvane::sdk
