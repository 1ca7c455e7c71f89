/*
 * Answers the platform's API from maps in memory, without doing any network work itself. Handle
 * picks the answer by path; an operation then goes through latency, the token check, injected
 * faults and a possible lost connection before its handler reads or changes the store. The result
 * is a Reply holding chunks, the delay before each and where to cut, for the transport to carry
 * out. One non-recursive mutex guards the store, tokens, counters, random source and fault rules,
 * so code that holds it must not call a method that locks it.
 */
#include "tools/emulator/emulator.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "sdk/codec/json.hpp"

namespace ulvane::emulator {

struct LoginRequest {
  std::string Username;
  std::string Password;
};
struct LoginAnswer {
  std::string Token;
};

}  // namespace ulvane::emulator

namespace ulvane::sdk {
// A specialisation has to stand in the namespace of its template and come before the first decode
// or encode that uses it, so both are placed ahead of the code.
template <>
inline constexpr auto kFields<emulator::LoginRequest> =
    RecordFields("LoginRequest", Field("Username", "username", &emulator::LoginRequest::Username),
                 Field("Password", "password", &emulator::LoginRequest::Password));
template <>
inline constexpr auto kFields<emulator::LoginAnswer> =
    RecordFields("LoginAnswer", Field("Token", "token", &emulator::LoginAnswer::Token));
}  // namespace ulvane::sdk

namespace ulvane::emulator {

namespace {

constexpr std::string_view kCtrlPrefix = "/api/v1/auth/ctrl/";
constexpr std::string_view kLoginPath = "/api/v1/login";
constexpr auto kV2 = sdk::ApiVersion::V2;

// Handle accepts only the names listed here. A new name also needs a branch in
// Emulator::operation, whose final else takes whatever the other branches leave.
constexpr std::array<std::string_view, 9> kOperations = {"CreateApp",     "ShowApp",       "DeleteApp",
                                                         "UpdateApp",     "CreateAppInst", "ShowAppInst",
                                                         "DeleteAppInst", "UpdateAppInst", "RefreshAppInst"};

Reply text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.chunks.push_back(std::move(body));
  return r;
}

Reply badBody(const Error& err) {
  return text(400, "invalid request body: " + err.Message());
}

std::string sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  // The digest is raw bytes and may contain zeros, hence the explicit size.
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

template <typename T>
std::string encode(const T& record) {
  auto json = sdk::EncodeJSON(record, kV2);
  // Only NaN or infinities fail, and decoded input never holds them.
  return json ? *json : std::string("{}");
}

// The record must already be encoded JSON, as it is inserted unchanged. Each line ends in a
// newline, which separates the documents of a stream.
std::string dataLine(std::string_view recordJSON) {
  return fmt::format("{{\"data\":{}}}\n", recordJSON);
}
std::string messageLine(std::string_view message) {
  // Messages can hold names sent by the client, so they are escaped as JSON strings.
  return fmt::format("{{\"data\":{{\"message\":{}}}}}\n", sdk::EncodeJSONString(message));
}
std::string resultLine(std::string_view message, int code) {
  // The code is part of the body and independent of the HTTP status.
  return fmt::format("{{\"result\":{{\"message\":{},\"code\":{}}}}}\n", sdk::EncodeJSONString(message), code);
}

Reply stream(std::vector<std::string> lines) {
  Reply r;
  r.streamed = true;
  r.chunks = std::move(lines);
  return r;
}

// Matches when the filter's part is empty or equal.
bool part(const std::string& filter, const std::string& value) {
  // An empty filter "" accepts "web" and "db"; the filter "web" accepts only "web", as there is no
  // prefix match.
  return filter.empty() || filter == value;
}

std::string appName(const sdk::AppKey& k) {
  return fmt::format("{}/{} version {}", k.Organization, k.Name, k.Version);
}
std::string instanceName(const sdk::AppInstanceKey& k) {
  return fmt::format("{}/{} on cloudlet {}/{}", k.Organization, k.Name, k.CloudletKey.Organization,
                     k.CloudletKey.Name);
}

// A stable, plausible location per cloudlet, so repeated runs show the same coordinates.
sdk::CloudletLoc locationOf(const sdk::CloudletKey& key) {
  // Xor and multiply for each byte; unsigned overflow wraps by definition, so the same key gives
  // the same hash in each run. Changing a constant would move the cloudlets.
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : key.Organization + "/" + key.Name) {
    h = (h ^ c) * 1099511628211ULL;
  }
  sdk::CloudletLoc loc;
  // The remainder runs from 0 to 1199999, which gives latitudes from -60 to 59.9999. The outer
  // rounding removes floating-point noise beyond four decimals.
  loc.Latitude = std::round((static_cast<double>(h % 1200000) / 10000.0 - 60.0) * 10000.0) / 10000.0;
  loc.Longitude =
      std::round((static_cast<double>((h >> 24) % 3600000) / 10000.0 - 180.0) * 10000.0) / 10000.0;
  return loc;
}

// Host-name friendly: lower-case letters, digits and '-'.
std::string label(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // The limit of 0x80 keeps out letters that a locale might add beyond ASCII.
    if (std::isalnum(c) != 0 && c < 0x80) {
      out += static_cast<char>(std::tolower(c));
    } else if (!out.empty() && out.back() != '-') {
      // A run of other characters gives one dash, and none at the start: "My App_1!" becomes
      // "my-app-1-", and the loop below drops the last dash.
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // A name without usable characters still yields a label, so dotted host names have no empty
  // part.
  return out.empty() ? std::string("x") : out;
}

// Counts an active request for as long as the object lives and keeps the highest count reached:
// two that overlap raise `max` to 2. Constructor and destructor each take the lock briefly, so the
// caller must not hold it at either point.
struct InFlight {
  InFlight(std::mutex& mu, std::int64_t& now, std::int64_t& max, bool active)
      : mu_(mu), now_(now), active_(active) {
    if (!active_) return;
    std::lock_guard lock(mu_);
    max = std::max(max, ++now_);
  }
  ~InFlight() {
    if (!active_) return;
    std::lock_guard lock(mu_);
    --now_;
  }
  // A copy would lower the count a second time on destruction.
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::mutex& mu_;
  std::int64_t& now_;
  bool active_;
};

}  // namespace

// Joins the chunks only; delays and cut are ignored.
std::string Reply::Body() const {
  std::string out;
  for (const auto& c : chunks) out += c;
  return out;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Digests have the same length whatever the inputs, so the comparison covers the same number of
  // bytes even when the texts differ in length.
  const std::string da = sha256(a);
  const std::string db = sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

Emulator::Emulator(Options options, std::function<WallClock::time_point()> clock, Sleeper sleeper)
    : options_(std::move(options)), clock_(std::move(clock)), sleeper_(std::move(sleeper)) {
  // Passing a sleeper lets a caller replace real waiting. The clock gets no such fallback here and
  // is called whenever a time is needed.
  if (!sleeper_) {
    sleeper_ = [](Millis d) { std::this_thread::sleep_for(d); };
  }
  // A fixed seed repeats the sequence of random draws, but which request gets which draw still
  // depends on the order of arrival.
  random_.seed(options_.seed ? *options_.seed : std::random_device{}());
}

// Takes the lock itself, so it must be called without holding it.
void Emulator::count(const std::string& op) {
  std::lock_guard lock(mu_);
  requests_[op]++;
}

Reply Emulator::Handle(const Request& request) {
  try {
    const std::string_view path = request.path;
    if (path == "/state" || path == "/counters") {
      // Counted before the method check, so refused requests count as well, and before the JSON is
      // built, so the first GET of /counters already reports itself once.
      count(std::string(path.substr(1)));
      if (request.method != "GET") return text(405, "method not allowed");
      Reply r;
      r.op = std::string(path.substr(1));
      r.chunks.push_back(path == "/state" ? StateJSON() : CountersJSON());
      return r;
    }
    // Login, like /state and /counters, does not go through `operation`, so it needs no token and
    // meets neither latency nor injected faults.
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
        // Unknown paths share one counter; arbitrary paths from clients cannot grow the map.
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

// The order of the steps is visible to clients: a request with a bad token still waits for the
// latency, but it uses up none of the planned faults and reaches no handler.
Reply Emulator::operation(std::string_view op, const Request& request) {
  if (request.method != "POST") return text(405, "method not allowed");
  if (request.body.size() > options_.maxBodyBytes) {
    return text(400, fmt::format("request body too large (limit {} bytes)", options_.maxBodyBytes));
  }
  const bool creation = op == "CreateApp" || op == "CreateAppInst";
  // Created before the wait, so two creations that overlap only in their latency count as
  // concurrent. It ends when this method returns; the delays stored in the reply are not part of
  // the span.
  InFlight inFlight(mu_, creationsInFlight_, maxCreationsInFlight_, creation);
  if (options_.latency.count() > 0) sleeper_(options_.latency);

  if (!authorized(request.authorization)) {
    return text(401, "missing, invalid or expired bearer token");
  }
  // Reached only by authorised requests, and returned before the store is touched.
  if (auto fault = injectedFault()) return *fault;

  Reply::Cut cut = Reply::Cut::None;
  {
    std::lock_guard lock(mu_);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // A rate of 0 takes no draw, so a fault that is switched off does not shift the sequence of a
    // seeded run. Draws lie in [0, 1): a rate of 1 hits each time.
    if (options_.dropRate > 0 && u(random_) < options_.dropRate) cut = Reply::Cut::Drop;
    const bool read = op == "ShowApp" || op == "ShowAppInst";
    // Only the show operations can be truncated, and a request already chosen for a drop takes no
    // second draw.
    if (cut == Reply::Cut::None && read && options_.truncateRate > 0 && u(random_) < options_.truncateRate) {
      cut = Reply::Cut::Truncate;
    }
  }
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
    // Handle has checked the name against kOperations, so only RefreshAppInst gets here.
    r = refreshAppInst(body);
  }
  // Error answers stay whole. An array answer is not streamed by default, so the flag is set along
  // with the cut.
  if (cut == Reply::Cut::Truncate && r.status == 200) {
    r.cut = cut;
    r.streamed = true;
  }
  return r;
}

std::optional<Reply> Emulator::injectedFault() {
  std::lock_guard lock(mu_);
  // Takes the number before raising it: with failFirst 2, requests 0 and 1 fail and the third goes
  // on. Shows count as well as creations.
  const std::int64_t n = operationsSeen_++;
  bool fail = n < options_.failFirst;
  if (!fail && options_.failRate > 0) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    fail = u(random_) < options_.failRate;
  }
  if (!fail) return std::nullopt;
  return text(options_.failStatus, fmt::format("injected fault: status {}", options_.failStatus));
}

// Finds the first usable rule for the target and spends one use of it. A count of 0 is used up, a
// negative one is never spent. With "web:1" and "web:2" the first three matches fire. It changes
// the rules, so the caller must hold the lock.
bool Emulator::consume(std::vector<FaultRule>& rules, const std::string& target) {
  for (auto& rule : rules) {
    if (rule.target != target || rule.count == 0) continue;
    if (rule.count > 0) rule.count--;
    return true;
  }
  return false;
}

std::string Emulator::newToken() {
  unsigned char bytes[32];
  // An empty result tells login that no token could be made; it then answers 500.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  std::string token;
  // Two digits for each byte, with a leading zero where needed (10 gives "0a"), so a token has 64
  // characters.
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

// UTC in whole seconds, for example "2030-01-02T03:04:05Z". It takes no lock, so handlers can call
// it while holding theirs.
std::string Emulator::now() const {
  const std::time_t t = WallClock::to_time_t(clock_());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Reply Emulator::login(std::string_view body) {
  auto req = sdk::DecodeJSON<LoginRequest>(body, kV2);
  if (!req) return badBody(req.error());
  // Without configured users, any well-formed login succeeds.
  bool ok = options_.users.empty();
  if (!ok) {
    // Every configured user is compared, so the time taken does not tell which names exist.
    for (const auto& [name, password] : options_.users) {
      const bool match =
          ConstantTimeEquals(name, req->Username) & ConstantTimeEquals(password, req->Password);
      ok = ok || match;
    }
  }
  if (!ok) return text(401, "invalid username or password");
  LoginAnswer answer{newToken()};
  if (answer.Token.empty()) return text(500, "no random source for tokens");
  {
    std::lock_guard lock(mu_);
    const auto t = clock_();
    // Expired tokens are otherwise removed only when presented again, so each login sweeps them
    // out to keep the map from filling up with them.
    std::erase_if(tokens_, [&](const auto& entry) { return entry.second <= t; });
    // Only the digest is stored. A new login leaves earlier tokens of the same user valid until
    // they expire.
    tokens_[sha256(answer.Token)] = t + options_.tokenLifetime;
  }
  Reply r;
  r.chunks.push_back(encode(answer));
  return r;
}

bool Emulator::authorized(std::string_view authorization) {
  // Matches login: with no users configured, operations need no token at all.
  if (options_.users.empty()) return true;
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.starts_with(kBearer)) return false;
  // Looked up by digest: the map's comparisons then reveal nothing about the token itself.
  const std::string digest = sha256(authorization.substr(kBearer.size()));
  std::lock_guard lock(mu_);
  auto it = tokens_.find(digest);
  if (it == tokens_.end()) return false;
  // The moment of expiry is already too late: a token issued at 10:00 for one hour is refused at
  // exactly 11:00.
  if (it->second <= clock_()) {
    tokens_.erase(it);
    return false;
  }
  return true;
}

// Picks one of two forms of the same answer. `lines` holds messages, data and result, one JSON
// document a line; the array form keeps only the records, so {a} and {b} become [{a},{b}] and
// progress messages are lost.
Reply Emulator::streamOrArray(std::vector<std::string> lines, std::vector<std::string> arrayRecords) {
  if (!options_.arrayFormat) return stream(std::move(lines));
  std::string body = "[";
  for (std::size_t i = 0; i < arrayRecords.size(); i++) {
    if (i > 0) body += ',';
    body += arrayRecords[i];
  }
  body += "]";
  Reply r;
  r.chunks.push_back(std::move(body));
  return r;
}

// Shapes the answer of a change that is already in the store; nothing here undoes it or sleeps.
// The caller holds the lock, which `consume` needs. `target` is an app name for apps and a
// cloudlet name for instances.
Reply Emulator::carriedOut(Reply reply, Millis duration, std::string_view verb, const std::string& target) {
  // Comes first, so a lost answer carries no delays. The change stands, and a client that repeats
  // the creation gets 409.
  if (consume(options_.loseAnswers, target)) {
    reply.streamed = true;
    reply.cut = Reply::Cut::Drop;
    return reply;
  }
  if (duration <= Millis::zero()) return reply;
  reply.streamed = true;
  // The HTTP server compresses only answers typed exactly "application/json", and its compressor
  // would hold the progress lines back until the end.
  reply.contentType = "application/json; charset=utf-8";
  reply.delays.assign(reply.chunks.size(), Millis::zero());
  // No progress lines here: the whole duration goes before the first chunk, and any others follow
  // at once.
  if (options_.arrayFormat || reply.chunks.empty()) {
    if (!reply.delays.empty()) reply.delays.front() = duration;
    return reply;
  }
  // The first line at once, a progress line every interval, the rest when the work is done.
  std::vector<std::string> chunks{reply.chunks.front()};
  std::vector<Millis> delays{Millis::zero()};
  const Millis step = std::max(options_.progressInterval, Millis(1));
  Millis elapsed{0};
  // With a duration of 5000 ms and a step of 2000, lines come at 2000 and 4000, and the last 1000
  // go before the final part. The strict comparison leaves a wait above zero: a duration of 4000
  // gives one progress line, then 2000 more.
  while (elapsed + step < duration) {
    elapsed += step;
    chunks.push_back(messageLine(
        fmt::format("{}: {}s of about {}s", verb, elapsed.count() / 1000, (duration.count() + 999) / 1000)));
    delays.push_back(step);
  }
  for (std::size_t i = 1; i < reply.chunks.size(); ++i) {
    chunks.push_back(std::move(reply.chunks[i]));
    // Only the first remaining chunk waits for what is left of the duration; together the delays
    // add up to it.
    delays.push_back(i == 1 ? duration - elapsed : Millis::zero());
  }
  // The only line is the final result, and sending it at once would announce success too early. A
  // message with the verb takes its place at the front. `chunks` was filled with a copy, so the
  // original can still be moved to the end.
  if (reply.chunks.size() == 1) {
    // A one-line answer: its line goes last.
    chunks.front() = messageLine(std::string(verb));
    chunks.push_back(std::move(reply.chunks.front()));
    delays.push_back(duration - elapsed);
  }
  // Both lists were filled in step: delays[i] belongs to chunks[i].
  reply.chunks = std::move(chunks);
  reply.delays = std::move(delays);
  return reply;
}

Reply Emulator::createApp(std::string_view body) {
  auto in = sdk::DecodeJSON<sdk::NewAppInput>(body, kV2);
  if (!in) return badBody(in.error());
  sdk::App app = std::move(in->App);
  // The version may be empty; it is still part of the key.
  if (app.Key.Organization.empty() || app.Key.Name.empty()) {
    return text(400, "app key needs an organization and a name");
  }
  // Held from the lookup to the insertion, so of two simultaneous creations of one key only the
  // first succeeds.
  std::lock_guard lock(mu_);
  AppId id{in->Region, app.Key.Organization, app.Key.Name, app.Key.Version};
  if (apps_.contains(id)) {
    return text(409, fmt::format("app {} already exists in region {}", appName(app.Key), in->Region));
  }
  app.Msg = {};
  app.CreatedAt = app.UpdatedAt = now();
  // Region "eu", organization "Acme Inc", name "Web" and number 7 give "eu-acme-inc-web-7". The
  // number keeps IDs apart when different names shorten to the same label.
  app.GlobalID = fmt::format("{}-{}-{}-{}", label(in->Region), label(app.Key.Organization),
                             label(app.Key.Name), ++nextID_);
  // Copied because the record is moved into the map before the name is used again.
  const std::string name = app.Key.Name;
  apps_.emplace(std::move(id), std::move(app));
  return carriedOut(stream({resultLine("Created App successfully", 200)}), options_.createDuration,
                    "Creating", name);
}

// Collects the records that `matches` accepts, in both answer forms, and answers 404 with `none`
// when there are none. The lock is held while records are tested and encoded, so `matches` must
// not take it.
template <typename Store, typename Match>
Reply Emulator::showMatching(const Store& store, Match matches, std::string none) {
  std::vector<std::string> lines, records;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, record] : store) {
      if (!matches(id, record)) continue;
      records.push_back(encode(record));
      lines.push_back(dataLine(records.back()));
    }
  }
  if (records.empty()) return text(404, std::move(none));
  return streamOrArray(std::move(lines), std::move(records));
}

// An empty filter matches each app in each region. The region comes from the store's key, the
// other parts from the record.
Reply Emulator::showApp(std::string_view body) {
  auto in = sdk::DecodeJSON<sdk::AppFilter>(body, kV2);
  if (!in) return badBody(in.error());
  const auto& k = in->App.Key;
  return showMatching(
      apps_,
      [&](const AppId& id, const sdk::App& app) {
        return part(in->Region, std::get<0>(id)) && part(k.Organization, app.Key.Organization) &&
               part(k.Name, app.Key.Name) && part(k.Version, app.Key.Version);
      },
      fmt::format("no app matches {}", appName(k)));
}

Reply Emulator::deleteApp(std::string_view body) {
  // Both request forms decode as a filter: version 1 sends the whole record, version 2 only the key.
  auto in = sdk::DecodeJSON<sdk::AppFilter>(body, kV2);
  if (!in) return badBody(in.error());
  const auto& k = in->App.Key;
  std::lock_guard lock(mu_);
  // An exact lookup, not a filter: an empty version finds only an app stored with an empty
  // version.
  auto it = apps_.find(AppId{in->Region, k.Organization, k.Name, k.Version});
  if (it == apps_.end())
    return text(404, fmt::format("app {} not found in region {}", appName(k), in->Region));
  // An app with instances in the same region cannot be deleted, so an instance does not lose its
  // app this way.
  std::size_t users = 0;
  for (const auto& [id, inst] : instances_) {
    if (std::get<0>(id) == in->Region && inst.AppKey.Organization == k.Organization &&
        inst.AppKey.Name == k.Name && inst.AppKey.Version == k.Version) {
      users++;
    }
  }
  if (users > 0) {
    return text(400, fmt::format("app {} is in use by {} app instance(s)", appName(k), users));
  }
  // `k` refers to the decoded request, not to the erased entry, so its name is still valid below.
  apps_.erase(it);
  return carriedOut(stream({messageLine("Deleting"), resultLine("Deleted App successfully", 200)}),
                    options_.deleteDuration, "Deleting", k.Name);
}

Reply Emulator::updateApp(std::string_view body) {
  auto in = sdk::DecodeJSON<sdk::UpdateAppInput>(body, kV2);
  if (!in) return badBody(in.error());
  const auto& k = in->App.Key;
  std::lock_guard lock(mu_);
  auto it = apps_.find(AppId{in->Region, k.Organization, k.Name, k.Version});
  if (it == apps_.end())
    return text(404, fmt::format("app {} not found in region {}", appName(k), in->Region));
  // The new record replaces the old one as a whole: fields missing from the request do not keep
  // their stored values, apart from the creation time and ID copied below. `k` points into the
  // moved record and must not be used from here on.
  sdk::App app = std::move(in->App);
  app.Msg = {};
  app.CreatedAt = it->second.CreatedAt;
  app.GlobalID = it->second.GlobalID;
  app.UpdatedAt = now();
  it->second = std::move(app);
  return stream({resultLine("Updated App successfully", 200)});
}

Reply Emulator::createAppInst(std::string_view body) {
  auto in = sdk::DecodeJSON<sdk::NewAppInstanceInput>(body, kV2);
  if (!in) return badBody(in.error());
  sdk::AppInstance inst = std::move(in->AppInst);
  const auto& k = inst.Key;
  if (k.Organization.empty() || k.Name.empty() || k.CloudletKey.Name.empty()) {
    return text(400, "app instance key needs an organization, a name and a cloudlet");
  }
  // One lock covers the checks and the insertion, so the app cannot be deleted and no duplicate
  // can appear in between.
  std::lock_guard lock(mu_);
  const auto app =
      apps_.find(AppId{in->Region, inst.AppKey.Organization, inst.AppKey.Name, inst.AppKey.Version});
  if (app == apps_.end()) {
    return text(400, fmt::format("app {} does not exist in region {}", appName(inst.AppKey), in->Region));
  }
  InstanceId id{in->Region, k.Organization, k.Name, k.CloudletKey.Organization, k.CloudletKey.Name};
  if (instances_.contains(id)) {
    return text(409, fmt::format("app instance {} already exists in region {}", instanceName(k), in->Region));
  }
  if (options_.terminatingWindow.count() > 0) {
    auto t = terminations_.find(CloudletId{in->Region, k.CloudletKey.Organization, k.CloudletKey.Name});
    // After a deletion at second 100 with a window of 10 s, creations on that cloudlet are refused
    // up to, but not including, second 110.
    if (t != terminations_.end() && clock_() < t->second + options_.terminatingWindow) {
      return text(400, fmt::format("an app instance on cloudlet {}/{} is being terminated, try again later",
                                   k.CloudletKey.Organization, k.CloudletKey.Name));
    }
  }
  // The rules are consulted after the ordinary checks, so a request that would fail anyway does
  // not use up a count. This one goes by the cloudlet's name alone, whatever its organization.
  if (consume(options_.refuseCreates, k.CloudletKey.Name)) {
    return text(400, fmt::format("cloudlet {}/{} has no resources left for app instance {}",
                                 k.CloudletKey.Organization, k.CloudletKey.Name, k.Name));
  }
  // Matched by app name, not instance name. The failure appears only in the messages of the
  // stream: there is no result line, and nothing is stored.
  if (consume(options_.createErrors, inst.AppKey.Name)) {
    return stream({messageLine("Creating"), messageLine("CreateError"),
                   messageLine(fmt::format("Failed to create app instance {}: image pull failed", k.Name))});
  }
  inst.Msg = {};
  if (inst.Flavor.Name.empty()) inst.Flavor = app->second.DefaultFlavor;
  inst.CloudletLoc = locationOf(k.CloudletKey);
  // The stored instance is ready at once, even when createDuration stretches the answer; a show
  // request sent meanwhile already finds it.
  inst.State = "Ready";
  inst.PowerState = "PowerOn";
  inst.CreatedAt = inst.UpdatedAt = now();
  // Organization "Acme", name "web", cloudlet "Berlin 1" and number 8 give "acme.web.berlin-1.8".
  // Apps and instances draw from the same counter.
  inst.UniqueID =
      fmt::format("{}.{}.{}.{}", label(k.Organization), label(k.Name), label(k.CloudletKey.Name), ++nextID_);
  inst.IngressURL =
      fmt::format("https://{}.{}.{}.edge.test", label(k.Name), label(k.CloudletKey.Name), label(in->Region));
  std::string record = encode(inst);
  // `k` refers into `inst`, which the next statement moves away, so the record is encoded and the
  // name copied first.
  const std::string cloudlet = k.CloudletKey.Name;
  instances_.emplace(std::move(id), std::move(inst));
  return carriedOut(streamOrArray({messageLine("Creating"), messageLine("Ready"), dataLine(record),
                                   resultLine("Created AppInst successfully", 200)},
                                  {record}),
                    options_.createDuration, "Creating", cloudlet);
}

Reply Emulator::showAppInst(std::string_view body) {
  auto in = sdk::DecodeJSON<sdk::AppInstanceFilter>(body, kV2);
  if (!in) return badBody(in.error());
  const auto& k = in->AppInstance.Key;
  const auto& a = in->AppInstance.AppKey;
  // Instances can be narrowed by their own key and by the app they run; parts left empty do not
  // restrict the result.
  return showMatching(
      instances_,
      [&](const InstanceId& id, const sdk::AppInstance& inst) {
        return part(in->Region, std::get<0>(id)) && part(k.Organization, inst.Key.Organization) &&
               part(k.Name, inst.Key.Name) &&
               part(k.CloudletKey.Organization, inst.Key.CloudletKey.Organization) &&
               part(k.CloudletKey.Name, inst.Key.CloudletKey.Name) &&
               part(a.Organization, inst.AppKey.Organization) && part(a.Name, inst.AppKey.Name) &&
               part(a.Version, inst.AppKey.Version);
      },
      fmt::format("no app instance matches {}", instanceName(k)));
}

Reply Emulator::deleteAppInst(std::string_view body) {
  auto in = sdk::DecodeJSON<sdk::AppInstanceFilter>(body, kV2);
  if (!in) return badBody(in.error());
  const auto& k = in->AppInstance.Key;
  std::lock_guard lock(mu_);
  auto it = instances_.find(
      InstanceId{in->Region, k.Organization, k.Name, k.CloudletKey.Organization, k.CloudletKey.Name});
  if (it == instances_.end()) {
    return text(404, fmt::format("app instance {} not found in region {}", instanceName(k), in->Region));
  }
  instances_.erase(it);
  // A later deletion on the same cloudlet overwrites the time, so the window of createAppInst runs
  // from the latest one.
  terminations_[CloudletId{in->Region, k.CloudletKey.Organization, k.CloudletKey.Name}] = clock_();
  return carriedOut(stream({messageLine("Deleting"), messageLine("Deleted"),
                            resultLine("Deleted AppInst successfully", 200)}),
                    options_.deleteDuration, "Deleting", k.CloudletKey.Name);
}

Reply Emulator::updateAppInst(std::string_view body) {
  auto in = sdk::DecodeJSON<sdk::UpdateAppInstanceInput>(body, kV2);
  if (!in) return badBody(in.error());
  const auto& k = in->AppInst.Key;
  std::lock_guard lock(mu_);
  auto it = instances_.find(
      InstanceId{in->Region, k.Organization, k.Name, k.CloudletKey.Organization, k.CloudletKey.Name});
  if (it == instances_.end()) {
    return text(404, fmt::format("app instance {} not found in region {}", instanceName(k), in->Region));
  }
  // Only the flavor can be changed; other fields of the request are ignored, and an empty flavor
  // name keeps the stored one.
  if (!in->AppInst.Flavor.Name.empty()) it->second.Flavor = in->AppInst.Flavor;
  it->second.UpdatedAt = now();
  std::string record = encode(it->second);
  // Returned without carriedOut, so neither durations nor lose-answer rules apply to updates.
  return streamOrArray({messageLine("Updating"), messageLine("Ready"), dataLine(record),
                        resultLine("Updated AppInst successfully", 200)},
                       {record});
}

Reply Emulator::refreshAppInst(std::string_view body) {
  auto in = sdk::DecodeJSON<sdk::AppInstanceFilter>(body, kV2);
  if (!in) return badBody(in.error());
  const auto& k = in->AppInstance.Key;
  std::lock_guard lock(mu_);
  auto it = instances_.find(
      InstanceId{in->Region, k.Organization, k.Name, k.CloudletKey.Organization, k.CloudletKey.Name});
  if (it == instances_.end()) {
    return text(404, fmt::format("app instance {} not found in region {}", instanceName(k), in->Region));
  }
  // A refresh changes nothing but the update time, and then returns the stored record.
  it->second.UpdatedAt = now();
  std::string record = encode(it->second);
  return streamOrArray({messageLine("Refreshing"), messageLine("Ready"), dataLine(record),
                        resultLine("Refreshed AppInst successfully", 200)},
                       {record});
}

// Copies the store under the lock and encodes after releasing it, so a large store does not hold
// up requests during encoding. Tokens, terminations and counters are not included.
std::string Emulator::StateJSON() const {
  StoreDocument doc;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, app] : apps_) doc.Apps.push_back({std::get<0>(id), app});
    for (const auto& [id, inst] : instances_) doc.Instances.push_back({std::get<0>(id), inst});
    doc.NextID = nextID_;
  }
  return encode(doc);
}

Result<void> Emulator::LoadState(std::string_view json) {
  auto doc = sdk::DecodeJSON<StoreDocument>(json, kV2);
  if (!doc) return Fail(doc.error());
  // Built aside and swapped in at the end, so a document that fails to decode leaves the present
  // store untouched. It replaces the store rather than adding to it, and of two records with the
  // same key the later one wins.
  std::map<AppId, sdk::App> apps;
  std::map<InstanceId, sdk::AppInstance> instances;
  for (auto& s : doc->Apps) {
    const auto& k = s.App.Key;
    // The key is complete before the assignment empties the record that `k` refers to.
    apps[AppId{s.Region, k.Organization, k.Name, k.Version}] = std::move(s.App);
  }
  for (auto& s : doc->Instances) {
    const auto& k = s.AppInst.Key;
    instances[InstanceId{s.Region, k.Organization, k.Name, k.CloudletKey.Organization, k.CloudletKey.Name}] =
        std::move(s.AppInst);
  }
  std::lock_guard lock(mu_);
  apps_ = std::move(apps);
  instances_ = std::move(instances);
  // The counter is at least the number of records: NextID 0 with two apps and one instance gives
  // 3, and the next creation gets 4.
  nextID_ = std::max<std::int64_t>(doc->NextID, static_cast<std::int64_t>(apps_.size() + instances_.size()));
  return Ok();
}

Counters Emulator::GetCounters() const {
  std::lock_guard lock(mu_);
  // Both values are copied under one lock and so belong to the same moment. The second is the
  // peak, not the current number.
  return Counters{requests_, maxCreationsInFlight_};
}

std::string Emulator::CountersJSON() const {
  const Counters c = GetCounters();
  std::string out = "{\"requests\":{";
  bool first = true;
  for (const auto& [op, n] : c.requests) {
    if (!first) out += ',';
    first = false;
    out += fmt::format("{}:{}", sdk::EncodeJSONString(op), n);
  }
  // Doubled braces print single ones. One ShowApp request and no creations give
  // {"requests":{"ShowApp":1},"max_creations_in_flight":0}.
  out += fmt::format("}},\"max_creations_in_flight\":{}}}", c.maxCreationsInFlight);
  return out;
}

}  // namespace ulvane::emulator
