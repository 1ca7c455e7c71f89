#pragma once
// What one API version does its own way: three request bodies and the reading of response
// streams. Everything else about an operation (path, transport, status table, log lines, error
// texts) is shared by PlatformClient.
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "sdk/codec/api_version.hpp"
#include "sdk/codec/record_sink.hpp"
#include "sdk/http/http_client.hpp"
#include "sdk/records.hpp"

namespace ulvane::sdk {

// Reads the records of one operation's answer. As the call's BodySink it takes the body of a
// success (status below 300) while it arrives; Records then gives what was read. A body that did
// not go through the sink (a test's HTTP client, say) is read from the response. Refused answers
// (300 and above) are left to the caller, whole. Used for one call, by one thread at a time.
template <typename T>
class RecordReader : public http::BodySink {
 public:
  bool Begin(int status, const http::Headers&, std::optional<std::size_t>) final {
    if (status >= 300) return false;
    begin(status);
    return true;
  }

  // The records go to `sink` as they are read, instead of into the list Records returns. Set
  // before the call; `sink` must outlive the reading.
  void SendTo(RecordSink<T>& sink) { sink_ = &sink; }

  // Reads `response`, whose status is below 300, its records going to the sink. Errors are
  // returned unwrapped; the caller adds the operation's parse-failure text. A platform failure
  // reported inside the stream is an APIError (As<APIError> finds it on the returned error
  // itself); the sink may then hold records that came before it.
  Result<void> Read(const http::HttpResponse& response) {
    if (!response.streamed) {
      begin(response.status);
      Write(response.body);
    }
    return finish();
  }

  // Read, with the records gathered into one list.
  Result<std::vector<T>> Records(const http::HttpResponse& response) {
    if (auto read = Read(response); !read) return Fail(read.error());
    return std::move(gathered_).Take();
  }

 protected:
  // A new answer begins: forget any earlier one.
  virtual void start(int status) = 0;
  // The body has ended.
  virtual Result<void> finish() = 0;
  // Where the records of the answer go.
  RecordSink<T>& sink() { return *sink_; }

 private:
  void begin(int status) {
    sink_->Restart();
    start(status);
  }

  RecordGatherer<T> gathered_;
  RecordSink<T>* sink_ = &gathered_;
};

// A request body whose record kind depends on the API version.
using RequestBody = std::variant<AppFilter, AppInstanceFilter, DeleteAppInput, DeleteAppInstanceInput>;

// Implementations hold no mutable state and are safe for concurrent use.
class Dialect {
 public:
  virtual ~Dialect() = default;

  // How records are encoded and decoded on the wire.
  virtual ApiVersion Version() const = 0;

  virtual RequestBody ShowAppInstanceBody(const AppInstanceKey& key, const AppKey& appKey,
                                          const std::string& region) const = 0;
  virtual RequestBody DeleteAppBody(const AppKey& key, const std::string& region) const = 0;
  virtual RequestBody DeleteAppInstanceBody(const AppInstanceKey& key, const std::string& region) const = 0;

  // Readers of the apps and of the app instances of one answer.
  virtual std::unique_ptr<RecordReader<App>> AppReader() const = 0;
  virtual std::unique_ptr<RecordReader<AppInstance>> AppInstanceReader() const = 0;
};

}  // namespace ulvane::sdk
