#include "apply/read_back.hpp"

#include <algorithm>
#include <vector>

#include "apply/planner.hpp"
#include "config/unicode_text.hpp"
#include "sdk/errors.hpp"

namespace ulvane::apply {
namespace {

bool sameApp(const sdk::AppKey& a, const sdk::AppKey& b) {
  return a.Organization == b.Organization && a.Name == b.Name && a.Version == b.Version;
}

ReadBack judged(const std::vector<std::string>& differences) {
  if (differences.empty()) return ReadBack{.kind = ReadBack::Kind::Matches, .differences = {}};
  std::string out;
  for (const std::string& d : differences) out += (out.empty() ? "" : ", ") + d;
  return ReadBack{.kind = ReadBack::Kind::Differs, .differences = std::move(out)};
}

Result<ReadBack> instanceAs(UlvaneClientInterface& client, const Context& ctx, const sdk::AppInstanceKey& key,
                            const sdk::AppKey& appKey, const std::string& flavor, const std::string& region) {
  Result<sdk::AppInstance> shown = client.ShowAppInstance(ctx, key, appKey, region);
  if (!shown) {
    if (Is(shown.error(), sdk::ErrResourceNotFound)) return ReadBack{};
    return Fail(shown.error());
  }
  std::vector<std::string> differences;
  if (!sameApp(shown->AppKey, appKey)) {
    differences.push_back(fmt::format("app {}/{} version {}", shown->AppKey.Organization, shown->AppKey.Name,
                                      shown->AppKey.Version));
  }
  const sdk::CloudletKey& cloudlet = shown->Key.CloudletKey;
  if (cloudlet.Organization != key.CloudletKey.Organization || cloudlet.Name != key.CloudletKey.Name)
    differences.push_back(fmt::format("cloudlet {}:{}", cloudlet.Organization, cloudlet.Name));
  if (!flavor.empty() && shown->Flavor.Name != flavor)
    differences.push_back(fmt::format("flavor {}", shown->Flavor.Name));
  return judged(differences);
}

// With `planned`, also every field the planner compares, so that a creation read back counts as
// this run's only when a plan made now would find nothing to change.
Result<ReadBack> appAs(UlvaneClientInterface& client, const Context& ctx, const sdk::AppKey& key,
                       const std::string& manifest, const std::string& region,
                       const AppState* planned = nullptr) {
  Result<sdk::App> shown = client.ShowApp(ctx, key, region);
  if (!shown) {
    if (Is(shown.error(), sdk::ErrResourceNotFound)) return ReadBack{};
    return Fail(shown.error());
  }
  std::vector<std::string> differences;
  if (!sameApp(shown->Key, key)) {
    differences.push_back(
        fmt::format("key {}/{} version {}", shown->Key.Organization, shown->Key.Name, shown->Key.Version));
  }
  if (shown->DeploymentManifest != manifest) differences.emplace_back("another manifest");
  if (planned != nullptr) {
    for (std::string& change :
         UlvanePlanner::compareAppStates(CurrentAppState(*shown, region), *planned).Changes) {
      // The manifest is compared as text above; its hash line would say the same again.
      if (change.starts_with("Manifest hash changed")) continue;
      while (!change.empty() && change.back() == '\n') change.pop_back();
      std::replace(change.begin(), change.end(), '\n', ' ');
      differences.push_back(std::move(change));
    }
  }
  return judged(differences);
}

}  // namespace

Result<ReadBack> ReadBackInstance(UlvaneClientInterface& client, const Context& ctx,
                                  const config::UlvaneConfig& document, const InstanceAction& action) {
  const std::string organization = action.Desired ? action.Desired->Organization : std::string();
  const sdk::AppInstanceKey key{
      .Organization = organization,
      .Name = action.InstanceName,
      .CloudletKey =
          sdk::CloudletKey{.Organization = action.Target.CloudletOrg, .Name = action.Target.CloudletName},
  };
  const sdk::AppKey appKey{
      .Organization = organization, .Name = document.Metadata.Name, .Version = document.Metadata.AppVersion};
  return instanceAs(client, ctx, key, appKey, action.Target.FlavorName, action.Target.Region);
}

Result<ReadBack> ReadBackApp(UlvaneClientInterface& client, const Context& ctx, const AppAction& action,
                             const std::string& manifestContent) {
  const AppState desired = action.Desired ? *action.Desired : AppState{};
  const sdk::AppKey key{
      .Organization = desired.Organization, .Name = desired.Name, .Version = desired.Version};
  return appAs(client, ctx, key, manifestContent, desired.Region, &desired);
}

Result<ReadBack> ReadBackInstance(UlvaneClientInterface& client, const Context& ctx,
                                  const sdk::AppInstance& wanted, const std::string& region) {
  return instanceAs(client, ctx, wanted.Key, wanted.AppKey, wanted.Flavor.Name, region);
}

Result<ReadBack> ReadBackApp(UlvaneClientInterface& client, const Context& ctx, const sdk::App& wanted,
                             const std::string& region) {
  return appAs(client, ctx, wanted.Key, wanted.DeploymentManifest, region);
}

bool ExistsAfterLostAnswer(const Error& err, bool earlierUnanswered) {
  const sdk::APIError* api = As<sdk::APIError>(err);
  if (api == nullptr) return false;
  const bool exists = api->StatusCode == 409 ||
                      config::ToLowerForCompare(err.Message()).find("already exists") != std::string::npos;
  return exists && (earlierUnanswered || api->UnansweredAttempts > 0);
}

}  // namespace ulvane::apply
