/*
 * Turns one client operation into HTTP attempts and a single result. Call builds the request once,
 * lets the provider add to it, and hands it to retryLoop, which sends that same request until a
 * status outside the retryable list arrives, the retries run out or the context ends. Backoff sets
 * the pause between attempts. After a 401, Call may renew the login and run the loop a second
 * time. The count of unanswered attempts travels on the response, so a caller can tell that an
 * earlier attempt may have taken effect.
 */
#include "sdk/http/transport.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>

#include "base/format.hpp"
#include "base/not_sent.hpp"

namespace ulvane::sdk::http {

// The engine is shared by the whole process and each draw changes its state, so the draw happens
// under the mutex.
double ProcessRandomFraction() {
  static std::mutex mu;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mu);
  // 53 random bits: every value exactly representable and strictly below 1.
  return static_cast<double>(engine() >> 11) * 0x1.0p-53;
}

Duration Backoff(const RetryOptions& options, int64_t n, double r) {
  // A negative MaxDelay counts as 0, which keeps the bounds given to clamp below in order.
  const int64_t cap = std::max<int64_t>(options.MaxDelay.count(), 0);
  // Truncation makes a fractional multiplier grow in steps: 1.5 gives 1, 1, 2, 3, 5 for n from 0
  // to 4.
  const double factor = std::trunc(std::pow(options.Multiplier, static_cast<double>(n)));
  const int64_t unit = options.InitialDelay.count();
  int64_t base = 0;
  if (std::isnan(factor)) {
    base = cap;
  } else {
    // The product is formed in double only to detect that it passes the cap; below the cap the
    // exact integer product is used.
    double product = factor * static_cast<double>(unit);
    // With the default options n = 4 gives 16 s and stays exact, while n = 5 gives 32 s and
    // becomes 30 s.
    if (product >= static_cast<double>(cap)) {
      base = cap;
    } else if (product <= 0) {
      base = 0;
    } else {
      base = unit * static_cast<int64_t>(factor);
      // A very large cap is rounded when converted to double, so the integer product can still
      // land slightly above it.
      base = std::clamp<int64_t>(base, 0, cap);
    }
  }
  // Jitter is added after the cap, so a wait can exceed MaxDelay: a base of 30 s with r = 0.5
  // gives 31.5 s.
  double jitter = std::trunc(static_cast<double>(base) * r) * 0.1;
  return Duration(base + static_cast<int64_t>(jitter));
}

namespace {

// `err`, marked as ending the call before anything was sent; its text and chain unchanged.
Error notSent(const Error& err) {
  return Error::WithCauseAndPayload(err.Message(), err, NotSent{});
}

}  // namespace

Transport::Transport(RetryOptions options, HttpClientPtr httpClient, AuthProviderPtr authProvider,
                     LoggerPtr logger, TransportHooks hooks)
    : options_(std::move(options)),
      httpClient_(std::move(httpClient)),
      authProvider_(std::move(authProvider)),
      logger_(std::move(logger)),
      hooks_(std::move(hooks)) {
  if (!httpClient_) httpClient_ = NewHttpClient();
  // The hooks have defaults, but a caller can hand in emptied ones, and calling an empty
  // std::function throws. Only announce may stay empty, because the loop tests it before use.
  if (!hooks_.sleep) hooks_.sleep = [](const Context& ctx, Duration d) { return SleepFor(ctx, d); };
  if (!hooks_.random) hooks_.random = ProcessRandomFraction;
  if (!hooks_.retryLog) hooks_.retryLog = StderrSink();
}

Transport NewTransport(RetryOptions options, HttpClientPtr httpClient, AuthProviderPtr authProvider,
                       LoggerPtr logger, TransportHooks hooks) {
  return Transport(std::move(options), std::move(httpClient), std::move(authProvider), std::move(logger),
                   std::move(hooks));
}

void Transport::retryLogf(std::string_view message) const {
  if (!logger_) return;
  std::string line = LocalTimestamp();
  line += message;
  line += '\n';
  hooks_.retryLog(line);
}

Result<HttpResponse> Transport::Call(const Context& ctx, std::string_view method, const std::string& url,
                                     std::optional<std::string> encodedBody, BodySink* sink) {
  const bool hasBody = encodedBody.has_value();
  auto request = NewRequest(method, url, hasBody ? std::move(*encodedBody) : std::string());
  if (!request) return Fail(notSent(Wrap(request.error(), "failed to create request")));
  request->answer = purpose_.answer;
  request->headers.Set("Content-Type", "application/json");
  request->headers.Set("Accept", "application/json");

  if (authProvider_) {
    if (auto attached = authProvider_->Attach(ctx, *request); !attached) {
      return Fail(notSent(Wrap(attached.error(), "failed to attach auth")));
    }
  }

  const std::string shownURL = RedactURL(url);
  if (logger_) {
    logger_->Printf("=== HTTP REQUEST ===");
    logger_->Printf("{} {}", method, shownURL);
    if (!request->body.empty()) {
      const std::string traced = purpose_.traceBody ? purpose_.traceBody(request->body) : request->body;
      if (auto indented = IndentJSON(traced)) {
        logger_->Printf("Request Body:\n{}", *indented);
      } else {
        logger_->Printf("Request Body: {}", traced);
      }
    }
  }

  // A 401 reaches the check below only while it is not in RetryableHTTPStatusCodes; if listed, the
  // loop would repeat it with the same token. With a sink, the 401's body may be offered to it
  // before the second run's.
  auto response = retryLoop(ctx, *request, sink);
  // A token the platform stopped accepting (it expired early, or the platform restarted and
  // forgot it): log in again once and repeat. A refusal right after that login stands.
  if (response && response->status == 401 && authProvider_ && authProvider_->Renew(*request)) {
    retryLogf(fmt::format("[DEBUG] {} {}: token refused (status 401); logging in again", method, shownURL));
    // A failure here is not marked as unsent, unlike the first Attach, since the refused request
    // did go out.
    if (auto attached = authProvider_->Attach(ctx, *request); !attached) {
      return Fail(Wrap(attached.error(), "failed to attach auth"));
    }
    // The second run counts from zero and replaces the response, so the first count is kept aside:
    // 1 before the login and 2 after it give 3.
    const int unansweredBefore = response->unansweredAttempts;
    response = retryLoop(ctx, *request, sink);
    if (response) response->unansweredAttempts += unansweredBefore;
  }
  if (!response) return Fail(Wrap(response.error(), "HTTP request failed"));

  if (logger_) {
    logger_->Printf("=== HTTP RESPONSE ===");
    logger_->Printf("{} {} -> {}", method, shownURL, response->status);
  }
  return response;
}

namespace {

// Used by both the loop and FinalBodies, so they agree on which answers are final.
bool retried(const std::vector<int>& codes, int status) {
  return std::find(codes.begin(), codes.end(), status) != codes.end();
}

// A gateway's word that the platform behind it did not answer: it may have acted all the same.
bool gatewayLostAnswer(int status) {
  return status == 502 || status == 504;
}

// The caller's sink sees only the bodies of answers the loop will not retry.
class FinalBodies final : public BodySink {
 public:
  FinalBodies(BodySink& sink, const std::vector<int>& retriedCodes)
      : sink_(sink), retriedCodes_(retriedCodes) {}
  // The status is tested first, so the caller's sink never hears of an answer that is to be
  // retried.
  bool Begin(int status, const Headers& headers, std::optional<std::size_t> announced) override {
    return !retried(retriedCodes_, status) && sink_.Begin(status, headers, announced);
  }
  void Write(std::string_view bytes) override { sink_.Write(bytes); }

 private:
  BodySink& sink_;
  const std::vector<int>& retriedCodes_;
};

}  // namespace

Result<HttpResponse> Transport::retryLoop(const Context& ctx, const HttpRequest& request, BodySink* sink) {
  const std::string what = fmt::format("{} {}", request.method, RedactURL(request.url));
  retryLogf(fmt::format("[DEBUG] {}", what));

  std::optional<FinalBodies> finalBodies;
  if (sink) finalBodies.emplace(*sink, options_.RetryableHTTPStatusCodes);

  int64_t attempts = 0;
  int unanswered = 0;
  const int64_t maxAttempts = std::max<int64_t>(options_.MaxRetries, 0) + 1;
  Result<HttpResponse> last = Fail("no attempt made");
  for (int64_t n = 0;; ++n) {
    // A stopped or ended context starts no attempt.
    if (auto err = ctx.Err()) return Fail(attempts == 0 ? notSent(*err) : *err);
    last = finalBodies ? httpClient_->DoStreaming(ctx, request, *finalBodies) : httpClient_->Do(ctx, request);
    ++attempts;
    if (!last) retryLogf(fmt::format("[ERR] {} request failed: {}", what, last.error().Message()));

    // Resends happen inside one attempt: they raise the unanswered count but use up none of
    // MaxRetries.
    if (last && last->resends > 0) {
      unanswered += last->resends;
      retryLogf(
          fmt::format("[DEBUG] {}: sent {} more time(s) on a fresh connection by the HTTP client "
                      "(a reused connection closed before any answer)",
                      what, last->resends));
    }
    const bool retry = !last || retried(options_.RetryableHTTPStatusCodes, last->status);
    if (!retry) {
      last->unansweredAttempts = unanswered;
      return last;
    }
    // Counted only once the attempt is known not to be final: a transport error, a 504, a 503 and
    // then a 200 return 2, as the 503 is an answer.
    if (!last || gatewayLostAnswer(last->status)) ++unanswered;
    // With MaxRetries = 3, n = 0 leaves 3 and n = 3 leaves 0, which ends the loop after four
    // attempts.
    const int64_t left = options_.MaxRetries - n;
    if (left < 1) break;

    // The response body was read whole by the HTTP client, so there is nothing to drain.
    const Duration wait = Backoff(options_, n, hooks_.random());
    const std::string subject = last ? fmt::format("{} (status: {})", what, last->status) : what;
    retryLogf(fmt::format("[DEBUG] {}: retrying in {} ({} left)", subject, FormatDuration(wait), left));
    if (hooks_.announce) {
      std::string name = purpose_.operation.empty() ? what : purpose_.operation;
      if (!purpose_.where.empty()) name += " on " + purpose_.where;
      const std::string cause =
          last ? fmt::format("status {}", last->status) : std::string(last.error().Message());
      // The attempt that just failed is number n + 1 counted from 1, so the coming one is n + 2:
      // the first message says "attempt 2 of 4" by default.
      hooks_.announce(fmt::format("{} failed ({}); retrying in {} (attempt {} of {})", name, cause,
                                  FormatDuration(wait), n + 2, maxAttempts));
    }

    // The context's error goes back without the unsent mark, since at least one attempt was made.
    if (auto slept = hooks_.sleep(ctx, wait); !slept) {
      httpClient_->CloseIdleConnections();
      return Fail(slept.error());
    }
  }

  if (!last) {
    return Fail(Wrapf(last.error(), "{} giving up after {} attempt(s): {}", what, attempts));
  }
  // A retryable status on the last attempt becomes an error, and its response is not handed to the
  // caller.
  return Fail(Errorf("{} giving up after {} attempt(s)", what, attempts));
}

}  // namespace ulvane::sdk::http
