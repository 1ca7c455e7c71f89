#pragma once
// A small stateful platform on the in-process test server for the declarative commands: it keeps
// the apps and instances created through it, answers the queries from them, forgets what is
// deleted, and refuses an operation on demand. Both API versions' bodies carry the same keys
// ("region", "app"/"appinst" with their "key"), so one decoder serves both.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sdk/codec/json.hpp"
#include "sdk/records.hpp"
#include "support/test_server.hpp"

namespace ulvane::cli::testing {

constexpr const char* kCtrlPath = "/api/v1/auth/ctrl/";

class FakePlatform {
 public:
  // The region is stored beside the record because the keys compared here do not contain it; equal
  // keys in two regions are two entries.
  struct StoredApp {
    std::string region;
    sdk::App app;
  };
  struct StoredInstance {
    std::string region;
    sdk::AppInstance instance;
  };

  explicit FakePlatform(ulvane::testing::TestServer& server) : server_(server) {
    // Login succeeds with the same token whatever is sent, so a test gets a 401 by refusing an
    // operation.
    server_.Reply("/api/v1/login", 200, R"({"token":"T0kenXYZ"})");
    on("ShowApp", [this](const std::string& body, httplib::Response& res) { showApp(body, res); });
    on("CreateApp", [this](const std::string& body, httplib::Response& res) { createApp(body, res); });
    on("DeleteApp", [this](const std::string& body, httplib::Response& res) { deleteApp(body, res); });
    on("ShowAppInst", [this](const std::string& body, httplib::Response& res) { showInstances(body, res); });
    on("CreateAppInst",
       [this](const std::string& body, httplib::Response& res) { createInstance(body, res); });
    on("DeleteAppInst",
       [this](const std::string& body, httplib::Response& res) { deleteInstance(body, res); });
  }

  void AddApp(const std::string& region, const sdk::AppKey& key) {
    sdk::App app;
    app.Key = key;
    AddApp(region, app);
  }
  void AddApp(const std::string& region, const sdk::App& app) {
    std::lock_guard lock(mu_);
    apps_.push_back(StoredApp{region, app});
  }
  void AddInstance(const std::string& region, const sdk::AppInstanceKey& key, const sdk::AppKey& app,
                   const std::string& flavor) {
    std::lock_guard lock(mu_);
    sdk::AppInstance inst;
    inst.Key = key;
    inst.AppKey = app;
    inst.Flavor.Name = flavor;
    inst.State = "Ready";
    instances_.push_back(StoredInstance{region, inst});
  }
  // Sets the state of every instance on `cloudlet` (its name), as the platform reports it.
  void SetState(const std::string& cloudlet, const std::string& state) {
    std::lock_guard lock(mu_);
    for (StoredInstance& s : instances_) {
      if (s.instance.Key.CloudletKey.Name == cloudlet) s.instance.State = state;
    }
  }
  // Forgets every app, instance and refusal and the recorded requests.
  void Clear() {
    std::lock_guard lock(mu_);
    apps_.clear();
    instances_.clear();
    refusals_.clear();
    after_.clear();
    flaky_.clear();
    server_.ClearRequests();
  }
  // Every later call of `op` (the path's last element, e.g. "DeleteApp") is answered with this
  // status and body and changes nothing.
  void Refuse(const std::string& op, int status, std::string body) {
    std::lock_guard lock(mu_);
    refusals_[op] = {status, std::move(body)};
  }

  // After each answered call of `op`, `then` runs with the call's number (1 for the first): a
  // change by someone else at a chosen moment of a run.
  void After(const std::string& op, std::function<void(std::size_t)> then) {
    std::lock_guard lock(mu_);
    after_[op] = {0, std::move(then)};
  }
  // Changes the stored records as someone else would, under the platform's lock.
  void Edit(const std::function<void(std::vector<StoredApp>&, std::vector<StoredInstance>&)>& edit) {
    std::lock_guard lock(mu_);
    edit(apps_, instances_);
  }
  // The next `times` calls of `op` are answered with `status`, the later ones as usual.
  void FailNext(const std::string& op, int times, int status) {
    std::lock_guard lock(mu_);
    flaky_[op] = {times, status};
  }

  // Returns a copy made under the lock, as handlers may change the list on a server thread
  // meanwhile.
  std::vector<StoredApp> Apps() const {
    std::lock_guard lock(mu_);
    return apps_;
  }
  std::vector<StoredInstance> Instances() const {
    std::lock_guard lock(mu_);
    return instances_;
  }
  // Refused calls count too, which lets a test see that a refused deletion was not retried.
  size_t Calls(const std::string& op) const { return server_.RequestCount(kCtrlPath + op); }
  // Calls that may change the platform.
  size_t Changes() const {
    return Calls("CreateApp") + Calls("DeleteApp") + Calls("CreateAppInst") + Calls("DeleteAppInst");
  }

 private:
  using Op = std::function<void(const std::string&, httplib::Response&)>;

  void on(const std::string& op, Op handler) {
    server_.On(kCtrlPath + op, [this, op, handler](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        if (auto it = refusals_.find(op); it != refusals_.end()) {
          res.status = it->second.first;
          res.set_content(it->second.second, "text/plain");
          return;
        }
        if (auto it = flaky_.find(op); it != flaky_.end() && it->second.first > 0) {
          --it->second.first;
          res.status = it->second.second;
          res.set_content("busy", "text/plain");
          return;
        }
      }
      handler(req.body, res);
      std::function<void()> then;
      {
        std::lock_guard lock(mu_);
        if (auto it = after_.find(op); it != after_.end()) {
          const std::size_t n = ++it->second.first;
          then = [f = it->second.second, n] { f(n); };
        }
      }
      if (then) then();
    });
  }

  template <typename T>
  static std::optional<T> decode(const std::string& body) {
    // A body that cannot be decoded fails the running test, and the handlers then return without
    // touching the lists.
    auto decoded = sdk::DecodeJSON<T>(body, sdk::ApiVersion::V2);
    EXPECT_TRUE(decoded.has_value()) << body;
    if (!decoded) return std::nullopt;
    return *decoded;
  }
  // An empty text in a filter matches anything.
  static bool matches(const std::string& filter, const std::string& value) {
    // Equality, not a prefix: "" matches "web", but "we" does not.
    return filter.empty() || filter == value;
  }
  // All fields must match, so a filter with only an organization finds every app of that
  // organization.
  static bool matches(const sdk::AppKey& f, const sdk::AppKey& k) {
    return matches(f.Organization, k.Organization) && matches(f.Name, k.Name) &&
           matches(f.Version, k.Version);
  }
  static bool matches(const sdk::AppInstanceKey& f, const sdk::AppInstanceKey& k) {
    return matches(f.Organization, k.Organization) && matches(f.Name, k.Name) &&
           matches(f.CloudletKey.Organization, k.CloudletKey.Organization) &&
           matches(f.CloudletKey.Name, k.CloudletKey.Name);
  }
  // No wildcards here: a deletion with an empty version removes only a record whose version is
  // empty.
  static bool same(const sdk::AppKey& a, const sdk::AppKey& b) {
    return a.Organization == b.Organization && a.Name == b.Name && a.Version == b.Version;
  }
  // The cloudlet is needed to tell apart instances that share a name; without it one deletion
  // would remove them all.
  static bool same(const sdk::AppInstanceKey& a, const sdk::AppInstanceKey& b) {
    return a.Organization == b.Organization && a.Name == b.Name &&
           a.CloudletKey.Organization == b.CloudletKey.Organization &&
           a.CloudletKey.Name == b.CloudletKey.Name;
  }

  // One {"data": RECORD} line per match; 404 when nothing matches.
  template <typename T>
  static void answer(const std::vector<T>& found, httplib::Response& res) {
    if (found.empty()) {
      res.status = 404;
      return;
    }
    std::string out;
    for (const T& record : found) {
      auto json = sdk::EncodeJSON(record, sdk::ApiVersion::V2);
      EXPECT_TRUE(json.has_value());
      // If encoding fails, the empty object keeps the line valid JSON while the expectation above
      // reports the failure.
      out += R"({"data":)" + (json ? *json : std::string("{}")) + "}\n";
    }
    res.status = 200;
    res.set_content(out, "application/json");
  }

  void showApp(const std::string& body, httplib::Response& res) {
    auto filter = decode<sdk::AppFilter>(body);
    if (!filter) return;
    std::lock_guard lock(mu_);
    std::vector<sdk::App> found;
    for (const StoredApp& s : apps_)
      if (matches(filter->Region, s.region) && matches(filter->App.Key, s.app.Key)) found.push_back(s.app);
    answer(found, res);
  }
  void createApp(const std::string& body, httplib::Response& res) {
    auto input = decode<sdk::NewAppInput>(body);
    if (!input) return;
    std::lock_guard lock(mu_);
    apps_.push_back(StoredApp{input->Region, input->App});
    res.status = 200;
    res.set_content("{}", "application/json");
  }
  void deleteApp(const std::string& body, httplib::Response& res) {
    auto filter = decode<sdk::AppFilter>(body);
    if (!filter) return;
    std::lock_guard lock(mu_);
    std::erase_if(apps_, [&](const StoredApp& s) {
      return s.region == filter->Region && same(s.app.Key, filter->App.Key);
    });
    res.status = 200;
  }
  void showInstances(const std::string& body, httplib::Response& res) {
    auto filter = decode<sdk::AppInstanceFilter>(body);
    if (!filter) return;
    std::lock_guard lock(mu_);
    std::vector<sdk::AppInstance> found;
    for (const StoredInstance& s : instances_) {
      if (matches(filter->Region, s.region) && matches(filter->AppInstance.Key, s.instance.Key) &&
          matches(filter->AppInstance.AppKey, s.instance.AppKey))
        found.push_back(s.instance);
    }
    answer(found, res);
  }
  void createInstance(const std::string& body, httplib::Response& res) {
    auto input = decode<sdk::NewAppInstanceInput>(body);
    if (!input) return;
    std::lock_guard lock(mu_);
    // Created at once: the platform of these tests has nothing to wait for.
    instances_.push_back(StoredInstance{input->Region, input->AppInst});
    instances_.back().instance.State = "Ready";
    res.status = 200;
    res.set_content(R"({"data":{"message":"Creating"}})", "application/json");
  }
  void deleteInstance(const std::string& body, httplib::Response& res) {
    auto filter = decode<sdk::AppInstanceFilter>(body);
    if (!filter) return;
    std::lock_guard lock(mu_);
    std::erase_if(instances_, [&](const StoredInstance& s) {
      return s.region == filter->Region && same(s.instance.Key, filter->AppInstance.Key);
    });
    res.status = 200;
  }

  ulvane::testing::TestServer& server_;
  mutable std::mutex mu_;
  std::vector<StoredApp> apps_;
  std::vector<StoredInstance> instances_;
  std::map<std::string, std::pair<int, std::string>> refusals_;
  std::map<std::string, std::pair<std::size_t, std::function<void(std::size_t)>>> after_;
  std::map<std::string, std::pair<int, int>> flaky_;  // calls left, status
};

}  // namespace ulvane::cli::testing
