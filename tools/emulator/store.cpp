// The store's state as a whole: written and loaded as a document (GET /state, --state), the
// request counters, and the time stamps records get.
#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "tools/emulator/emulator.hpp"
#include "tools/emulator/replies.hpp"

namespace ulvane::emulator {

std::string Emulator::now() const {
  const std::time_t t = WallClock::to_time_t(clock_());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

namespace {

bool named(const std::vector<std::string>& names, const sdk::AppInstance& inst) {
  return std::ranges::any_of(names, [&](const std::string& n) {
    return n == inst.AppKey.Version || n == inst.Key.CloudletKey.Name;
  });
}

// The creation time a record holds (to the second); none when it does not read as one, or lies
// outside the years the clock can hold.
std::optional<WallClock::time_point> createdAt(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0' || tm.tm_year < 70 || tm.tm_year > 200) return std::nullopt;
  return WallClock::from_time_t(timegm(&tm));
}

}  // namespace

std::string Emulator::startState(const InstanceId& id, const sdk::AppInstance& inst,
                                 WallClock::time_point from) {
  if (named(options_.neverReady, inst)) return "Creating";
  const std::string end = named(options_.failReady, inst) ? "CreateError" : "Ready";
  const WallClock::time_point at = from + options_.readyAfter;
  if (at <= clock_()) return end;
  starting_[id] = {at, end};
  return "Creating";
}

void Emulator::settleReadiness() {
  const WallClock::time_point t = clock_();
  for (auto it = starting_.begin(); it != starting_.end();) {
    auto inst = instances_.find(it->first);
    if (inst == instances_.end()) {
      it = starting_.erase(it);
    } else if (t >= it->second.first) {
      inst->second.State = it->second.second;
      it = starting_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string Emulator::StateJSON() const {
  StoreDocument doc;
  {
    std::lock_guard lock(mu_);
    const WallClock::time_point t = clock_();
    for (const auto& [id, app] : apps_) doc.Apps.push_back({std::get<0>(id), app});
    for (const auto& [id, inst] : instances_) {
      doc.Instances.push_back({std::get<0>(id), inst});
      // What a show would answer now.
      if (auto s = starting_.find(id); s != starting_.end() && t >= s->second.first)
        doc.Instances.back().AppInst.State = s->second.second;
    }
    doc.NextID = nextID_;
  }
  return encode(doc);
}

Result<void> Emulator::LoadState(std::string_view json) {
  auto doc = sdk::DecodeJSON<StoreDocument>(json, kV2);
  if (!doc) return Fail(doc.error());
  std::map<AppId, sdk::App> apps;
  std::map<InstanceId, sdk::AppInstance> instances;
  for (auto& s : doc->Apps) {
    const auto& k = s.App.Key;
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
  starting_.clear();
  // An instance saved while starting goes on from its creation time, as it would have without the
  // restart, under this run's readiness options.
  for (auto& [id, inst] : instances_) {
    if (inst.State == "Creating")
      inst.State = startState(id, inst, createdAt(inst.CreatedAt).value_or(clock_()));
  }
  nextID_ = std::max<std::int64_t>(doc->NextID, static_cast<std::int64_t>(apps_.size() + instances_.size()));
  return Ok();
}

Counters Emulator::GetCounters() const {
  std::lock_guard lock(mu_);
  return Counters{requests_, maxCreationsInFlight_, maxDeletionsInFlight_};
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
  out += fmt::format("}},\"max_creations_in_flight\":{},\"max_deletions_in_flight\":{}}}",
                     c.maxCreationsInFlight, c.maxDeletionsInFlight);
  return out;
}

}  // namespace ulvane::emulator
