/*
 * Supplies a fake platform and a deployment document that agrees with it, so a test can start from
 * a matching state and then break one thing. Constructing a Deployment writes the manifest and
 * fills the document; Deploy then copies what the document asks for into a MemoryPlatform. The
 * test edits the platform's public fields and hands platform and document to the reader. The
 * fields have no lock, so make the edits before the reads start.
 */
#pragma once
// The platform as the status reader sees it, held in memory: one app, instances by cloudlet
// name, reads that fail on demand, and a hook that runs inside every read (for counting reads in
// flight). Reads may come from several threads at once.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apply/planner.hpp"
#include "config/temp_dir.hpp"
#include "sdk/errors.hpp"
#include "sdk/platform.hpp"
#include "status/report.hpp"

namespace ulvane::status::testing {

// Used both for the manifest file and for the deployed app, so the two agree until a test edits
// one of them.
constexpr const char* kManifest = "apiVersion: v1\nkind: Pod\nmetadata:\n  name: web\n";

class MemoryPlatform final : public sdk::ApplyClient {
 public:
  // Empty means the app does not exist. When set, its Key decides which lookups succeed.
  std::optional<sdk::App> app;
  std::string appRegion = "EU";
  // The cloudlet's name alone is the key, so two cloudlet orgs cannot both have an instance on a
  // cloudlet of the same name here.
  std::map<std::string, sdk::AppInstance> instances;  // by cloudlet name, all in region EU
  // Both kinds of name share this set, so a cloudlet called "app" would fail together with the app
  // read.
  std::set<std::string> failing;                      // cloudlet names, or "app"
  // Runs on the reading thread before the outcome is decided, so reads that fail or find nothing
  // are counted too. With parallel reads it is entered concurrently and must lock its own state.
  std::function<void()> onRead;

  // A forced failure is checked before absence, so it wins even when no app is set. Region and all
  // three key parts must match; a different version, for example, reads as not found.
  Result<sdk::App> ShowApp(const Context&, const sdk::AppKey& key, const std::string& region) override {
    if (onRead) onRead();
    if (failing.contains("app")) return Fail(refused());
    if (!app || region != appRegion || key.Organization != app->Key.Organization ||
        key.Name != app->Key.Name || key.Version != app->Key.Version)
      return Fail(Wrap(sdk::ErrResourceNotFound, "app acme/web"));
    return *app;
  }
  // The app key is ignored, and so is the organization in the instance key. Region, cloudlet name,
  // instance name and cloudlet org decide the match.
  Result<sdk::AppInstance> ShowAppInstance(const Context&, const sdk::AppInstanceKey& key, const sdk::AppKey&,
                                           const std::string& region) override {
    if (onRead) onRead();
    const std::string& cloudlet = key.CloudletKey.Name;
    if (failing.contains(cloudlet)) return Fail(refused());
    auto it = instances.find(cloudlet);
    // The end() test has to stay ahead of the uses of it->second, which short-circuiting then
    // skips for an unknown cloudlet.
    if (region != "EU" || it == instances.end() || it->second.Key.Name != key.Name ||
        it->second.Key.CloudletKey.Organization != key.CloudletKey.Organization)
      return Fail(Wrap(sdk::ErrResourceNotFound, "app instance " + cloudlet));
    return it->second;
  }

  // Every write fails, so code under test that tries to change the platform gets an error and
  // leaves the fields as they were.
  Result<void> CreateApp(const Context&, const sdk::NewAppInput&) override { return Fail("unexpected"); }
  Result<void> CreateAppInstance(const Context&, const sdk::NewAppInstanceInput&) override {
    return Fail("unexpected");
  }
  Result<void> DeleteApp(const Context&, const sdk::AppKey&, const std::string&) override {
    return Fail("unexpected");
  }
  Result<void> DeleteAppInstance(const Context&, const sdk::AppInstanceKey&, const std::string&) override {
    return Fail("unexpected");
  }
  Result<void> UpdateApp(const Context&, const sdk::UpdateAppInput&) override { return Fail("unexpected"); }
  Result<void> UpdateAppInstance(const Context&, const sdk::UpdateAppInstanceInput&) override {
    return Fail("unexpected");
  }

 private:
  // Status 500 is deliberately not one that IsNotFound accepts, so a forced failure stays distinct
  // from a missing resource.
  static Error refused() {
    sdk::APIError err;
    err.StatusCode = 500;
    err.Messages = {"internal error"};
    return ToError(std::move(err));
  }
};

// A deployment of app acme/web 1.0 (Kubernetes, manifest kManifest, one outbound rule) on
// `cloudlets` of region EU, cloudlet org "edge", flavor "m4.small" unless `flavors` names one.
struct Deployment {
  // The document's manifest path comes from a file written here, so keep this object for as long
  // as the document is in use.
  config::testutil::TempDir dir;
  config::UlvaneConfig document;

  explicit Deployment(const std::vector<std::string>& cloudlets,
                      const std::map<std::string, std::string>& flavors = {}) {
    document.Kind = "ulvane-deployment";
    document.Metadata = config::Metadata{.Name = "web", .AppVersion = "1.0", .Organization = "acme"};
    document.Spec.K8sApp = config::K8sApp{.ManifestFile = dir.Write("manifest.yaml", kManifest)};
    for (const std::string& c : cloudlets) {
      // Names in `flavors` that are not in `cloudlets` have no effect, because only the listed
      // cloudlets are looked up.
      auto f = flavors.find(c);
      document.Spec.InfraTemplate.push_back(
          config::InfraTemplate{.Region = "EU",
                                .CloudletOrg = "edge",
                                .CloudletName = c,
                                .FlavorName = f == flavors.end() ? "m4.small" : f->second});
    }
    document.Spec.Network = config::NetworkConfig{
        .OutboundConnections = {config::OutboundConnection{
            .Protocol = "tcp", .PortRangeMin = 443, .PortRangeMax = 443, .RemoteCIDR = "0.0.0.0/0"}}};
  }

  // What `apply` of this document leaves on a platform: everything matches.
  void Deploy(MemoryPlatform& platform) const {
    // Replaces the app but only adds or overwrites instances, so entries for cloudlets outside
    // this document remain.
    sdk::App app;
    app.Key = sdk::AppKey{"acme", "web", "1.0"};
    app.Deployment = "kubernetes";
    app.DeploymentManifest = kManifest;
    app.RequiredOutboundConnections = std::vector<sdk::SecurityRule>{
        {.PortRangeMax = 443, .PortRangeMin = 443, .Protocol = "tcp", .RemoteCIDR = "0.0.0.0/0"}};
    platform.app = app;
    for (const config::InfraTemplate& t : document.Spec.InfraTemplate) {
      sdk::AppInstance inst;
      // ShowAppInstance compares this name with the one asked for, so a different spelling would
      // make every instance read as missing.
      inst.Key =
          sdk::AppInstanceKey{"acme", "web-1.0-instance", sdk::CloudletKey{t.CloudletOrg, t.CloudletName}};
      inst.AppKey = app.Key;
      inst.Flavor.Name = t.FlavorName;
      inst.State = "Ready";
      inst.PowerState = "PowerOn";
      inst.IngressURL = "https://web." + t.CloudletName + ".edge.test";
      inst.UpdatedAt = "2026-12-21T10:00:00Z";
      platform.instances[t.CloudletName] = inst;
    }
  }
};

}  // namespace ulvane::status::testing
