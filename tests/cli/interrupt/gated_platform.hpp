#pragma once
// A small stateful platform on the in-process test server: apps and instances that the app and
// instance operations create, show and delete, a journal of every change, and holds that keep an
// operation waiting on a gate so a test knows exactly where a run is.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sdk/codec/api_version.hpp"
#include "sdk/codec/json.hpp"
#include "sdk/http/gate.hpp"
#include "sdk/records.hpp"
#include "support/test_server.hpp"

namespace ulvane::cli::interrupt_testing {

using sdk::http::testing::Gate;
using sdk::http::testing::GatePtr;

inline std::string AppId(const sdk::AppKey& k) {
  return fmt::format("{}/{}/{}", k.Organization, k.Name, k.Version);
}
inline std::string InstanceId(const sdk::AppInstanceKey& k) {
  return fmt::format("{}/{}@{}/{}", k.Organization, k.Name, k.CloudletKey.Organization, k.CloudletKey.Name);
}

class GatedPlatform {
 public:
  // One held call: `arrived` opens when the request is in, the handler goes on (and the change
  // happens) once `release` opens.
  struct Hold {
    GatePtr arrived = std::make_shared<Gate>();
    GatePtr release = std::make_shared<Gate>();
  };

  explicit GatedPlatform(sdk::ApiVersion version) : version_(version) {
    route("ShowApp", [this](const std::string& body, httplib::Response& res) {
      auto filter = decode<sdk::AppFilter>(body);
      std::lock_guard lock(mu_);
      auto it = apps_.find(AppId(filter.App.Key));
      if (it == apps_.end()) return notFound(res);
      answer(res, {encode(it->second)});
    });
    route("CreateApp", [this](const std::string& body, httplib::Response& res) {
      auto input = decode<sdk::NewAppInput>(body);
      std::lock_guard lock(mu_);
      apps_[AppId(input.App.Key)] = input.App;
      journal_.push_back("CreateApp " + AppId(input.App.Key));
      answer(res, {});
    });
    route("DeleteApp", [this](const std::string& body, httplib::Response& res) {
      auto filter = decode<sdk::AppFilter>(body);
      std::lock_guard lock(mu_);
      apps_.erase(AppId(filter.App.Key));
      journal_.push_back("DeleteApp " + AppId(filter.App.Key));
      answer(res, {});
    });
    route("ShowAppInst", [this](const std::string& body, httplib::Response& res) {
      auto filter = decode<sdk::AppInstanceFilter>(body);
      std::lock_guard lock(mu_);
      auto it = instances_.find(InstanceId(filter.AppInstance.Key));
      if (it == instances_.end()) return notFound(res);
      answer(res, {encode(it->second)});
    });
    route("CreateAppInst", [this](const std::string& body, httplib::Response& res) {
      auto input = decode<sdk::NewAppInstanceInput>(body);
      std::lock_guard lock(mu_);
      instances_[InstanceId(input.AppInst.Key)] = input.AppInst;
      journal_.push_back("CreateAppInst " + InstanceId(input.AppInst.Key));
      answer(res, {encode(input.AppInst)});
    });
    route("DeleteAppInst", [this](const std::string& body, httplib::Response& res) {
      auto filter = decode<sdk::AppInstanceFilter>(body);
      std::lock_guard lock(mu_);
      instances_.erase(InstanceId(filter.AppInstance.Key));
      journal_.push_back("DeleteAppInst " + InstanceId(filter.AppInstance.Key));
      answer(res, {});
    });
  }

  ~GatedPlatform() {
    // Held handlers must not keep the server from stopping.
    std::lock_guard lock(mu_);
    for (auto& hold : made_) hold.release->Open();
  }

  std::string BaseURL() const { return server_.BaseURL(); }

  void PutApp(const sdk::App& app) {
    std::lock_guard lock(mu_);
    apps_[AppId(app.Key)] = app;
  }
  void PutInstance(const sdk::AppInstance& instance) {
    std::lock_guard lock(mu_);
    instances_[InstanceId(instance.Key)] = instance;
  }
  std::optional<sdk::App> FindApp(const sdk::AppKey& key) const {
    std::lock_guard lock(mu_);
    auto it = apps_.find(AppId(key));
    return it == apps_.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<sdk::AppInstance> FindInstance(const sdk::AppInstanceKey& key) const {
    std::lock_guard lock(mu_);
    auto it = instances_.find(InstanceId(key));
    return it == instances_.end() ? std::nullopt : std::optional(it->second);
  }
  // The changes made, in order: "CreateApp ORG/NAME/VERSION", "DeleteAppInst ORG/NAME@CORG/CNAME", ...
  std::vector<std::string> Journal() const {
    std::lock_guard lock(mu_);
    return journal_;
  }
  // Holds every call of `operation` until `release` opens; `arrived` opens once `count` of them
  // are in.
  Hold HoldEvery(const std::string& operation, int count) {
    std::lock_guard lock(mu_);
    made_.push_back(Hold{});
    every_[operation] = Every{made_.back(), count};
    return made_.back();
  }

  // Holds the next call of `operation` ("ShowApp", "CreateAppInst", ...) after letting `skip`
  // calls of it pass; later calls pass.
  Hold HoldNext(const std::string& operation, int skip = 0) {
    std::lock_guard lock(mu_);
    made_.push_back(Hold{});
    skips_[operation] = skip;
    return holds_[operation] = made_.back();
  }

 private:
  using Action = std::function<void(const std::string& body, httplib::Response& res)>;

  void route(const std::string& operation, Action action) {
    server_.On("/api/v1/auth/ctrl/" + operation,
               [this, operation, action](const httplib::Request& req, httplib::Response& res) {
                 std::optional<Hold> hold;
                 GatePtr everyRelease;
                 {
                   std::lock_guard lock(mu_);
                   if (auto it = holds_.find(operation); it != holds_.end() && skips_[operation]-- <= 0) {
                     hold = it->second;
                     holds_.erase(it);
                   }
                   if (auto it = every_.find(operation); it != every_.end()) {
                     if (--it->second.left == 0) it->second.hold.arrived->Open();
                     everyRelease = it->second.hold.release;
                   }
                 }
                 if (everyRelease) everyRelease->Wait();
                 if (hold) {
                   hold->arrived->Open();
                   hold->release->Wait();
                 }
                 action(req.body, res);
               });
  }

  template <typename T>
  T decode(const std::string& body) const {
    auto r = sdk::DecodeJSON<T>(body, version_);
    EXPECT_TRUE(r) << body;
    return r ? std::move(*r) : T{};
  }
  template <typename T>
  std::string encode(const T& record) const {
    auto r = sdk::EncodeJSON(record, version_);
    EXPECT_TRUE(r);
    return r ? *r : std::string("{}");
  }
  // The stream form both versions read: one {"data": RECORD} value per record.
  static void answer(httplib::Response& res, const std::vector<std::string>& records) {
    std::string body;
    for (const auto& r : records) body += "{\"data\":" + r + "}\n";
    res.status = 200;
    res.set_content(body, "application/json");
  }
  static void notFound(httplib::Response& res) {
    res.status = 404;
    res.set_content("{\"message\":\"not found\"}", "application/json");
  }

  const sdk::ApiVersion version_;
  mutable std::mutex mu_;
  std::map<std::string, sdk::App> apps_;
  std::map<std::string, sdk::AppInstance> instances_;
  std::vector<std::string> journal_;
  std::map<std::string, Hold> holds_;
  std::map<std::string, int> skips_;
  struct Every {
    Hold hold;
    int left = 0;  // calls still to arrive before `arrived` opens
  };
  std::map<std::string, Every> every_;
  std::vector<Hold> made_;  // every hold, released when the platform goes
  // Last: its handlers use the members above, so it stops first.
  ulvane::testing::TestServer server_;
};

}  // namespace ulvane::cli::interrupt_testing
