#include "sdk/v2/streaming.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sdk/client/lines_reader.hpp"
#include "sdk/codec/json.hpp"
#include "sdk/errors.hpp"
#include "sdk/http/transport.hpp"

namespace ulvane::sdk::v2 {

namespace {

constexpr std::array<std::string_view, 3> kErrorWords = {"CreateError", "UpdateError", "DeleteError"};

// What a stream says besides its data: every message in stream order (as
// Responses::GetMessages lists them), the status and whether a line marked a failure. The lines
// themselves are not kept: each one's data goes on as soon as it is read.
struct Stream {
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

// The lines of a stream answer, judged into a Stream as they are read.
template <typename T>
struct StreamLines {
  StreamLines(int status, AddRecord<T> add) : add(std::move(add)) { stream.status = status; }

  Result<void> Take(const http::JSONLineValue& value) {
    ResetRecord(line);
    if (auto read = value.DecodeInto(line, ApiVersion::V2); !read) {
      lineError = read.error();
      return read;
    }
    if (!line.GetMessage().empty() && line.GetCode() != 0) {
      stream.status = line.GetCode();
      statusSet = true;
    }
    for (std::string_view word : kErrorWords) {
      if (line.Data.GetMessage().find(word) != std::string::npos) stream.failed = true;
    }
    if (line.IsMessage()) {
      stream.messages.push_back(line.Data.GetMessage());
    } else {
      add(line.Data);
    }
    if (!line.GetMessage().empty()) stream.messages.push_back(line.GetMessage());
    return Ok();
  }

  void Merge(StreamLines&& later) {
    if (later.statusSet) {
      stream.status = later.stream.status;
      statusSet = true;
    }
    for (std::string& message : later.stream.messages) stream.messages.push_back(std::move(message));
    stream.failed = stream.failed || later.stream.failed;
    if (!lineError) lineError = std::move(later.lineError);
  }

  Result<void> End(Result<void> read) && {
    if (!read) {
      // Report the decoder's own error whether it met bad syntax or a value of the wrong shape,
      // without the line reader's prefix.
      Error cause = lineError ? *lineError : read.error().Cause().value_or(read.error());
      return Fail(Wrap(cause, "error in parsing json object into Message"));
    }
    if (auto err = std::move(stream).Failure()) return Fail(*err);
    return Ok();
  }

  AddRecord<T> add;
  Response<T> line;  // each line is decoded into it, reusing its texts' memory
  Stream stream;
  bool statusSet = false;  // a line gave the status
  std::optional<Error> lineError;
};

// Either form, told apart by the body's first byte; both are read while they arrive.
template <typename T>
class Reader final : public RecordReader<T> {
 public:
  void Write(std::string_view bytes) override {
    if (bytes.empty()) return;
    if (!array_ && !reader_) {
      if (bytes.front() == '[') {
        array_.emplace(ApiVersion::V2, this->sink(), http::JSONReadThreads());
      } else {
        lines_.emplace(status_, this->sink());
        reader_.emplace(*lines_, http::JSONReadThreads());
      }
    }
    if (reader_) return reader_->Write(bytes);
    array_->Write(bytes);
  }

 protected:
  void start(int status) override {
    status_ = status;
    array_.reset();
    reader_.reset();
    lines_.reset();
  }

  Result<void> finish() override {
    if (array_) {
      auto read = std::move(*array_).Finish();
      if (!read) return Fail(Wrap(read.error(), "failed to read response body"));
      return Ok();
    }
    if (!reader_)
      return Fail(Wrap(Error("malformatted response body"), "failed to parse streaming response"));
    Result<void> read = reader_->Finish();
    return std::move(*lines_).End(std::move(read));
  }

 private:
  int status_ = 0;
  std::optional<JSONArrayReader<T>> array_;  // the array form: its elements decoded as they complete
  std::optional<LineParts<T, StreamLines<T>>> lines_;
  std::optional<http::JSONValueReader> reader_;  // after lines_: stopped before they go
};

}  // namespace

template <typename T>
std::unique_ptr<RecordReader<T>> NewReader() {
  return std::make_unique<Reader<T>>();
}

template <typename T>
Result<std::vector<T>> parseStreamingResponse(const http::HttpResponse& response) {
  return NewReader<T>()->Records(response);
}

template std::unique_ptr<RecordReader<App>> NewReader<App>();
template std::unique_ptr<RecordReader<AppInstance>> NewReader<AppInstance>();
template Result<std::vector<App>> parseStreamingResponse<App>(const http::HttpResponse&);
template Result<std::vector<AppInstance>> parseStreamingResponse<AppInstance>(const http::HttpResponse&);

}  // namespace ulvane::sdk::v2
