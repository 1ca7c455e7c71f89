/*
 * Turns a version-1 answer, a run of JSON values, into app or instance records. LinesReader works
 * with one state struct per record type: Take judges a value and passes data on through `add`,
 * Merge joins the state of a later part of the body, and End gives the final verdict. Records are
 * therefore handed on before the outcome is known, and a failure met on the way is reported at the
 * end.
 */
#include "sdk/v1/streaming.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "sdk/client/lines_reader.hpp"
#include "sdk/codec/json.hpp"
#include "sdk/errors.hpp"
#include "sdk/http/transport.hpp"

namespace ulvane::sdk::v1 {

namespace {

constexpr std::array<std::string_view, 3> kErrorMessages = {"CreateError", "UpdateError", "DeleteError"};

// An array where a line object belongs usually means the platform answered with something
// other than a stream (a permission problem, for instance).
Result<void> checkNotArray(const http::JSONLineValue& value) {
  if (value.IsArray()) {
    // The new error repeats the text of ErrFaultyResponse and keeps it as its cause, so callers
    // can still match it.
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

struct AppLines {
  AppLines(int status, AddRecord<App> add) : status(status), add(std::move(add)) {}

  Result<void> Take(const http::JSONLineValue& value) {
    if (auto ok = checkNotArray(value); !ok) return ok;
    // `line` is reused for each value, so it is reset first; what the previous value left must not
    // show up in the next record.
    ResetRecord(line);
    if (auto read = value.DecodeInto(line, ApiVersion::V1); !read) return read;
    if (line.IsMessage()) {
      messages.push_back(line.Data.Msg.Message);
    } else {
      add(line.Data);
    }
    return Ok();
  }

  void Merge(AppLines&& later) {
    // Appending keeps stream order. `later.line` is only scratch space, and its records have
    // already gone out through its own `add`.
    for (std::string& message : later.messages) messages.push_back(std::move(message));
  }

  Result<void> End(Result<void> read) && {
    if (!read) return Fail(read.error());
    if (!messages.empty()) {
      APIError err;
      err.StatusCode = status;
      err.Messages = std::move(messages);
      return Fail(ToError(std::move(err)));
    }
    return Ok();
  }

  int status;
  AddRecord<App> add;
  Response<App> line;  // each line is decoded into it, reusing its texts' memory
  std::vector<std::string> messages;
};

struct AppInstanceLines {
  AppInstanceLines(int status, AddRecord<AppInstance> add) : status(status), add(std::move(add)) {}

  Result<void> Take(const http::JSONLineValue& value) {
    if (auto ok = checkNotArray(value); !ok) return ok;
    // A value that does not decode as a result, or whose result has no message, falls through and
    // is read as data. A result line with a message never reaches `add`, whatever its code.
    if (auto result = value.Decode<ResultResponse>(ApiVersion::V1); result && !result->GetMessage().empty()) {
      if (result->IsError()) {
        failed = errorResult = true;
        errorCode = result->GetCode();
        errorMessage = result->GetMessage();
      }
      return Ok();
    }
    ResetRecord(line);
    if (auto read = value.DecodeInto(line, ApiVersion::V1); !read) return read;
    if (!line.IsMessage()) {
      add(line.Data);
      return Ok();
    }
    if (isErrorMessage(line.Data.GetMessage())) failed = true;
    messages.push_back(line.Data.GetMessage());
    return Ok();
  }

  void Merge(AppInstanceLines&& later) {
    failed = failed || later.failed;
    // The last error result counts, so one from the later part replaces this one, code and message
    // together.
    if (later.errorResult) {
      errorResult = true;
      errorCode = later.errorCode;
      errorMessage = std::move(later.errorMessage);
    }
    for (std::string& message : later.messages) messages.push_back(std::move(message));
  }

  Result<void> End(Result<void> read) && {
    if (!read) return Fail(read.error());
    if (failed) {
      APIError err;
      err.StatusCode = status;
      err.Messages = std::move(messages);
      // With HTTP status 200 and a result code of 409, the error gets StatusCode 409 and Code
      // "409". When only a data message marked the failure, errorCode is 0 and the HTTP status
      // stands.
      if (errorCode > 0) {
        err.StatusCode = errorCode;
        err.Code = std::to_string(errorCode);
      }
      if (!errorMessage.empty()) err.Messages.insert(err.Messages.begin(), errorMessage);
      return Fail(ToError(std::move(err)));
    }
    return Ok();
  }

  int status;
  AddRecord<AppInstance> add;
  Response<AppInstance> line;
  bool failed = false;
  bool errorResult = false;  // a result line marked the failure (the last one gives code and message)
  std::int64_t errorCode = 0;
  std::string errorMessage;
  std::vector<std::string> messages;
};

}  // namespace

std::unique_ptr<RecordReader<App>> NewAppReader() {
  return std::make_unique<LinesReader<App, AppLines>>();
}

std::unique_ptr<RecordReader<AppInstance>> NewAppInstanceReader() {
  return std::make_unique<LinesReader<AppInstance, AppInstanceLines>>();
}

Result<std::vector<App>> parseStreamingResponse(const http::HttpResponse& response) {
  return NewAppReader()->Records(response);
}

Result<std::vector<AppInstance>> parseStreamingAppInstanceResponse(const http::HttpResponse& response) {
  return NewAppInstanceReader()->Records(response);
}

}  // namespace ulvane::sdk::v1
