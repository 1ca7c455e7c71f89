#include "sdk/v2/streaming.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sdk/codec/json.hpp"
#include "sdk/errors.hpp"
#include "sdk/http/transport.hpp"

namespace ulvane::sdk::v2 {

namespace {

constexpr std::array<std::string_view, 3> kErrorWords = {"CreateError", "UpdateError", "DeleteError"};

template <typename T>
Result<std::vector<T>> parseArray(const std::string& body) {
  auto records = DecodePaddedJSONArray<T>(body, ApiVersion::V2);
  if (!records) return Fail(Wrap(records.error(), "failed to read response body"));
  return records;
}

// What a stream says: the data of its lines, every message in stream order (as
// Responses::GetMessages lists them), the status and whether a line marked a failure. The lines
// themselves are not kept, so each record is moved once, from its line into the list.
template <typename T>
struct Stream {
  std::vector<T> data;
  std::vector<std::string> messages;
  std::int64_t status = 0;
  bool failed = false;

  // As Responses::Error: none when successful, otherwise the APIError of status and messages.
  std::optional<Error> Failure() && {
    if (!failed && status >= 200 && status < 400) return std::nullopt;
    APIError err;
    err.StatusCode = status;
    err.Messages = std::move(messages);
    return ToError(std::move(err));
  }
};

template <typename T>
Result<Stream<T>> parseStream(const std::string& body, int status) {
  Stream<T> stream;
  stream.status = status;
  std::optional<Error> lineError;
  auto read = http::ReadJSONValues(body, [&](const http::JSONLineValue& value) -> Result<void> {
    auto line = value.Decode<Response<T>>(ApiVersion::V2);
    if (!line) {
      lineError = line.error();
      return Fail(line.error());
    }
    if (!line->GetMessage().empty() && line->GetCode() != 0) stream.status = line->GetCode();
    for (std::string_view word : kErrorWords) {
      if (line->Data.GetMessage().find(word) != std::string::npos) stream.failed = true;
    }
    if (line->IsMessage()) {
      stream.messages.push_back(line->Data.GetMessage());
    } else {
      if (stream.data.empty())
        stream.data.reserve(http::RecordsCapacity(body.size(), value.Size(), sizeof(T)));
      stream.data.push_back(std::move(line->Data));
    }
    if (!line->GetMessage().empty()) stream.messages.push_back(line->GetMessage());
    return Ok();
  });
  if (!read) {
    // Report the decoder's own error whether it met bad syntax or a value of the wrong shape,
    // without the line reader's prefix.
    Error cause = lineError ? *lineError : read.error().Cause().value_or(read.error());
    return Fail(Wrap(cause, "error in parsing json object into Message"));
  }
  return stream;
}

}  // namespace

template <typename T>
Result<std::vector<T>> parseStreamingResponse(const http::HttpResponse& response) {
  const std::string& body = response.body;
  if (body.empty())
    return Fail(Wrap(Error("malformatted response body"), "failed to parse streaming response"));
  if (body.front() == '[') return parseArray<T>(body);
  auto stream = parseStream<T>(body, response.status);
  if (!stream) return Fail(stream.error());
  std::vector<T> data = std::move(stream->data);
  if (auto err = std::move(*stream).Failure()) return Fail(*err);
  return data;
}

template Result<std::vector<App>> parseStreamingResponse<App>(const http::HttpResponse&);
template Result<std::vector<AppInstance>> parseStreamingResponse<AppInstance>(const http::HttpResponse&);

}  // namespace ulvane::sdk::v2
