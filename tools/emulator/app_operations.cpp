// The app operations: CreateApp, ShowApp, DeleteApp and UpdateApp.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "tools/emulator/emulator.hpp"
#include "tools/emulator/keys.hpp"
#include "tools/emulator/replies.hpp"

namespace ulvane::emulator {

// An empty version is accepted; it is part of the key like the others, so one name can exist in
// several versions and regions.
Reply Emulator::createApp(std::string_view body) {
  auto in = sdk::DecodeJSON<sdk::NewAppInput>(body, kV2);
  if (!in) return badBody(in.error());
  sdk::App app = std::move(in->App);
  if (app.Key.Organization.empty() || app.Key.Name.empty()) {
    return text(400, "app key needs an organization and a name");
  }
  // Held until the return, so that the check for an existing app, the counter and the insertion
  // are one step for concurrent requests.
  std::lock_guard lock(mu_);
  AppId id{in->Region, app.Key.Organization, app.Key.Name, app.Key.Version};
  if (apps_.contains(id)) {
    return text(409, fmt::format("app {} already exists in region {}", appName(app.Key), in->Region));
  }
  // These fields are the emulator's to set; whatever the request carried in them is overwritten.
  app.Msg = {};
  app.CreatedAt = app.UpdatedAt = now();
  // The version is not in the ID, so the counter tells versions apart: labels a, b and c with
  // nextID_ at 6 give a-b-c-7.
  app.GlobalID = fmt::format("{}-{}-{}-{}", label(in->Region), label(app.Key.Organization),
                             label(app.Key.Name), ++nextID_);
  // Copied now because the app is moved into the map before the reply needs its name.
  const std::string name = app.Key.Name;
  apps_.emplace(std::move(id), std::move(app));
  return carriedOut(stream({resultLine("Created App successfully", 200)}), options_.createDuration,
                    "Creating", name);
}

Reply Emulator::showApp(std::string_view body) {
  auto in = sdk::DecodeJSON<sdk::AppFilter>(body, kV2);
  if (!in) return badBody(in.error());
  const auto& k = in->App.Key;
  return showMatching(
      apps_,
      [&](const AppId& id, const sdk::App& app) {
        // The region is compared with the map key, the other three parts with the record's own
        // key; all four must match.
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
  auto it = apps_.find(AppId{in->Region, k.Organization, k.Name, k.Version});
  if (it == apps_.end())
    return text(404, fmt::format("app {} not found in region {}", appName(k), in->Region));
  // Only instances in the app's own region count. One that uses the same key in another region
  // does not stop the deletion.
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
  apps_.erase(it);
  return carriedOut(stream({messageLine("Deleting"), resultLine("Deleted App successfully", 200)}),
                    options_.deleteDuration, "Deleting", k.Name);
}

// Replaces the whole record instead of merging: only the creation time and the global ID are
// carried over from the stored app, so a field the request leaves out does not keep its stored
// value.
Reply Emulator::updateApp(std::string_view body) {
  auto in = sdk::DecodeJSON<sdk::UpdateAppInput>(body, kV2);
  if (!in) return badBody(in.error());
  const auto& k = in->App.Key;
  std::lock_guard lock(mu_);
  auto it = apps_.find(AppId{in->Region, k.Organization, k.Name, k.Version});
  if (it == apps_.end())
    return text(404, fmt::format("app {} not found in region {}", appName(k), in->Region));
  // k refers into the record moved from here, so it must not be read after this line.
  sdk::App app = std::move(in->App);
  app.Msg = {};
  app.CreatedAt = it->second.CreatedAt;
  app.GlobalID = it->second.GlobalID;
  app.UpdatedAt = now();
  it->second = std::move(app);
  return stream({resultLine("Updated App successfully", 200)});
}

}  // namespace ulvane::emulator
