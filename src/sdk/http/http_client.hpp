#pragma once
// The HTTP client the transport and the login exchange send through: one request in, one
// response out, its body read whole or handed to a sink while it arrives. NewHttpClient builds the
// real one over libcurl; tests may implement HttpClient.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "sdk/http/time_limits.hpp"

namespace ulvane::sdk::http {

// Header fields in the order they were added. Names compare without regard to letter case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // Replaces the value of the first field called `name` (keeping its position) and drops any
  // later fields of that name; appends a new field when there is none.
  void Set(std::string_view name, std::string value);
  // Appends a field even when one of that name exists (responses may repeat a header).
  void Add(std::string_view name, std::string value);
  void Remove(std::string_view name);

  // The first value of `name`, or none.
  std::optional<std::string> Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent as is; empty means no body
  // Which time limits the attempt runs under (see TimeLimits).
  AnswerKind answer = AnswerKind::Query;
};

// Builds a request after checking that `method` is an HTTP token and that `url` parses as an
// absolute URL. Errors: `invalid method "<method>"`, `parse "<url>": <reason>` (the URL with any password
// masked).
Result<HttpRequest> NewRequest(std::string_view method, std::string_view url, std::string body = {});

struct HttpResponse {
  int status = 0;
  Headers headers;   // of the final response
  std::string body;  // read whole; a gzip-compressed answer is decoded
  // The body went to the request's BodySink instead, and `body` is empty.
  bool streamed = false;
  // Copies of the request the HTTP client sent again by itself within this attempt, on a fresh
  // connection after a reused one closed before any answer: each earlier copy may have been
  // carried out by the platform.
  int resends = 0;
  // Set by the transport: attempts before this one that ended without an answer the platform
  // could be judged by (a transport error, or a gateway's 502 or 504), and the copies the HTTP
  // client re-sent by itself (`resends` of every attempt), so the platform may have carried out
  // the request already.
  int unansweredAttempts = 0;
};

// Takes a response body piece by piece while it arrives, so that a large answer need not be
// held whole. Used by one call at a time; several attempts of one call (retries) may pass
// through it, each announced by Begin.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // A response arrived: its status, headers and announced length (none when not announced;
  // with gzip, the compressed length). Called once per attempt that got a response, before any
  // byte of its body, and also for a response without body. Returns whether this body goes to
  // the sink (true; the response then reads `streamed`) or into HttpResponse::body (false).
  // Begin forgets whatever an earlier attempt wrote.
  virtual bool Begin(int status, const Headers& headers, std::optional<std::size_t> announced) = 0;
  // The next bytes of the body, decoded. An exception ends the transfer with a transport error.
  virtual void Write(std::string_view bytes) = 0;
};

// Payload of a transport error that happened after the response status arrived, while its body
// was being read; `reason` is the failure alone, without method and URL. Find it with As<>().
struct BodyReadFailure {
  std::string reason;
};

// Sends requests. Implementations must be safe for concurrent calls from several threads.
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends `request` and reads the whole response. Any status is a response, not an error.
  // Fails (a transport error) when the request cannot be sent or the response not read in full:
  // connection or name-resolution failure, TLS failure, one of the client's time limits, or the end of
  // `ctx` (its deadline bounds the attempt; its cancellation aborts it). The error text reads
  // `METHOD "URL": reason` with any password in the URL masked, and never contains a header
  // value or body. When `ctx` ended, Is(err, ErrCanceled / ErrDeadlineExceeded) holds; when the
  // body could not be read in full, the error carries a BodyReadFailure.
  virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) = 0;

  // As Do, with the body of a response `sink` accepts written to it as it arrives. The default
  // reads the body whole through Do and then hands it over in one piece.
  virtual Result<HttpResponse> DoStreaming(const Context& ctx, const HttpRequest& request, BodySink& sink);

  // Closes the connections that no call is using right now. Calls in flight are not disturbed.
  virtual void CloseIdleConnections() = 0;
};

using HttpClientPtr = std::shared_ptr<HttpClient>;

struct HttpClientOptions {
  // The limits of every attempt; the request's AnswerKind picks the whole-request or the idle
  // limit. Exceeding one fails the attempt with a transport error naming the limit.
  TimeLimits limits;
  // Every URL the caller will fetch starts with "http://": OpenSSL's error texts and its tables of
  // cipher and digest names are then not loaded (when this is the process's first client and no
  // proxy variable is set). A TLS request still works, its failures named by OpenSSL's error
  // codes instead.
  bool plainHttpOnly = false;
};

// Whether `url` starts with "http://" (in any case): a request to it uses no TLS, a proxy aside.
bool PlainHttpURL(std::string_view url);

// The libcurl client. TLS peer and host-name verification are always on; OpenSSL's system
// configuration is read before the first request that may use TLS (an https URL, or any URL
// with a proxy variable set). When set and not empty, the environment variables SSL_CERT_FILE
// and SSL_CERT_DIR (read here, once) replace the default CA file and CA directory. Proxies come
// from the standard environment variables (http_proxy, https_proxy, all_proxy, no_proxy) as
// libcurl reads them. Only http and https URLs are fetched; redirects are not followed (a 3xx
// is returned as the response). Requests ask for gzip ("Accept-Encoding: gzip" unless the
// request sets its own). Connections are kept for reuse by later calls. The first call of this function
// initialises libcurl for the process and, when SIGPIPE still has its default action, sets it to be ignored
// (a peer closing a TLS connection must not end the program).
HttpClientPtr NewHttpClient(HttpClientOptions options = {});

// `url` with the password of its user part, if any, replaced by "xxxxx"; for messages and logs.
std::string RedactURL(std::string_view url);

}  // namespace ulvane::sdk::http
