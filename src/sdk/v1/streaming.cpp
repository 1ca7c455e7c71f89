#include "sdk/v1/streaming.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "sdk/codec/json.hpp"
#include "sdk/errors.hpp"
#include "sdk/http/transport.hpp"

namespace ulvane::sdk::v1 {

namespace {

constexpr std::array<std::string_view, 3> kErrorMessages = {"CreateError", "UpdateError", "DeleteError"};

// An array where a line object belongs usually means the platform answered with something
// other than a stream (a permission problem, for instance).
Result<void> checkNotArray(std::string_view value) {
  if (value.empty() || value.front() == '[') {
    return Fail(Error::WithCause(ErrFaultyResponse.Message(), ErrFaultyResponse));
  }
  return Ok();
}

bool isErrorMessage(std::string_view message) {
  for (std::string_view m : kErrorMessages) {
    if (message == m) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<App>> parseStreamingResponse(const http::HttpResponse& response) {
  std::vector<Response<App>> lines;
  auto read = http::ParseJSONLines(response.body, [&](std::string_view value) -> Result<void> {
    if (auto ok = checkNotArray(value); !ok) return ok;
    auto line = DecodeJSON<Response<App>>(value, ApiVersion::V1);
    if (!line) return Fail(line.error());
    lines.push_back(std::move(*line));
    return Ok();
  });
  if (!read) return Fail(read.error());

  std::vector<App> apps;
  std::vector<std::string> messages;
  for (auto& line : lines) {
    if (line.IsMessage()) {
      messages.push_back(line.Data.GetMessage());
    } else {
      apps.push_back(std::move(line.Data));
    }
  }
  if (!messages.empty()) {
    APIError err;
    err.StatusCode = response.status;
    err.Messages = std::move(messages);
    return Fail(ToError(std::move(err)));
  }
  return apps;
}

Result<std::vector<AppInstance>> parseStreamingAppInstanceResponse(const http::HttpResponse& response) {
  bool failed = false;
  std::int64_t errorCode = 0;
  std::string errorMessage;
  std::vector<AppInstance> instances;
  std::vector<std::string> messages;

  auto read = http::ParseJSONLines(response.body, [&](std::string_view value) -> Result<void> {
    if (auto ok = checkNotArray(value); !ok) return ok;
    if (auto result = DecodeJSON<ResultResponse>(value, ApiVersion::V1);
        result && !result->GetMessage().empty()) {
      if (result->IsError()) {
        failed = true;
        errorCode = result->GetCode();
        errorMessage = result->GetMessage();
      }
      return Ok();
    }
    auto line = DecodeJSON<Response<AppInstance>>(value, ApiVersion::V1);
    if (!line) return Fail(line.error());
    if (!line->IsMessage()) {
      instances.push_back(std::move(line->Data));
      return Ok();
    }
    if (isErrorMessage(line->Data.GetMessage())) failed = true;
    messages.push_back(line->Data.GetMessage());
    return Ok();
  });
  if (!read) return Fail(read.error());

  if (failed) {
    APIError err;
    err.StatusCode = response.status;
    err.Messages = std::move(messages);
    if (errorCode > 0) {
      err.StatusCode = errorCode;
      err.Code = std::to_string(errorCode);
    }
    if (!errorMessage.empty()) err.Messages.insert(err.Messages.begin(), errorMessage);
    return Fail(ToError(std::move(err)));
  }
  return instances;
}

}  // namespace ulvane::sdk::v1
