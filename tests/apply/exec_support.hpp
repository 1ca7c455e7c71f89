#pragma once
// Shared pieces of the execution tests: documents and plans as the planner would build them, a
// small stateful platform that remembers which apps and instances exist (by cloudlet), and short
// pauses so that no test waits real seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "apply/runner.hpp"
#include "apply/strategy.hpp"
#include "apply/types.hpp"
#include "sdk/errors.hpp"
#include "support/capture.hpp"

namespace ulvane::apply::testing {

using namespace std::chrono_literals;

inline const std::string kOrg = "acme";
inline const std::string kRegion = "EU";
inline const std::string kName = "web";
inline const std::string kVersion = "1.0";
inline const std::string kInstanceName = "web-1.0-instance";

inline config::InfraTemplate Target(const std::string& cloudlet, const std::string& region = kRegion,
                                    const std::string& flavor = "small") {
  return config::InfraTemplate{
      .Region = region, .CloudletOrg = "edge-" + cloudlet, .CloudletName = cloudlet, .FlavorName = flavor};
}

// A Docker document with one target per cloudlet name.
inline config::UlvaneConfig Document(const std::vector<std::string>& cloudlets) {
  config::UlvaneConfig doc;
  doc.Kind = "ulvane-deployment";
  doc.Metadata = config::Metadata{.Name = kName, .AppVersion = kVersion, .Organization = kOrg};
  doc.Spec.DockerApp = config::DockerApp{.ManifestFile = "", .Image = "registry.example/web:1.0"};
  for (const std::string& c : cloudlets) doc.Spec.InfraTemplate.push_back(Target(c));
  return doc;
}

inline AppState DesiredApp() {
  AppState s;
  s.Name = kName;
  s.Version = kVersion;
  s.Organization = kOrg;
  s.Region = kRegion;
  s.AppType = AppType::Docker;
  return s;
}

inline InstanceAction Instance(ActionType type, const config::InfraTemplate& target) {
  InstanceAction a;
  a.Type = type;
  a.Target = target;
  a.InstanceName = kInstanceName;
  InstanceState d;
  d.Name = kInstanceName;
  d.AppName = kName;
  d.AppVersion = kVersion;
  d.Organization = kOrg;
  d.Region = target.Region;
  d.CloudletOrg = target.CloudletOrg;
  d.CloudletName = target.CloudletName;
  d.FlavorName = target.FlavorName;
  a.Desired = d;
  a.Reason = "planned";
  return a;
}

// A plan for the document's targets, with the given types (one per target, in order).
inline DeploymentPlan Plan(ActionType appType, const config::UlvaneConfig& doc,
                           const std::vector<ActionType>& instanceTypes) {
  DeploymentPlan p;
  p.ConfigName = doc.Metadata.Name;
  p.AppAction.Type = appType;
  p.AppAction.Desired = DesiredApp();
  for (std::size_t i = 0; i < instanceTypes.size(); ++i)
    p.InstanceActions.push_back(Instance(instanceTypes[i], doc.Spec.InfraTemplate.at(i)));
  return p;
}

inline Error ApiError(int status, const std::string& message = "request failed") {
  return sdk::ToError(sdk::APIError{.StatusCode = status, .Code = "", .Messages = {message}, .Body = ""});
}

// Strategy settings for tests: the real retry count, pauses of a millisecond.
inline StrategyConfig FastConfig(int maxRetries = 5) {
  StrategyConfig c;
  c.MaxRetries = maxRetries;
  c.RetryDelay = 1ms;
  return c;
}

inline EngineProfile Fast(EngineProfile p) {
  if (p.PauseAfterInstanceDeletion) p.PauseAfterInstanceDeletion = 1ms;
  p.RestoreRetryDelay = 1ms;
  return p;
}

// Lines of a capture that start with `prefix`, prefix removed.
// The recreate strategy's action runner, and the strategy itself.
inline ActionRunner RecreateRunner(std::shared_ptr<UlvaneClientInterface> client, StrategyConfig config,
                                   LoggerPtr logger, EngineProfile profile) {
  return ActionRunner(std::move(client), std::move(config), profile, std::move(logger),
                      "[RecreateStrategy] ");
}
inline DeploymentStrategyExecutor Recreate(std::shared_ptr<UlvaneClientInterface> client,
                                           StrategyConfig config, LoggerPtr logger, EngineProfile profile) {
  return DeploymentStrategyExecutor(**FindStrategy("recreate"), std::move(client), std::move(config),
                                    std::move(logger), profile);
}

inline std::vector<std::string> Stripped(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
  }
  return out;
}

inline std::vector<std::string> Targets(const std::vector<ActionResult>& results) {
  std::vector<std::string> out;
  for (const ActionResult& r : results) out.push_back(fmt::format("{} {}", r.Type, r.Target));
  return out;
}

// A platform that keeps what exists: apps by (org, name, version, region) and instances by
// (org, name, cloudlet org, cloudlet name, region). It refuses to delete an app while instances
// of it remain and to create what already exists, as the real one does. Instance creations on a
// cloudlet of `failCreateOn` fail with a 400 as often as given there, then go through; deletions
// on a cloudlet of `failDeleteOn` always fail with a 400. Reads of an instance on a cloudlet of
// `failShowOn`, and of the app while `failShowApp` is above zero, answer 503 as often as given.
class FakePlatform : public UlvaneClientInterface {
 public:
  using InstanceId = std::tuple<std::string, std::string, std::string, std::string, std::string>;
  using AppId = std::tuple<std::string, std::string, std::string, std::string>;

  std::map<std::string, int> failCreateOn;
  std::set<std::string> failDeleteOn;
  std::map<std::string, int> failShowOn;
  int failShowApp = 0;
  // Lost answers, as many times as given. "Gone" creations are carried out (when they can be)
  // and then end as the transport ends a call whose every attempt went unanswered: an error that
  // is no platform answer. "Refused after" creations are carried out and then answered 409, as
  // a retry is after the attempt whose answer was lost (UnansweredAttempts 1). The app's counts
  // are for CreateApp; the maps' for instance creations on a cloudlet.
  int goneAppCreations = 0;
  std::map<std::string, int> goneCreationsOn;
  int refusedAfterLostApp = 0;
  std::map<std::string, int> refusedAfterLostOn;
  // The creations (app and instance calls counted together) before this many went by are
  // spared the losses above.
  int sparedCreations = 0;

  void AddApp(const sdk::App& app, const std::string& region) {
    std::lock_guard lock(mu_);
    apps_[AppId{app.Key.Organization, app.Key.Name, app.Key.Version, region}] = app;
  }
  void AddInstance(const sdk::AppInstance& inst, const std::string& region) {
    std::lock_guard lock(mu_);
    instances_[idOf(inst.Key, region)] = inst;
  }
  std::set<InstanceId> Instances() const {
    std::lock_guard lock(mu_);
    std::set<InstanceId> out;
    for (const auto& [id, _] : instances_) out.insert(id);
    return out;
  }
  std::set<AppId> Apps() const {
    std::lock_guard lock(mu_);
    std::set<AppId> out;
    for (const auto& [id, _] : apps_) out.insert(id);
    return out;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<void> CreateApp(const Context&, const sdk::NewAppInput& in) override {
    std::lock_guard lock(mu_);
    calls_.push_back("CreateApp " + in.App.Key.Name);
    AppId id{in.App.Key.Organization, in.App.Key.Name, in.App.Key.Version, in.Region};
    const bool existed = apps_.contains(id);
    if (!existed) apps_[id] = in.App;
    if (sparedCreations-- > 0) return existed ? Fail(ApiError(409, "app already exists")) : Ok();
    if (goneAppCreations > 0) {
      --goneAppCreations;
      return Fail(
          Error("CreateApp failed: HTTP request failed: giving up after 4 attempt(s): connection reset"));
    }
    if (refusedAfterLostApp > 0) {
      --refusedAfterLostApp;
      return Fail(lostThenRefused("app already exists"));
    }
    if (existed) return Fail(ApiError(409, "app already exists"));
    return Ok();
  }
  Result<void> CreateAppInstance(const Context&, const sdk::NewAppInstanceInput& in) override {
    std::lock_guard lock(mu_);
    calls_.push_back("CreateAppInstance " + in.AppInst.Key.CloudletKey.Name);
    if (auto it = failCreateOn.find(in.AppInst.Key.CloudletKey.Name);
        it != failCreateOn.end() && it->second > 0) {
      --it->second;
      return Fail(ApiError(400, "no resources on " + it->first));
    }
    const AppId app{in.AppInst.AppKey.Organization, in.AppInst.AppKey.Name, in.AppInst.AppKey.Version,
                    in.Region};
    if (!apps_.contains(app)) return Fail(ApiError(400, "app not found"));
    InstanceId id = idOf(in.AppInst.Key, in.Region);
    const bool existed = instances_.contains(id);
    if (!existed) instances_[id] = in.AppInst;
    if (sparedCreations-- > 0) return existed ? Fail(ApiError(409, "instance already exists")) : Ok();
    const std::string& cloudlet = in.AppInst.Key.CloudletKey.Name;
    if (auto it = goneCreationsOn.find(cloudlet); it != goneCreationsOn.end() && it->second > 0) {
      --it->second;
      return Fail(
          Error("CreateAppInstance failed: HTTP request failed: giving up after 4 attempt(s): "
                "connection reset"));
    }
    if (auto it = refusedAfterLostOn.find(cloudlet); it != refusedAfterLostOn.end() && it->second > 0) {
      --it->second;
      return Fail(lostThenRefused("instance already exists"));
    }
    if (existed) return Fail(ApiError(409, "instance already exists"));
    return Ok();
  }
  Result<void> DeleteApp(const Context&, const sdk::AppKey& key, const std::string& region) override {
    std::lock_guard lock(mu_);
    calls_.push_back("DeleteApp " + key.Name);
    for (const auto& [id, inst] : instances_) {
      if (inst.AppKey.Name == key.Name && std::get<4>(id) == region)
        return Fail(ApiError(400, "application in use by instances"));
    }
    apps_.erase(AppId{key.Organization, key.Name, key.Version, region});
    return Ok();
  }
  Result<void> DeleteAppInstance(const Context&, const sdk::AppInstanceKey& key,
                                 const std::string& region) override {
    std::lock_guard lock(mu_);
    calls_.push_back("DeleteAppInstance " + key.CloudletKey.Name);
    if (failDeleteOn.contains(key.CloudletKey.Name))
      return Fail(ApiError(400, "cannot delete on " + key.CloudletKey.Name));
    instances_.erase(idOf(key, region));
    return Ok();
  }
  Result<sdk::App> ShowApp(const Context&, const sdk::AppKey& key, const std::string& region) override {
    std::lock_guard lock(mu_);
    calls_.push_back("ShowApp " + key.Name);
    if (failShowApp > 0) {
      --failShowApp;
      return Fail(ApiError(503, "busy"));
    }
    auto it = apps_.find(AppId{key.Organization, key.Name, key.Version, region});
    if (it == apps_.end()) return Fail(Wrap(sdk::ErrResourceNotFound, "app"));
    return it->second;
  }
  Result<sdk::AppInstance> ShowAppInstance(const Context&, const sdk::AppInstanceKey& key, const sdk::AppKey&,
                                           const std::string& region) override {
    std::lock_guard lock(mu_);
    calls_.push_back("ShowAppInstance " + key.CloudletKey.Name);
    if (auto it = failShowOn.find(key.CloudletKey.Name); it != failShowOn.end() && it->second > 0) {
      --it->second;
      return Fail(ApiError(503, "busy"));
    }
    auto it = instances_.find(idOf(key, region));
    if (it == instances_.end()) return Fail(Wrap(sdk::ErrResourceNotFound, "instance"));
    return it->second;
  }
  Result<void> UpdateApp(const Context&, const sdk::UpdateAppInput&) override { return Fail("not used"); }
  Result<void> UpdateAppInstance(const Context&, const sdk::UpdateAppInstanceInput&) override {
    return Fail("not used");
  }

 private:
  static Error lostThenRefused(const std::string& message) {
    return sdk::ToError(sdk::APIError{
        .StatusCode = 409, .Code = "", .Messages = {message}, .Body = "", .UnansweredAttempts = 1});
  }
  static InstanceId idOf(const sdk::AppInstanceKey& k, const std::string& region) {
    return InstanceId{k.Organization, k.Name, k.CloudletKey.Organization, k.CloudletKey.Name, region};
  }

  mutable std::mutex mu_;
  std::map<AppId, sdk::App> apps_;
  std::map<InstanceId, sdk::AppInstance> instances_;
  std::vector<std::string> calls_;
};

// What the platform holds for the document's app as it was deployed before this run.
inline sdk::App DeployedApp(const std::string& manifest = "old manifest") {
  sdk::App app;
  app.Key = sdk::AppKey{.Organization = kOrg, .Name = kName, .Version = kVersion};
  app.Deployment = "docker";
  app.ImageType = "ImageTypeDocker";
  app.ImagePath = "registry.example/web:0.9";
  app.AllowServerless = true;
  app.DefaultFlavor.Name = "small";
  app.DeploymentManifest = manifest;
  app.DeploymentGenerator = "kubernetes-basic";
  app.GlobalID = "platform-assigned";
  return app;
}

inline sdk::AppInstance DeployedInstance(const config::InfraTemplate& t) {
  sdk::AppInstance inst;
  inst.Key = sdk::AppInstanceKey{
      .Organization = kOrg,
      .Name = kInstanceName,
      .CloudletKey = sdk::CloudletKey{.Organization = t.CloudletOrg, .Name = t.CloudletName}};
  inst.AppKey = sdk::AppKey{.Organization = kOrg, .Name = kName, .Version = kVersion};
  inst.Flavor.Name = t.FlavorName;
  inst.State = "Ready";
  inst.UniqueID = "platform-assigned";
  return inst;
}

}  // namespace ulvane::apply::testing
