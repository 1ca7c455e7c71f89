#pragma once
// Reading a version-2 answer whose status is below 300, in either body format.
#include <memory>
#include <optional>  // base/error.hpp uses std::optional without including it
#include <vector>

#include "base/error.hpp"
#include "sdk/client/dialect.hpp"
#include "sdk/http/http_client.hpp"
#include "sdk/records.hpp"

namespace ulvane::sdk::v2 {

// The records of `response` (T is App or AppInstance):
//   empty body: "failed to parse streaming response: %w" around "malformatted response body";
//   first byte "[" (no white space skipped): one JSON array of T, in order; a decoding failure
//     is "failed to read response body: %w";
//   otherwise a stream of Response<T> values. A result line with a message and a non-zero code
//     sets the status (last wins); a data message containing "CreateError", "UpdateError" or
//     "DeleteError" marks a failure. A value that cannot be read is "error in parsing json object
//     into Message: %w" with the decoder's error. A status outside [200, 400) or a marked failure
//     is an APIError of that status with every message in stream order; otherwise the data of
//     every line that is not a message (a line with only "result" gives one empty record).
template <typename T>
Result<std::vector<T>> parseStreamingResponse(const http::HttpResponse& response);

// The same reading, of a body taken while it arrives.
template <typename T>
std::unique_ptr<RecordReader<T>> NewReader();

extern template std::unique_ptr<RecordReader<App>> NewReader<App>();
extern template std::unique_ptr<RecordReader<AppInstance>> NewReader<AppInstance>();

extern template Result<std::vector<App>> parseStreamingResponse<App>(const http::HttpResponse&);
extern template Result<std::vector<AppInstance>> parseStreamingResponse<AppInstance>(
    const http::HttpResponse&);

}  // namespace ulvane::sdk::v2
