#pragma once
// The one road from a client operation to the platform: encode the body once, add the JSON
// headers and the provider's header, trace when a logger is set, and send through a retrying
// loop with exponential back-off. Also the reader of bodies made of concatenated JSON values.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/api_version.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/logger.hpp"
#include "sdk/codec/json.hpp"
#include "sdk/http/auth.hpp"
#include "sdk/http/http_client.hpp"
#include "sdk/http/retry_options.hpp"

namespace ulvane::sdk::http {

// The wait between attempts: returns nothing after `d`, or the context's error when it ends
// first.
using Sleeper = std::function<Result<void>(const Context&, Duration)>;
// Fractions uniform in [0, 1) for the back-off jitter.
using RandomSource = std::function<double()>;

// The process-wide jitter source; safe for concurrent use.
double ProcessRandomFraction();

// The outside world of the retry loop, replaceable in tests.
struct TransportHooks {
  Sleeper sleep = [](const Context& ctx, Duration d) { return SleepFor(ctx, d); };
  RandomSource random = ProcessRandomFraction;
  // Receives each whole line of the retry loop ("YYYY/MM/DD HH:MM:SS [DEBUG] ...\n"); only used
  // when the transport has a logger.
  LineSink retryLog = StderrSink();
  // Receives one message (no timestamp, no line end) for each retry the loop is about to make,
  // whether or not there is a logger; none: retries go unannounced.
  std::function<void(std::string_view)> announce;
};

// What one call is: which time limits its answer runs under, and how its retries are named.
struct CallPurpose {
  AnswerKind answer = AnswerKind::Query;
  std::string operation;  // "CreateAppInstance"; empty: the method and URL name the call
  std::string where;      // "ORG:CLOUDLET" of the instance concerned, when there is one
  // What the trace shows of the encoded request body instead of the body itself (a body with
  // secrets in it shows them hidden); none: the body as sent. Never changes what is sent.
  std::function<std::string(std::string_view body)> traceBody;
};

// The wait after the attempt numbered `n` (from 0): base = InitialDelay * trunc(Multiplier^n),
// bounded to [0, MaxDelay] (saturating instead of overflowing), plus
// trunc(trunc(base * r) * 0.1) of jitter for r in [0, 1).
Duration Backoff(const RetryOptions& options, int64_t n, double r);

// Re-indents one JSON value with two blanks per level and no line prefix; fails when `json`
// is not exactly one valid JSON value (white space around it allowed).
Result<std::string> IndentJSON(std::string_view json);

// Built for one client operation and used by one thread; the HTTP client and the provider it
// holds are shared and safe for concurrent use.
class Transport {
 public:
  Transport(RetryOptions options, HttpClientPtr httpClient, AuthProviderPtr authProvider, LoggerPtr logger,
            TransportHooks hooks = {});

  // Sends `method` to `url` with `encodedBody` (none: no body), retrying transport errors and
  // the retryable statuses. The same bytes and headers go out on every attempt: "Content-Type"
  // and "Accept" set to "application/json", plus what the provider attached once.
  // Returns the first response whose status is not retryable, whatever its status. Errors:
  //   "failed to create request: <cause>"  (bad method or URL; nothing sent)
  //   "failed to attach auth: <cause>"     (nothing sent, nothing traced)
  //   "HTTP request failed: <cause>" around
  //     "<METHOD> <URL> giving up after <n> attempt(s): <last error>" (last attempt a transport error),
  //     "<METHOD> <URL> giving up after <n> attempt(s)"               (last attempt a retryable status), or
  //     the context's own error when it ends (or is stopped) during a wait between attempts or
  //     before an attempt starts. A stop lets an attempt in flight finish; an abort ends it.
  // With a logger: the trace "=== HTTP REQUEST ===", "<METHOD> <URL>", "Request Body:\n<body>" (re-indented;
  // "Request Body: <body>" compact when it cannot be), and after success "=== HTTP RESPONSE ===",
  // "<METHOD> <URL> -> <status>" go through the logger; the retry loop's own lines go to hooks.retryLog.
  // Headers and response bodies are never traced; URLs are traced with any password masked, the
  // body as the purpose's traceBody shows it.
  // With a `sink`, the body of each attempt's response whose status is not retried is offered to
  // it (BodySink::Begin) and, when taken, written to it as it arrives.
  //
  // Before each retry, hooks.announce (when set) receives
  //   "OPERATION[ on WHERE] failed (status N|<transport error>); retrying in WAIT (attempt n of max)".
  // The response returned tells in unansweredAttempts how many attempts before it ended without
  // an answer (see HttpResponse).
  //
  // A final answer of status 401 whose provider can renew its token (AuthProvider::Renew) is
  // followed by a fresh Attach and the retry loop once more; the unanswered attempts of both runs
  // add up. A second 401 is returned as it is; a failed login fails as "failed to attach auth".
  Result<HttpResponse> Call(const Context& ctx, std::string_view method, const std::string& url,
                            std::optional<std::string> encodedBody, BodySink* sink = nullptr);

  // Encodes `record` as compact JSON for `version` and calls the above. An encoding failure
  // returns "failed to marshal request body: <cause>".
  template <typename T>
  Result<HttpResponse> Call(const Context& ctx, std::string_view method, const std::string& url,
                            const T& record, ApiVersion version, BodySink* sink = nullptr) {
    auto encoded = EncodeJSON(record, version);
    if (!encoded) return Fail(Wrap(encoded.error(), "failed to marshal request body"));
    return Call(ctx, method, url, std::optional<std::string>(std::move(*encoded)), sink);
  }

  // Sets what the following calls are (default: a query named by its method and URL).
  void SetPurpose(CallPurpose purpose) { purpose_ = std::move(purpose); }

 private:
  Result<HttpResponse> retryLoop(const Context& ctx, const HttpRequest& request, BodySink* sink);
  void retryLogf(std::string_view message) const;

  RetryOptions options_;
  HttpClientPtr httpClient_;
  AuthProviderPtr authProvider_;
  LoggerPtr logger_;
  TransportHooks hooks_;
  CallPurpose purpose_;
};

// A transport for one operation. `authProvider` and `logger` may be null; a null `httpClient`
// is replaced by NewHttpClient() with its defaults.
Transport NewTransport(RetryOptions options, HttpClientPtr httpClient, AuthProviderPtr authProvider,
                       LoggerPtr logger, TransportHooks hooks = {});

// Reads `body` as a sequence of complete JSON values (objects, arrays, strings, numbers, ...),
// with or without white space between them, and calls `callback` with exactly the bytes of each
// value in order. A callback error stops the reading and is returned unchanged. An empty or
// all-white-space body succeeds without a call. Bad syntax or a body ending inside a value
// returns "failed to decode JSON line: <decoder error>" after the callbacks for the complete values before
// it.
Result<void> ParseJSONLines(std::string_view body,
                            const std::function<Result<void>(std::string_view)>& callback);

// One value of a body read by ReadJSONValues, valid during the callback only.
class JSONLineValue {
 public:
  JSONLineValue(const void* parsed, std::string_view text) : parsed_(parsed), text_(text) {}

  // Whether the value is an array.
  bool IsArray() const;
  // Length of the value's text in bytes.
  std::size_t Size() const { return text_.size(); }
  // DecodeJSON<T>(text of the value, version), without parsing the value again when it could be
  // handed over parsed.
  template <typename T>
  Result<T> Decode(ApiVersion version) const {
    if (parsed_) return DecodeParsedJSON<T>(detail::JsonValue(parsed_), version);
    return DecodeJSON<T>(text_, version);
  }
  // Decode<T> into `out`, a default-constructed T.
  template <typename T>
  Result<void> DecodeInto(T& out, ApiVersion version) const {
    if (parsed_) return DecodeParsedJSONInto(detail::JsonValue(parsed_), version, out);
    return DecodeJSONInto(text_, version, out);
  }

 private:
  const void* parsed_;     // the parsed value, or null
  std::string_view text_;  // the value's bytes when it is not parsed
};

// ParseJSONLines for large answers: the same values, the same errors, but each value is parsed
// once, from `body` where it lies when its spare capacity holds kJSONPadding bytes, and in
// batches of a few megabytes, so the parser's memory stays small whatever the body's size. A
// value that does not fit a batch, or a body that needs the leniencies of ParseJSONLines (bytes
// that are not UTF-8, numbers beyond 64 bits, lone surrogate escapes), goes on through
// ParseJSONLines' own road from the first value not yet handed over. For a body larger than a
// batch with several faults, the first fault in stream order is reported.
Result<void> ReadJSONValues(const std::string& body,
                            detail::FunctionRef<Result<void>(const JSONLineValue&)> callback);

// The bytes JSONValueReader gathers before it reads the whole lines among them.
inline constexpr std::size_t kJSONStreamBatch = std::size_t{256} << 10;

// Where a JSONValueReader reading on several threads puts the values: those of each batch of
// whole lines go to a part of their own, taken on one thread (not necessarily the caller's),
// and the parts come back one at a time, on the caller's thread, in stream order.
class JSONValueParts {
 public:
  class Part {
   public:
    virtual ~Part() = default;
    // The next value of the part's batch; an error stops the reading, as the callback's does.
    virtual Result<void> Take(const JSONLineValue& value) = 0;
  };
  virtual ~JSONValueParts() = default;
  // A part for the next batch; called on the caller's thread.
  virtual std::unique_ptr<Part> NewPart() = 0;
  // The next part in stream order, after its last value (the refused one, if it refused).
  virtual void Join(std::unique_ptr<Part> part) = 0;
};

// The threads a JSONValueReader may read on: the processors this process may use (its affinity
// mask, a cgroup CPU quota), at most four.
unsigned JSONReadThreads();

// ReadJSONValues for a body that arrives in pieces: the same values in the same order, each
// parsed once, and the same result, while only the part of the body not yet handed over is
// held. Whole lines are read whenever about `batch` bytes have gathered. A body with no line
// break between its values, or one that needs the leniencies of ParseJSONLines, is held from
// the first value not yet handed over and read at the end, as ReadJSONValues reads it. With
// several faults, the first in stream order is reported.
//
// With parts and more than one thread, the batches are read side by side by worker threads,
// while the caller's thread goes on taking the body: the parse, and whatever the parts do with
// the values, no longer hold up the transfer, and a long answer is read on several processors.
// Until the first batch that is not whole values (a value cut by the batch's end, a fault): from
// there on the rest is read on the caller's thread, as with one thread. Threads are started by
// the first batch, so a short answer never starts one.
class JSONValueReader {
 public:
  using Callback = std::function<Result<void>(const JSONLineValue&)>;
  explicit JSONValueReader(Callback callback, std::size_t batch = kJSONStreamBatch);
  // `parts` must outlive the reader.
  JSONValueReader(JSONValueParts& parts, unsigned threads, std::size_t batch = kJSONStreamBatch);
  ~JSONValueReader();
  JSONValueReader(const JSONValueReader&) = delete;
  JSONValueReader& operator=(const JSONValueReader&) = delete;

  // The next bytes of the body; complete values among them may be handed over now. After a
  // callback error, later bytes are dropped.
  void Write(std::string_view bytes);
  // The end of the body: hands over what is left and returns the first callback error
  // unchanged, or the decoding failure ("failed to decode JSON line: ..."), or success. Every
  // part has been joined when it returns.
  Result<void> Finish();

 private:
  struct State;
  struct Workers;
  std::unique_ptr<State> state_;  // keeps the parser out of this header
};

// The most bytes ReadJSONValues parses at once.
inline constexpr std::size_t kJSONLinesBatch = std::size_t{4} << 20;

}  // namespace ulvane::sdk::http
