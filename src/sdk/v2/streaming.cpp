#include "sdk/v2/streaming.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "sdk/codec/json.hpp"
#include "sdk/http/transport.hpp"

namespace ulvane::sdk::v2 {

namespace {

constexpr std::array<std::string_view, 3> kErrorWords = {"CreateError", "UpdateError", "DeleteError"};

template <typename T>
Result<std::vector<T>> parseArray(std::string_view body) {
  auto records = DecodeJSON<std::vector<T>>(body, ApiVersion::V2);
  if (!records) return Fail(Wrap(records.error(), "failed to read response body"));
  return records;
}

template <typename T>
Result<Responses<T>> parseStream(std::string_view body, int status) {
  Responses<T> stream;
  stream.StatusCode = status;
  std::optional<Error> lineError;
  auto read = http::ParseJSONLines(body, [&](std::string_view value) -> Result<void> {
    auto line = DecodeJSON<Response<T>>(value, ApiVersion::V2);
    if (!line) {
      lineError = line.error();
      return Fail(line.error());
    }
    if (!line->GetMessage().empty() && line->GetCode() != 0) stream.StatusCode = line->GetCode();
    for (std::string_view word : kErrorWords) {
      if (line->Data.GetMessage().find(word) != std::string::npos) {
        stream.Errors.push_back(Errorf("server responded with: {}", word));
      }
    }
    stream.Responses.push_back(std::move(*line));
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
  if (auto err = stream->Error()) return Fail(*err);
  return stream->GetData();
}

template Result<std::vector<App>> parseStreamingResponse<App>(const http::HttpResponse&);
template Result<std::vector<AppInstance>> parseStreamingResponse<AppInstance>(const http::HttpResponse&);

}  // namespace ulvane::sdk::v2
