#pragma once
// Reading a version-1 answer whose status is below 300. Version 1 knows only the stream format:
// concatenated JSON values, read one at a time. An empty body holds no records.
#include <memory>
#include <optional>  // base/error.hpp uses std::optional without including it
#include <vector>

#include "base/error.hpp"
#include "sdk/client/dialect.hpp"
#include "sdk/http/http_client.hpp"
#include "sdk/records.hpp"

namespace ulvane::sdk::v1 {

// The apps of an app stream. Any data message at all (progress included) fails the answer with
// an APIError of the HTTP status and the messages in order. A value that is an array fails with
// an error wrapping ErrFaultyResponse; a value that does not decode fails with the decoder's
// error; a body that cannot be split into values with "failed to decode JSON line: %w".
Result<std::vector<App>> parseStreamingResponse(const http::HttpResponse& response);

// The instances of an instance stream. A line whose "result" has a message is a result line:
// with a code of 400 or more it marks a failure (the last such line gives code and message),
// otherwise it is ignored. A data message of exactly "CreateError", "UpdateError" or
// "DeleteError" also marks a failure. A failure is an APIError with the HTTP status and the data
// messages; a result code above 0 replaces the status and is also the Code in digits; a result
// message stands first. Arrays and decoding failures as for parseStreamingResponse.
Result<std::vector<AppInstance>> parseStreamingAppInstanceResponse(const http::HttpResponse& response);

// The same readings as the two above, of a body taken while it arrives.
std::unique_ptr<RecordReader<App>> NewAppReader();
std::unique_ptr<RecordReader<AppInstance>> NewAppInstanceReader();

}  // namespace ulvane::sdk::v1
