#pragma once
// The platform emulator: a small, stateful, in-memory platform that answers the API the way the
// clients of both API versions expect. Request handling is one function over plain bytes
// (Emulator::Handle), independent of any socket, so the HTTP server, the unit tests and fuzzers
// all drive the same code. Handle never throws and never crashes on any input; malformed requests
// get status 400 with a text body.
//
// Thread-safe: Handle may run on many threads at once. The injected latency is slept outside the
// store's lock, so concurrent requests overlap.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "sdk/records.hpp"

namespace ulvane::emulator {

using WallClock = std::chrono::system_clock;
using Millis = std::chrono::milliseconds;

// A fault that hits matching requests a limited number of times (count < 0: every time).
struct FaultRule {
  std::string target;  // an app name or a cloudlet name
  int count = -1;
};

struct Options {
  // NAME -> PASSWORD. Empty: authentication is off and every login succeeds.
  std::map<std::string, std::string> users;
  Millis tokenLifetime = std::chrono::hours(1);

  // Slept by every operation request before it is handled.
  Millis latency{0};
  // Injected failures of operation requests (never of the login): the first `failFirst`
  // requests, then each with probability `failRate`, answer `failStatus`.
  int failStatus = 503;
  int failFirst = 0;
  double failRate = 0;
  // Probabilities of an answer whose connection is dropped right after the status line and
  // headers, and of one whose body stops halfway.
  double dropRate = 0;
  double truncateRate = 0;
  // After an instance is deleted, creating an instance on the same cloudlet within this window
  // is refused with a message containing "is being terminated". Zero: off.
  Millis terminatingWindow{0};
  // Instance creations of these apps answer a stream carrying "CreateError" (status 200).
  std::vector<FaultRule> createErrors;
  // Instance creations on these cloudlets are refused with status 400.
  std::vector<FaultRule> refuseCreates;
  // Instance deletions on these cloudlets are refused with 400; the instance stays.
  std::vector<FaultRule> refuseDeletes;
  // Creations and deletions of these apps, or of instances on these cloudlets, are carried out
  // and then their answer is lost: the connection drops after the status line and headers.
  std::vector<FaultRule> loseAnswers;
  // The same, but the connection closes before any byte of the answer, not even its status
  // line: on a reused connection a client may then send the request again by itself.
  std::vector<FaultRule> dropBeforeStatus;
  // This long after the emulator starts, it forgets every token it has issued, as a restart
  // does; tokens of later logins are kept. None: never.
  std::optional<Millis> forgetTokensAfter;
  // How long creations and deletions of apps and instances take. Their answer begins at once
  // and carries a progress line every `progressInterval` until the work is done, then the final
  // lines (an array-format answer, which has no room for progress, comes whole at the end). The
  // store changes when the request arrives. Zero: answered at once.
  Millis createDuration{0};
  Millis deleteDuration{0};
  Millis progressInterval = std::chrono::seconds(2);
  // A created instance reports "Creating" for this long, then "Ready". Zero: "Ready" at once.
  Millis readyAfter{0};
  // Instances of these app versions, or on these cloudlets, stay "Creating" for ever.
  std::vector<std::string> neverReady;
  // Instances of these app versions, or on these cloudlets, turn to "CreateError" instead of "Ready".
  std::vector<std::string> failReady;
  // Random faults are repeatable with a seed; without one they are seeded from the system.
  std::optional<std::uint64_t> seed;
  // Answers list records as one JSON array (the second body format) instead of a stream.
  bool arrayFormat = false;
  // Request bodies above this size are refused with 400.
  std::size_t maxBodyBytes = 4 * 1024 * 1024;
};

struct Request {
  std::string_view method;
  std::string_view path;           // without the query
  std::string_view authorization;  // the "Authorization" header, empty when absent
  std::string_view body;
};

struct Reply {
  // Drop: the connection closes after the status line and headers; BeforeStatus: before any
  // byte of the answer; Truncate: halfway through the body.
  enum class Cut { None, Drop, Truncate, BeforeStatus };
  int status = 200;
  std::string contentType = "application/json";
  std::vector<std::string> chunks;  // written in this order; one chunk per stream line
  std::vector<Millis> delays;       // the wait before each chunk, where there is one
  bool streamed = false;            // send with chunked transfer encoding
  Cut cut = Cut::None;
  std::string op;  // the operation's name for the request log ("CreateApp", "login", ...)
  // Kept until the answer has been written in full, streamed answers included: whatever counts
  // the operation as in flight ends with it.
  std::shared_ptr<void> held;

  std::string Body() const;
};

struct Counters {
  std::map<std::string, std::int64_t> requests;  // per operation name
  std::int64_t maxCreationsInFlight = 0;
  // App and instance deletions, from their arrival until their answer has ended.
  std::int64_t maxDeletionsInFlight = 0;
};

// Stored records, as held by the store and written by GET /state and --state.
struct StoredApp {
  std::string Region;
  sdk::App App;
};
struct StoredInstance {
  std::string Region;
  sdk::AppInstance AppInst;
};
struct StoreDocument {
  std::vector<StoredApp> Apps;
  std::vector<StoredInstance> Instances;
  std::int64_t NextID = 0;
};

class Emulator {
 public:
  using Sleeper = std::function<void(Millis)>;

  explicit Emulator(Options options, std::function<WallClock::time_point()> clock = WallClock::now,
                    Sleeper sleeper = nullptr);

  // Answers one request. Paths: POST /api/v1/login, POST /api/v1/auth/ctrl/<Operation>,
  // GET /state, GET /counters.
  Reply Handle(const Request& request);

  // The store as JSON: {"apps":[{"region":..,"app":{..}}],"instances":[..],"next_id":N}.
  std::string StateJSON() const;
  // Replaces the store with a document in the form StateJSON writes.
  Result<void> LoadState(std::string_view json);
  Counters GetCounters() const;
  std::size_t MaxBodyBytes() const { return options_.maxBodyBytes; }
  std::string CountersJSON() const;

 private:
  using AppId = std::tuple<std::string, std::string, std::string, std::string>;  // region, org, name, version
  // region, org, name, cloudlet org, cloudlet name
  using InstanceId = std::tuple<std::string, std::string, std::string, std::string, std::string>;
  using CloudletId = std::tuple<std::string, std::string, std::string>;  // region, cloudlet org, name

  // dispatch.cpp
  Reply operation(std::string_view op, const Request& request);
  Reply operationCounted(std::string_view op, const Request& request);
  void count(const std::string& op);

  // authentication.cpp
  Reply login(std::string_view body);
  bool authorized(std::string_view authorization);
  // Forgets the tokens once forgetTokensAfter has passed. Called with mu_ held.
  void forgetTokensWhenDueLocked();
  std::string newToken();

  // app_operations.cpp
  Reply createApp(std::string_view body);
  Reply showApp(std::string_view body);
  Reply deleteApp(std::string_view body);
  Reply updateApp(std::string_view body);

  // instance_operations.cpp
  Reply createAppInst(std::string_view body);
  Reply showAppInst(std::string_view body);
  Reply deleteAppInst(std::string_view body);
  Reply updateAppInst(std::string_view body);
  Reply refreshAppInst(std::string_view body);

  // faults_and_pacing.cpp
  // Whether this operation's answer is dropped or cut, drawn from the configured rates.
  Reply::Cut drawCut(std::string_view op);
  std::optional<Reply> injectedFault();
  bool consume(std::vector<FaultRule>& rules, const std::string& target);
  // A successful creation or deletion, paced over `duration` with progress lines saying `verb`,
  // and its answer lost when `target` matches a loseAnswers rule. Called with mu_ held.
  Reply carriedOut(Reply reply, Millis duration, std::string_view verb, const std::string& target);

  // store.cpp
  std::string now() const;
  // Brings the state of every instance whose start-up time has passed to its end state ("Ready" or
  // "CreateError"). Called with mu_ held.
  void settleReadiness();
  // The state of an instance that began starting at `from`, noting the rest of its start-up when it
  // has one. Called with mu_ held.
  std::string startState(const InstanceId& id, const sdk::AppInstance& inst, WallClock::time_point from);

  // replies.cpp, replies.hpp
  Reply streamOrArray(std::vector<std::string> lines, std::vector<std::string> arrayRecords);
  // Every record of `store` that `matches` (id, record), as a show answers; 404 with `none` when
  // there is no such record.
  template <typename Store, typename Match>
  Reply showMatching(const Store& store, Match matches, std::string none);

  Options options_;
  std::function<WallClock::time_point()> clock_;
  Sleeper sleeper_;

  mutable std::mutex mu_;  // guards everything below
  std::map<AppId, sdk::App> apps_;
  std::map<InstanceId, sdk::AppInstance> instances_;
  std::map<CloudletId, WallClock::time_point> terminations_;
  // Instances still starting: when they reach their end state, and which.
  std::map<InstanceId, std::pair<WallClock::time_point, std::string>> starting_;
  std::map<std::string, WallClock::time_point> tokens_;  // SHA-256 of a token -> its expiry
  WallClock::time_point started_;
  bool tokensForgotten_ = false;
  std::map<std::string, std::int64_t> requests_;
  std::int64_t nextID_ = 0;
  std::int64_t operationsSeen_ = 0;
  std::mt19937_64 random_;
  std::int64_t creationsInFlight_ = 0;
  std::int64_t maxCreationsInFlight_ = 0;
  std::int64_t deletionsInFlight_ = 0;
  std::int64_t maxDeletionsInFlight_ = 0;
};

// Whether two texts are equal, in time that does not depend on where they differ: both are hashed
// first and the digests compared in constant time, so not even the lengths leak.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace ulvane::emulator

namespace ulvane::sdk {
template <>
inline constexpr auto kFields<emulator::StoredApp> =
    RecordFields("StoredApp", Field("Region", "region", &emulator::StoredApp::Region),
                 Field("App", "app", &emulator::StoredApp::App));
template <>
inline constexpr auto kFields<emulator::StoredInstance> =
    RecordFields("StoredInstance", Field("Region", "region", &emulator::StoredInstance::Region),
                 Field("AppInst", "appinst", &emulator::StoredInstance::AppInst));
template <>
inline constexpr auto kFields<emulator::StoreDocument> =
    RecordFields("StoreDocument", Field("Apps", "apps", &emulator::StoreDocument::Apps),
                 Field("Instances", "instances", &emulator::StoreDocument::Instances),
                 Field("NextID", "next_id", &emulator::StoreDocument::NextID));
}  // namespace ulvane::sdk
