#pragma once
// A platform that keeps apps by version and instances by name and cloudlet, as the real one does,
// so two versions run side by side. New instances start ("Creating") and become "Ready" after a
// number of reads; versions named in neverReady stay "Creating", those in failReady turn to
// "CreateError". After every change it checks that each watched cloudlet still has a Ready
// instance of the app and counts the moments when one had none; it also tracks how many new
// instances were starting at once, and how many calls were in flight at once (a call lasts as long
// as `during` makes it, outside the platform's lock). Faults: creations refused on a cloudlet,
// deletions refused for a version, answers of creations lost after they were carried out, a hook
// called on each read of a starting instance (to interrupt a run there). Regions are separate, as
// on the platform: an app of one region serves no instance of another. What it shows of the first
// region (kRegion) carries no region; of any other, "@REGION" after the app's version.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "apply/exec_support.hpp"
#include "apply/planner.hpp"
#include "sdk/platform.hpp"

namespace ulvane::apply::testing {

class VersionedPlatform : public UlvaneClientInterface, public sdk::LineageClient {
 public:
  using InstanceId = std::pair<std::string, std::string>;  // instance name, cloudlet name

  int readsUntilReady = 1;
  std::set<std::string> neverReady, failReady;  // app versions
  std::map<std::string, int> refuseCreateOn;    // cloudlet -> times
  std::set<std::string> refuseDeleteOf;         // app versions whose instances cannot be deleted
  std::set<std::string> loseCreateAnswerOn;     // cloudlets, once each
  std::function<void()> onLostCreateAnswer;     // runs when such an answer is lost
  std::set<std::string> unreadable;             // cloudlets whose instances cannot be read (503)
  std::set<std::string> loseDeleteAnswerOn;     // cloudlets, once each: deleted, answer lost
  std::set<std::string> loseAppDeleteAnswerOf;  // app versions, once each: deleted, answer lost
  std::function<void()> onLostDeleteAnswer;     // runs when such an answer is lost
  bool refuseVersionSearch = false;             // the search for other versions is forbidden (403)
  std::set<std::string> watched;                // cloudlets that must always serve
  std::function<void(const std::string& cloudlet)> onStartingRead;
  // Runs inside every call before it is carried out, with the call ("create", "delete", "read",
  // "create app", "delete app", "query") and the cloudlet it is about (empty for an app or a query).
  std::function<void(const std::string& call, const std::string& cloudlet)> during;
  std::map<std::string, int> failReadsOn;  // "VERSION@CLOUDLET" -> times a read of it fails (503)

  // The app of `version` in each region of `targets` (kRegion without targets), and an instance
  // of it on each target.
  void Deploy(const std::string& version, const std::vector<config::InfraTemplate>& targets) {
    std::lock_guard lock(mu_);
    sdk::App app = DeployedApp();
    app.Key.Version = version;
    app.ImagePath = "registry.example/web:1.0";  // the document's image: no app change
    if (targets.empty()) apps_[{kRegion, version}] = app;
    for (const config::InfraTemplate& t : targets) {
      apps_[{t.Region, version}] = app;
      sdk::AppInstance inst = DeployedInstance(t);
      inst.Key.Name = fmt::format("{}-{}-instance", kName, version);
      inst.AppKey.Version = version;
      instances_[{inst.Key.Name, t.CloudletName}] = Held{inst, 0, t.Region};
    }
  }
  // Every instance of `version` starts again (as a run that was stopped leaves it).
  void Restart(const std::string& version) {
    std::lock_guard lock(mu_);
    for (auto& [_, h] : instances_) {
      if (h.inst.AppKey.Version != version) continue;
      h.inst.State = "Creating";
      h.reads = 0;
    }
  }
  // "VERSION@CLOUDLET:STATE" of every instance, and "app VERSION" of every app ("app
  // VERSION@REGION" outside kRegion).
  std::set<std::string> Contents() const {
    std::lock_guard lock(mu_);
    std::set<std::string> out;
    for (const auto& [k, _] : apps_) out.insert("app " + shown(k.first, k.second));
    for (const auto& [id, h] : instances_)
      out.insert(fmt::format("{}@{}:{}", h.inst.AppKey.Version, id.second, h.inst.State));
    return out;
  }
  // Contents without the instances' states.
  std::set<std::string> Placement() const {
    std::set<std::string> out;
    for (const std::string& c : Contents()) out.insert(c.substr(0, c.find(':')));
    return out;
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  int Outages() const {
    std::lock_guard lock(mu_);
    return outages_;
  }
  int MostStarting() const {
    std::lock_guard lock(mu_);
    return mostStarting_;
  }
  int MostInFlight() const { return mostInFlight_.load(); }
  int Count(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(
        std::ranges::count_if(events_, [&](const std::string& e) { return e.starts_with(prefix); }));
  }

  Result<void> CreateApp(const Context&, const sdk::NewAppInput& in) override {
    const InFlight call(*this, "create app", "");
    std::lock_guard lock(mu_);
    if (apps_.contains({in.Region, in.App.Key.Version})) return Fail(ApiError(409, "app already exists"));
    apps_[{in.Region, in.App.Key.Version}] = in.App;
    events_.push_back("create app " + shown(in.Region, in.App.Key.Version));
    return Ok();
  }
  Result<void> CreateAppInstance(const Context&, const sdk::NewAppInstanceInput& in) override {
    const InFlight call(*this, "create", in.AppInst.Key.CloudletKey.Name);
    std::lock_guard lock(mu_);
    const std::string& cloudlet = in.AppInst.Key.CloudletKey.Name;
    if (auto it = refuseCreateOn.find(cloudlet); it != refuseCreateOn.end() && it->second > 0) {
      --it->second;
      return Fail(ApiError(400, "no resources on " + cloudlet));
    }
    if (!apps_.contains({in.Region, in.AppInst.AppKey.Version})) return Fail(ApiError(400, "app not found"));
    const InstanceId id{in.AppInst.Key.Name, cloudlet};
    if (instances_.contains(id)) return Fail(ApiError(409, "instance already exists"));
    sdk::AppInstance inst = in.AppInst;
    inst.State = "Creating";
    instances_[id] = Held{inst, 0, in.Region};
    events_.push_back(fmt::format("create {}@{}", inst.AppKey.Version, cloudlet));
    check();
    if (loseCreateAnswerOn.erase(cloudlet) > 0) {
      if (onLostCreateAnswer) onLostCreateAnswer();
      return Fail("connection reset by peer");
    }
    return Ok();
  }
  Result<void> DeleteApp(const Context&, const sdk::AppKey& key, const std::string& region) override {
    const InFlight call(*this, "delete app", "");
    std::lock_guard lock(mu_);
    for (const auto& [id, h] : instances_) {
      if (h.inst.AppKey.Version == key.Version && h.region == region)
        return Fail(ApiError(400, "application in use by instances"));
    }
    if (apps_.erase({region, key.Version}) > 0) events_.push_back("delete app " + shown(region, key.Version));
    if (loseAppDeleteAnswerOf.erase(key.Version) > 0) return Fail("connection reset by peer");
    return Ok();
  }
  Result<void> DeleteAppInstance(const Context&, const sdk::AppInstanceKey& key,
                                 const std::string& region) override {
    const InFlight call(*this, "delete", key.CloudletKey.Name);
    std::lock_guard lock(mu_);
    auto it = instances_.find({key.Name, key.CloudletKey.Name});
    if (it == instances_.end() || it->second.region != region) return Ok();
    if (refuseDeleteOf.contains(it->second.inst.AppKey.Version)) return Fail(ApiError(400, "cannot delete"));
    events_.push_back(fmt::format("delete {}@{}", it->second.inst.AppKey.Version, key.CloudletKey.Name));
    instances_.erase(it);
    check();
    if (loseDeleteAnswerOn.erase(key.CloudletKey.Name) > 0) {
      if (onLostDeleteAnswer) onLostDeleteAnswer();
      return Fail("connection reset by peer");
    }
    return Ok();
  }
  Result<sdk::App> ShowApp(const Context&, const sdk::AppKey& key, const std::string& region) override {
    const InFlight call(*this, "query", "");
    std::lock_guard lock(mu_);
    events_.push_back("query app");
    auto it = apps_.find({region, key.Version});
    if (it == apps_.end()) return Fail(Wrap(sdk::ErrResourceNotFound, "app"));
    return it->second;
  }
  Result<sdk::AppInstance> ShowAppInstance(const Context&, const sdk::AppInstanceKey& key, const sdk::AppKey&,
                                           const std::string& region) override {
    const InFlight call(*this, "read", key.CloudletKey.Name);
    std::function<void(const std::string&)> hook;
    sdk::AppInstance out;
    {
      std::lock_guard lock(mu_);
      if (unreadable.contains(key.CloudletKey.Name)) return Fail(ApiError(503, "unavailable"));
      auto it = instances_.find({key.Name, key.CloudletKey.Name});
      if (it == instances_.end() || it->second.region != region)
        return Fail(Wrap(sdk::ErrResourceNotFound, "instance"));
      const std::string where = it->second.inst.AppKey.Version + "@" + key.CloudletKey.Name;
      if (auto f = failReadsOn.find(where); f != failReadsOn.end() && f->second > 0) {
        --f->second;
        return Fail(ApiError(503, "unavailable"));
      }
      Held& h = it->second;
      if (h.inst.State == "Creating") {
        hook = onStartingRead;
        const std::string& v = h.inst.AppKey.Version;
        if (!neverReady.contains(v) && ++h.reads >= readsUntilReady) {
          h.inst.State = failReady.contains(v) ? "CreateError" : "Ready";
          events_.push_back(fmt::format("{} {}@{}", h.inst.State, v, key.CloudletKey.Name));
          check();
        }
      }
      out = h.inst;
    }
    if (hook) hook(key.CloudletKey.Name);
    return out;
  }
  Result<void> UpdateApp(const Context&, const sdk::UpdateAppInput&) override { return Fail("not used"); }
  Result<void> UpdateAppInstance(const Context&, const sdk::UpdateAppInstanceInput&) override {
    return Fail("not used");
  }
  Result<std::vector<sdk::App>> ShowApps(const Context&, const sdk::AppKey&,
                                         const std::string& region) override {
    const InFlight call(*this, "query", "");
    std::lock_guard lock(mu_);
    events_.push_back("query versions");
    if (refuseVersionSearch) return Fail(ApiError(403, "forbidden"));
    std::vector<sdk::App> out;
    for (const auto& [k, a] : apps_) {
      if (k.first == region) out.push_back(a);
    }
    return out;
  }
  Result<std::vector<sdk::AppInstance>> ShowAppInstances(const Context&, const sdk::AppInstanceKey&,
                                                         const sdk::AppKey&,
                                                         const std::string& region) override {
    const InFlight call(*this, "query", "");
    std::lock_guard lock(mu_);
    events_.push_back("query version instances");
    std::vector<sdk::AppInstance> out;
    for (const auto& [_, h] : instances_) {
      if (h.region == region) out.push_back(h.inst);
    }
    return out;
  }

 private:
  struct InFlight {
    InFlight(VersionedPlatform& p, const std::string& call, const std::string& cloudlet) : platform(p) {
      const int now = ++platform.inFlight_;
      for (int most = platform.mostInFlight_.load(); now > most;) {
        if (platform.mostInFlight_.compare_exchange_weak(most, now)) break;
      }
      if (platform.during) platform.during(call, cloudlet);
    }
    ~InFlight() { --platform.inFlight_; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    VersionedPlatform& platform;
  };

  struct Held {
    sdk::AppInstance inst;
    int reads = 0;
    std::string region;
  };
  static std::string shown(const std::string& region, const std::string& version) {
    return region == kRegion ? version : version + "@" + region;
  }
  // Called with mu_ held after every change.
  void check() {
    int starting = 0;
    for (const auto& [_, h] : instances_) starting += h.inst.State == "Creating" ? 1 : 0;
    mostStarting_ = std::max(mostStarting_, starting);
    for (const std::string& c : watched) {
      const bool serving = std::ranges::any_of(
          instances_, [&](const auto& e) { return e.first.second == c && e.second.inst.State == "Ready"; });
      if (!serving) ++outages_;
    }
  }

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, sdk::App> apps_;  // by region and version
  std::map<InstanceId, Held> instances_;
  std::vector<std::string> events_;
  int outages_ = 0;
  int mostStarting_ = 0;
  std::atomic<int> inFlight_{0};
  std::atomic<int> mostInFlight_{0};
};

// Quick retries and health checks on a clock of `ticks` seconds that each health pause moves on by
// one, stopping as any wait does; `batch` cloudlets at once.
inline StrategyConfig TickingConfig(int maxRetries, const std::shared_ptr<std::atomic<int>>& ticks,
                                    int batch = 1) {
  StrategyConfig c = FastConfig(maxRetries);
  c.HealthCheckTimeout = std::chrono::seconds(30);
  c.HealthCheckInterval = std::chrono::milliseconds(1);
  c.BatchSize = batch;
  c.HealthClock = [ticks] { return Clock::time_point(std::chrono::seconds(ticks->load())); };
  c.HealthSleep = [ticks](const Context& ctx, Duration) -> Result<void> {
    if (auto err = ctx.Err()) return Fail(*err);
    ticks->fetch_add(1);
    return Ok();
  };
  return c;
}

// The planner's plan of `doc` against `platform`, other versions included.
inline std::shared_ptr<const DeploymentPlan> PlanOn(const std::shared_ptr<VersionedPlatform>& platform,
                                                    const config::UlvaneConfig& doc) {
  auto planned = NewPlanner(platform, nullptr)
                     .WithLineage(platform)
                     .PlanWithOptions(Context::Background(), doc, DefaultPlanOptions());
  EXPECT_FALSE(planned.Err) << planned.Err->Message();
  return planned.Value.Plan;
}

}  // namespace ulvane::apply::testing
