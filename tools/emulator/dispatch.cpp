// Request dispatch: routes a request by its path to the login, an operation or the state and
// counter reads, and runs what every operation request goes through first (the latency, the
// token, the injected faults).
#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "tools/emulator/emulator.hpp"
#include "tools/emulator/replies.hpp"

namespace ulvane::emulator {

namespace {

// Ends in a slash, so what follows it is exactly the operation's name.
constexpr std::string_view kCtrlPrefix = "/api/v1/auth/ctrl/";
constexpr std::string_view kLoginPath = "/api/v1/login";

// Only these names reach operationCounted, whose final else runs RefreshAppInst. A name added here
// without a branch there would be handled as a refresh.
constexpr std::array<std::string_view, 9> kOperations = {"CreateApp",     "ShowApp",       "DeleteApp",
                                                         "UpdateApp",     "CreateAppInst", "ShowAppInst",
                                                         "DeleteAppInst", "UpdateAppInst", "RefreshAppInst"};

// Raises a counter for as long as it lives. It locks the mutex briefly at both ends of its life,
// not in between, so it must not be created or destroyed by a thread that already holds that
// mutex. The references must outlive it.
struct InFlight {
  InFlight(std::mutex& mu, std::int64_t& now, std::int64_t& max, bool active)
      : mu_(mu), now_(now), active_(active) {
    if (!active_) return;
    std::lock_guard lock(mu_);
    // Counts itself before comparing: when two overlap, `now` and `max` reach 2, and after both
    // end `now` is back at 0 while `max` stays 2.
    max = std::max(max, ++now_);
  }
  ~InFlight() {
    if (!active_) return;
    std::lock_guard lock(mu_);
    --now_;
  }
  // A copy would lower the counter a second time.
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::mutex& mu_;
  std::int64_t& now_;
  bool active_;
};

// Counts an operation in flight until the last copy of the returned handle is gone.
std::shared_ptr<void> holdInFlight(std::mutex& mu, std::int64_t& now, std::int64_t& max) {
  // The shared_ptr<void> still remembers how to destroy an InFlight, so callers needn't know the
  // type.
  return std::make_shared<InFlight>(mu, now, max, true);
}

}  // namespace

// started_ may call clock_ here because clock_ is declared before it in the class, and members are
// initialised in that order. The clock must therefore be callable.
Emulator::Emulator(Options options, std::function<WallClock::time_point()> clock, Sleeper sleeper)
    : options_(std::move(options)),
      clock_(std::move(clock)),
      sleeper_(std::move(sleeper)),
      started_(clock_()) {
  if (!sleeper_) {
    sleeper_ = [](Millis d) { std::this_thread::sleep_for(d); };
  }
  random_.seed(options_.seed ? *options_.seed : std::random_device{}());
}

// Takes mu_ itself, so the caller must not hold it.
void Emulator::count(const std::string& op) {
  std::lock_guard lock(mu_);
  requests_[op]++;
}

Reply Emulator::Handle(const Request& request) {
  try {
    const std::string_view path = request.path;
    if (path == "/state" || path == "/counters") {
      // Counted before the method is checked, so a request refused with 405 still appears in the
      // counters. The same holds for the login and the operations.
      count(std::string(path.substr(1)));
      if (request.method != "GET") return text(405, "method not allowed");
      Reply r;
      r.op = std::string(path.substr(1));
      r.chunks.push_back(path == "/state" ? StateJSON() : CountersJSON());
      return r;
    }
    if (path == kLoginPath) {
      count("login");
      if (request.method != "POST") return text(405, "method not allowed");
      if (request.body.size() > options_.maxBodyBytes) return text(400, "request body too large");
      Reply r = login(request.body);
      r.op = "login";
      return r;
    }
    if (path.starts_with(kCtrlPrefix)) {
      const std::string_view op = path.substr(kCtrlPrefix.size());
      if (std::find(kOperations.begin(), kOperations.end(), op) == kOperations.end()) {
        // Unlisted names share one key, so arbitrary paths can't grow the map of counters.
        count("unknown");
        return text(404, "unknown operation");
      }
      count(std::string(op));
      Reply r = operation(op, request);
      r.op = std::string(op);
      return r;
    }
    count("unknown");
    return text(404, "not found");
  } catch (const std::exception&) {
    // Only allocation failures can land here; the emulator keeps serving.
    return text(500, "internal error");
  }
}

Reply Emulator::operation(std::string_view op, const Request& request) {
  if (request.method != "POST") return text(405, "method not allowed");
  // A body of exactly the limit passes. A refused one costs no latency and is never counted as in
  // flight.
  if (request.body.size() > options_.maxBodyBytes) {
    return text(400, fmt::format("request body too large (limit {} bytes)", options_.maxBodyBytes));
  }
  // A creation's or deletion's answer streams for as long as the work takes: it is in flight
  // until the answer ends, whatever the answer is.
  std::shared_ptr<void> held;
  if (op == "CreateApp" || op == "CreateAppInst") {
    held = holdInFlight(mu_, creationsInFlight_, maxCreationsInFlight_);
  } else if (op == "DeleteApp" || op == "DeleteAppInst") {
    held = holdInFlight(mu_, deletionsInFlight_, maxDeletionsInFlight_);
  }
  Reply r = operationCounted(op, request);
  // Attached to refusals such as a 401 too. If the operation throws instead, `held` is released on
  // the way out to Handle.
  r.held = std::move(held);
  return r;
}

// The order of the steps matters: a request without a valid token never reaches injectedFault, and
// one that gets an injected failure never reaches drawCut or the store.
Reply Emulator::operationCounted(std::string_view op, const Request& request) {
  if (options_.latency.count() > 0) sleeper_(options_.latency);

  if (!authorized(request.authorization)) {
    return text(401, "missing, invalid or expired bearer token");
  }
  if (auto fault = injectedFault()) return *fault;

  // Drawn before the operation runs, because a drop must leave the store untouched, whereas a
  // truncation needs the finished reply.
  const Reply::Cut cut = drawCut(op);
  if (cut == Reply::Cut::Drop) {
    // The connection is lost before the platform acts on the request.
    Reply r = stream({});
    r.cut = cut;
    return r;
  }

  const std::string_view body = request.body;
  Reply r;
  if (op == "CreateApp") {
    r = createApp(body);
  } else if (op == "ShowApp") {
    r = showApp(body);
  } else if (op == "DeleteApp") {
    r = deleteApp(body);
  } else if (op == "UpdateApp") {
    r = updateApp(body);
  } else if (op == "CreateAppInst") {
    r = createAppInst(body);
  } else if (op == "ShowAppInst") {
    r = showAppInst(body);
  } else if (op == "DeleteAppInst") {
    r = deleteAppInst(body);
  } else if (op == "UpdateAppInst") {
    r = updateAppInst(body);
  } else {
    r = refreshAppInst(body);
  }
  // Error replies stay whole. A truncated reply is sent chunked, where a missing final chunk shows
  // the client that the body is incomplete. In other cases a cut set by the operation itself is
  // left as it is.
  if (cut == Reply::Cut::Truncate && r.status == 200) {
    r.cut = cut;
    r.streamed = true;
  }
  return r;
}

}  // namespace ulvane::emulator
