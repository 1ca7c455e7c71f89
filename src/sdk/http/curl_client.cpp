#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>

#include "base/format.hpp"
#include "sdk/http/curl_library.hpp"
#include "sdk/http/http_client.hpp"

namespace ulvane::sdk::http {

namespace {

using namespace std::chrono_literals;

// libcurl's entry points, once NewHttpClient has loaded it: nothing here runs before that.
const CurlLibrary& curlApi() {
  return **Curl();
}

// How often a running transfer looks at its context; bounds the delay of an abort.
constexpr auto kCancelCheck = 20ms;
// Idle handles kept for reuse; more than this many at once are closed when their call ends.
constexpr size_t kMaxIdle = 32;
// Bytes libcurl reads from the socket at most at once.
constexpr long kReceiveBuffer = 512L << 10;

// The variables libcurl takes a proxy from (no_proxy aside, which only narrows them).
bool proxyFromEnvironment() {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

// libcurl's initialisation would have OpenSSL read the system configuration file, load its error
// texts, fill its tables of cipher and digest names and register its clean-up at exit. Each is
// settled first here: the configuration is read only when a request may use TLS
// (loadTlsConfiguration); the error texts and the name tables are left out when the first client
// promised plain http only and no proxy is set (TLS itself fetches its algorithms without them);
// nothing is freed at exit, which the system does anyway.
void initOnce(bool plainHttpOnly) {
  static std::once_flag once;
  std::call_once(once, [plainHttpOnly] {
    uint64_t openssl = OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT;
    if (plainHttpOnly && !proxyFromEnvironment()) {
      openssl |= OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                 OPENSSL_INIT_NO_ADD_ALL_DIGESTS;
    }
    OPENSSL_init_crypto(openssl, nullptr);
    curlApi().global_init(CURL_GLOBAL_DEFAULT);
    // Transfers run with CURLOPT_NOSIGNAL, so a write to a socket the peer closed (OpenSSL does
    // not use MSG_NOSIGNAL) would otherwise end the process. A handler someone installed stays.
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
        current.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
}

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The system configuration of OpenSSL, read as OpenSSL's own default initialisation reads it
// (OPENSSL_CONF or the default file, its default section; a missing file or a failing module
// does not stop the program), before the first TLS context is made: what it sets (protocol
// versions, ciphers, providers) applies to every connection.
void loadTlsConfiguration() {
  static std::once_flag once;
  std::call_once(once, [] {
    CONF_modules_load_file(
        nullptr, nullptr,
        CONF_MFLAGS_DEFAULT_SECTION | CONF_MFLAGS_IGNORE_MISSING_FILE | CONF_MFLAGS_IGNORE_RETURN_CODES);
  });
}

// DNS results and TLS sessions are shared between the handles of one client; the connection
// cache is not (libcurl's shared connection cache is unsafe across threads).
class Share {
 public:
  Share() : handle_(curlApi().share_init()) {
    if (!handle_) return;
    curlApi().share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curlApi().share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curlApi().share_setopt(handle_, CURLSHOPT_USERDATA, this);
    curlApi().share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curlApi().share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() {
    if (handle_) curlApi().share_cleanup(handle_);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* Get() const { return handle_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mutexes_[index(data)].unlock();
  }
  static size_t index(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  CURLSH* handle_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// One easy handle driven through its own multi handle: the multi handle keeps the handle's
// connections alive between calls and lets a transfer be polled so that a cancelled context
// stops it promptly. Used by one call at a time.
struct Lane {
  CURLM* multi = curlApi().multi_init();
  CURL* easy = curlApi().easy_init();
  ~Lane() {
    if (easy) curlApi().easy_cleanup(easy);
    if (multi) curlApi().multi_cleanup(multi);
  }
  bool Ok() const { return multi && easy; }
};

struct Received {
  CURL* easy = nullptr;  // the transfer, for its announced length
  std::string body;
  Headers headers;
  std::optional<Clock::time_point> handshakeStarted;  // a TLS handshake of a new connection began
  BodySink* sink = nullptr;                           // offered the body, when set
  bool begun = false;                                 // the sink has been told of the response
  bool toSink = false;                                // and took its body
  int blockStatus = 0;                                // status of the header block being read
  bool answerBegun = false;                           // the final status line and headers are in
  Clock::time_point lastByte = Clock::now();          // of the answer, headers included
  int requestsSent = 0;                               // request header blocks that went out
  int freshRetries = 0;                               // libcurl's own "retrying a fresh connect"
};

// libcurl sends a request again by itself, on a fresh connection, when a reused one closes
// before any byte of the answer: the platform may have carried out the first copy, so each copy
// counts. Seen here as a second request header block, or as libcurl's note that it retries.
int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* received = static_cast<Received*>(user);
  const std::string_view text(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    // A proxy tunnel's CONNECT is not the request.
    if (!text.starts_with("CONNECT ")) ++received->requestsSent;
  } else if (type == CURLINFO_TEXT && text.find("retrying a fresh connect") != std::string_view::npos) {
    ++received->freshRetries;
  }
  return 0;
}

// Tells the sink of the response whose body is about to arrive (or has none).
void beginSink(Received& received) {
  received.begun = true;
  long status = 0;
  curlApi().easy_getinfo(received.easy, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t announced = -1;
  curlApi().easy_getinfo(received.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  std::optional<size_t> length;
  if (announced >= 0) length = static_cast<size_t>(announced);
  received.toSink = received.sink->Begin(static_cast<int>(status), received.headers, length);
}

// libcurl builds the TLS context of a new connection just before its handshake: the moment the
// handshake limit counts from.
CURLcode onTlsContext(CURL*, void*, void* user) {
  static_cast<Received*>(user)->handshakeStarted = Clock::now();
  return CURLE_OK;
}

// Room kept after the body, so the JSON parser can read it where it lies (kJSONPadding).
constexpr size_t kBodyPadding = 64;
// The largest announced length the first buffer is sized for at once; a larger announcement
// (true or not) grows the buffer as the bytes really arrive.
constexpr curl_off_t kMaxPresized = curl_off_t{256} << 20;

// Buffers from this size on are backed by huge pages where the system allows it: a large answer
// then costs a few page faults instead of one per 4 KB.
constexpr size_t kHugePage = size_t{2} << 20;

void reserveBody(std::string& body, size_t capacity) {
  body.reserve(capacity);
  if (body.capacity() < 2 * kHugePage) return;
  auto begin = (reinterpret_cast<uintptr_t>(body.data()) + kHugePage - 1) & ~(kHugePage - 1);
  auto end = (reinterpret_cast<uintptr_t>(body.data()) + body.capacity()) & ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// The body goes to the sink that took it, or grows into a buffer sized from the announced length
// when there is one (no copies while it arrives), always with kBodyPadding bytes of room after
// it. Running out of memory, or a sink that throws, fails the transfer (a write error) rather
// than throwing through libcurl.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* received = static_cast<Received*>(user);
  std::string& body = received->body;
  size_t n = size * count;
  received->lastByte = Clock::now();
  try {
    if (received->sink && !received->begun) beginSink(*received);
    if (received->toSink) {
      received->sink->Write(std::string_view(data, n));
      return n;
    }
    if (body.empty() && received->easy) {
      curl_off_t announced = -1;
      curlApi().easy_getinfo(received->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      if (announced > 0 && announced <= kMaxPresized)
        reserveBody(body, static_cast<size_t>(announced) + kBodyPadding);
    }
    if (body.capacity() - body.size() < n + kBodyPadding) {
      reserveBody(body, std::max(2 * body.capacity(), body.size() + n + kBodyPadding));
    }
    body.append(data, n);
  } catch (const std::exception&) {
    return 0;
  }
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* received = static_cast<Received*>(user);
  std::string_view line(data, size * count);
  received->lastByte = Clock::now();
  // A new status line starts a new header block (after "100 Continue", for example); only the
  // final response's headers are kept.
  if (line.starts_with("HTTP/")) {
    received->headers = Headers();
    received->blockStatus = 0;
    if (size_t space = line.find(' '); space != std::string_view::npos && space + 4 <= line.size()) {
      for (char c : line.substr(space + 1, 3)) {
        received->blockStatus = c >= '0' && c <= '9' ? received->blockStatus * 10 + (c - '0') : 0;
      }
    }
    return size * count;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // The blank line ending a final (not 1xx) header block: the answer has begun.
  if (line.empty() && received->blockStatus >= 200) received->answerBegun = true;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  received->headers.Add(line.substr(0, colon), std::string(value));
  return size * count;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::none_of(name.begin(), name.end(),
                      [](unsigned char c) { return c <= ' ' || c == ':' || c >= 0x7f; });
}

bool validHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](unsigned char c) { return c == '\r' || c == '\n' || c == 0; });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curlApi().slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& line) {
  curl_slist* next = curlApi().slist_append(list.get(), line.c_str());
  if (!next) return false;
  list.release();
  list.reset(next);
  return true;
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(HttpClientOptions options)
      : options_(options),
        caFile_(envOrEmpty("SSL_CERT_FILE")),
        caDir_(envOrEmpty("SSL_CERT_DIR")),
        proxy_(proxyFromEnvironment()) {}

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) override {
    return send(ctx, request, nullptr);
  }

  Result<HttpResponse> DoStreaming(const Context& ctx, const HttpRequest& request, BodySink& sink) override {
    return send(ctx, request, &sink);
  }

  void CloseIdleConnections() override {
    std::vector<std::unique_ptr<Lane>> closing;
    {
      std::lock_guard lock(mu_);
      closing.swap(idle_);
    }
  }

  ~CurlClient() override {
    // Handles go before the share they use.
    idle_.clear();
  }

 private:
  Result<HttpResponse> send(const Context& ctx, const HttpRequest& request, BodySink* sink) {
    auto failure = [&](const std::string& reason) {
      return Error(fmt::format("{} \"{}\": {}", request.method, RedactURL(request.url), reason));
    };
    if (auto err = ctx.Err()) return Fail(Error::WithCause(failure(err->Message()).Message(), *err));

    Slist headers;
    if (auto err = buildHeaders(request, headers)) return Fail(failure(*err));
    if (proxy_ || !PlainHttpURL(request.url)) loadTlsConfiguration();

    std::unique_ptr<Lane> lane = acquire();
    if (!lane || !lane->Ok()) return Fail(failure("cannot create a transfer handle"));

    Received received;
    received.easy = lane->easy;
    received.sink = sink;
    char errbuf[CURL_ERROR_SIZE] = {};
    if (!configure(*lane, request, headers.get(), received, errbuf)) {
      return Fail(failure("cannot configure the transfer"));
    }

    auto outcome = perform(*lane, ctx, received, options_.limits, request.answer);
    long status = 0;
    curlApi().easy_getinfo(lane->easy, CURLINFO_RESPONSE_CODE, &status);
    // A response without body has not been shown to the sink yet.
    if (outcome.code == CURLE_OK && !outcome.contextEnded && !outcome.handshakeTimedOut &&
        !outcome.limitHit && sink && !received.begun) {
      beginSink(received);
    }
    // The handle must not point at this call's buffers once it goes back to the pool.
    curlApi().easy_reset(lane->easy);
    release(std::move(lane));

    if (outcome.contextEnded) {
      return Fail(
          Error::WithCause(failure(outcome.contextEnded->Message()).Message(), *outcome.contextEnded));
    }
    if (outcome.handshakeTimedOut) return Fail(failure("TLS handshake timeout"));
    if (outcome.limitHit) {
      if (status != 0) {
        return Fail(
            Error::WithPayload(failure(*outcome.limitHit).Message(), BodyReadFailure{*outcome.limitHit}));
      }
      return Fail(failure(*outcome.limitHit));
    }
    if (outcome.code != CURLE_OK) {
      // A transfer that failed as the context ended reads as the context's end.
      if (auto err = ctx.AbortErr()) return Fail(Error::WithCause(failure(err->Message()).Message(), *err));
      std::string reason =
          errbuf[0] ? std::string(errbuf) : std::string(curlApi().easy_strerror(outcome.code));
      while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
      if (status != 0) {
        return Fail(Error::WithPayload(failure(reason).Message(), BodyReadFailure{reason}));
      }
      return Fail(failure(reason));
    }
    HttpResponse response;
    response.status = static_cast<int>(status);
    response.headers = std::move(received.headers);
    response.body = std::move(received.body);
    response.streamed = received.toSink;
    response.resends = std::max(received.requestsSent - 1, received.freshRetries);
    return response;
  }

  struct Outcome {
    CURLcode code = CURLE_OK;
    std::optional<Error> contextEnded;
    bool handshakeTimedOut = false;
    std::optional<std::string> limitHit;  // the answer-start or idle limit, in words
  };

  std::unique_ptr<Lane> acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto lane = std::move(idle_.back());
        idle_.pop_back();
        return lane;
      }
    }
    return std::make_unique<Lane>();
  }

  void release(std::unique_ptr<Lane> lane) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(lane));
  }

  static std::optional<std::string> buildHeaders(const HttpRequest& request, Slist& list) {
    for (const auto& f : request.headers.Fields()) {
      if (!validHeaderName(f.name)) return fmt::format("invalid header field name \"{}\"", f.name);
      if (!validHeaderValue(f.value)) return fmt::format("invalid header field value for \"{}\"", f.name);
      // "Name;" is libcurl's way to send a header with an empty value.
      if (!append(list, f.value.empty() ? f.name + ";" : f.name + ": " + f.value)) return "out of memory";
    }
    // Only what the caller set goes out: drop libcurl's own defaults.
    if (!request.headers.Has("Accept") && !append(list, "Accept:")) return "out of memory";
    if (!request.headers.Has("Content-Type") && !append(list, "Content-Type:")) return "out of memory";
    if (!append(list, "Expect:")) return "out of memory";
    return std::nullopt;
  }

  bool configure(Lane& lane, const HttpRequest& request, curl_slist* headers, Received& received,
                 char* errbuf) {
    CURL* h = lane.easy;
    bool ok = true;
    auto set = [&](CURLoption opt, auto value) {
      ok = ok && curlApi().easy_setopt(h, opt, value) == CURLE_OK;
    };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile_.empty()) set(CURLOPT_CAINFO, caFile_.c_str());
    if (!caDir_.empty()) set(CURLOPT_CAPATH, caDir_.c_str());
    if (share_.Get()) set(CURLOPT_SHARE, share_.Get());
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_WRITEFUNCTION, &onBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&received));
    // Large answers arrive in few, large reads: libcurl's 16 KB default means one receive call
    // (and one wake-up of the readers) per 16 KB. The buffer is allocated per handle, and only the
    // part a read fills is ever touched.
    set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
    set(CURLOPT_HEADERFUNCTION, &onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&received));
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HTTPHEADER, headers);
    set(CURLOPT_SSL_CTX_FUNCTION, &onTlsContext);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&received));
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    // Verbose only feeds onDebug, which counts the copies of the request that went out.
    set(CURLOPT_DEBUGFUNCTION, &onDebug);
    set(CURLOPT_DEBUGDATA, static_cast<void*>(&received));
    set(CURLOPT_VERBOSE, 1L);
    // gzip only: cheap for servers to produce (brotli at its usual settings is not), and the
    // body is decoded even when the caller sent an Accept-Encoding of its own.
    set(CURLOPT_ACCEPT_ENCODING, "gzip");

    if (request.method == "GET" && request.body.empty()) {
      set(CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(CURLOPT_POSTFIELDS, request.body.data());
      if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    set(CURLOPT_CONNECTTIMEOUT_MS, toMillis(options_.limits.Connect));
    // The context's deadline is watched by the transfer loop, not given to libcurl: a limit of
    // libcurl's that stood for the deadline could fire a moment before it and read as a plain
    // timeout instead of the context's end.
    if (request.answer == AnswerKind::Query && options_.limits.Query > Duration::zero()) {
      set(CURLOPT_TIMEOUT_MS, std::max(1L, toMillis(options_.limits.Query)));
    }
    return ok;
  }

  static long toMillis(Duration d) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return static_cast<long>(std::clamp<int64_t>(ms, 0, std::numeric_limits<long>::max()));
  }

  // Drives the transfer and enforces the limits libcurl has no option for: the TLS handshake,
  // the start of the answer and, for a progress answer, the silence between two bytes.
  static Outcome perform(Lane& lane, const Context& ctx, const Received& received, const TimeLimits& limits,
                         AnswerKind answer) {
    Outcome out;
    std::optional<Clock::time_point> sent;  // the request went out on a connection
    if (curlApi().multi_add_handle(lane.multi, lane.easy) != CURLM_OK) {
      out.code = CURLE_FAILED_INIT;
      return out;
    }
    int running = 1;
    for (;;) {
      if (curlApi().multi_perform(lane.multi, &running) != CURLM_OK) {
        out.code = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int queued = 0;
        out.code = CURLE_GOT_NOTHING;
        while (CURLMsg* msg = curlApi().multi_info_read(lane.multi, &queued)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == lane.easy) out.code = msg->data.result;
        }
        break;
      }
      // A stop lets the transfer finish (the platform goes on with an accepted request anyway);
      // only an abort or the deadline ends it.
      if (auto err = ctx.AbortErr()) {
        out.contextEnded = *err;
        break;
      }
      if (limits.TLSHandshake > Duration::zero() &&
          handshakeStalled(lane.easy, received, limits.TLSHandshake)) {
        out.handshakeTimedOut = true;
        break;
      }
      if (auto hit = limitHit(lane.easy, received, limits, answer, sent)) {
        out.limitHit = std::move(hit);
        break;
      }
      const int wait = static_cast<int>(std::chrono::milliseconds(kCancelCheck).count());
      if (curlApi().multi_poll(lane.multi, nullptr, 0, wait, nullptr) != CURLM_OK) {
        out.code = CURLE_FAILED_INIT;
        break;
      }
    }
    curlApi().multi_remove_handle(lane.multi, lane.easy);
    return out;
  }

  static std::optional<std::string> limitHit(CURL* easy, const Received& received, const TimeLimits& limits,
                                             AnswerKind answer, std::optional<Clock::time_point>& sent) {
    const Clock::time_point now = Clock::now();
    if (!received.answerBegun) {
      if (limits.AnswerStart <= Duration::zero()) return std::nullopt;
      if (!sent) {
        curl_off_t ready = 0;
        curlApi().easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &ready);
        if (ready > 0) sent = now;
        return std::nullopt;
      }
      if (now - *sent <= limits.AnswerStart) return std::nullopt;
      return fmt::format("no answer began within {}", FormatDuration(limits.AnswerStart));
    }
    if (answer != AnswerKind::Progress || limits.Idle <= Duration::zero()) return std::nullopt;
    if (now - received.lastByte <= limits.Idle) return std::nullopt;
    return fmt::format("the answer stalled: nothing received for {}", FormatDuration(limits.Idle));
  }

  static bool handshakeStalled(CURL* easy, const Received& received, Duration limit) {
    if (!received.handshakeStarted) return false;
    curl_off_t secured = 0;
    curlApi().easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &secured);
    if (secured != 0) return false;
    return Clock::now() - *received.handshakeStarted > limit;
  }

  HttpClientOptions options_;
  std::string caFile_;
  std::string caDir_;
  bool proxy_;  // a proxy variable is set: every request may use TLS
  Share share_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Lane>> idle_;
};

// Stands in when libcurl cannot be loaded: every request fails with the reason.
class UnavailableClient final : public HttpClient {
 public:
  explicit UnavailableClient(Error reason) : reason_(std::move(reason)) {}
  Result<HttpResponse> Do(const Context&, const HttpRequest& request) override {
    return Fail(Errorf("{} \"{}\": {}", request.method, RedactURL(request.url), reason_.Message()));
  }
  void CloseIdleConnections() override {}

 private:
  Error reason_;
};

}  // namespace

bool PlainHttpURL(std::string_view url) {
  constexpr std::string_view kPlain = "http://";
  if (url.size() < kPlain.size()) return false;
  for (size_t i = 0; i < kPlain.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kPlain[i]) return false;
  }
  return true;
}

HttpClientPtr NewHttpClient(HttpClientOptions options) {
  if (auto loaded = Curl(); !loaded) return std::make_shared<UnavailableClient>(loaded.error());
  initOnce(options.plainHttpOnly);
  return std::make_shared<CurlClient>(options);
}

}  // namespace ulvane::sdk::http
