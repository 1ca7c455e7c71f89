#pragma once
// How the transport retries one call.
#include <chrono>
#include <cstdint>
#include <vector>

#include "base/context.hpp"

namespace ulvane::sdk::http {

struct RetryOptions {
  // Retries after the first attempt: a call makes at most MaxRetries + 1 attempts (one when
  // MaxRetries is 0 or below).
  int64_t MaxRetries = 3;
  // Wait before the first retry, and the unit the back-off multiplies.
  Duration InitialDelay = std::chrono::seconds(1);
  // Upper bound of the back-off before jitter.
  Duration MaxDelay = std::chrono::seconds(30);
  // Growth factor of the back-off: the wait after attempt n (from 0) is
  // InitialDelay * trunc(Multiplier^n), capped at MaxDelay, plus up to 10 % jitter.
  double Multiplier = 2.0;
  // Response statuses that cause a retry. Transport errors are always retried.
  std::vector<int> RetryableHTTPStatusCodes = {408, 429, 500, 502, 503, 504};
};

}  // namespace ulvane::sdk::http
