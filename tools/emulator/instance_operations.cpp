// The app instance operations: CreateAppInst, ShowAppInst, DeleteAppInst, UpdateAppInst and
// RefreshAppInst.
#include <cmath>
#include <cstdint>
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

namespace {

// A stable, plausible location per cloudlet, so repeated runs show the same coordinates.
sdk::CloudletLoc locationOf(const sdk::CloudletKey& key) {
  // Unsigned arithmetic wraps on overflow, so the same "Organization/Name" gives the same hash on
  // every run.
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : key.Organization + "/" + key.Name) {
    h = (h ^ c) * 1099511628211ULL;
  }
  sdk::CloudletLoc loc;
  // The remainder 0 to 1199999 maps to -60.0 to 59.9999: 654321 becomes 65.4321 - 60 = 5.4321. The
  // outer rounding removes the binary residue of the subtraction, leaving four decimals.
  loc.Latitude = std::round((static_cast<double>(h % 1200000) / 10000.0 - 60.0) * 10000.0) / 10000.0;
  // Shifted so that longitude draws on higher bits than latitude; the range is -180.0 to 179.9999.
  loc.Longitude =
      std::round((static_cast<double>((h >> 24) % 3600000) / 10000.0 - 180.0) * 10000.0) / 10000.0;
  return loc;
}

}  // namespace

// Checks the request in a fixed order, from the key parts to the injected rules, and stores the
// instance only after all of them pass. The rules come last because consume counts them down: a
// malformed, unknown or duplicate request must not use one up.
Reply Emulator::createAppInst(std::string_view body) {
  auto in = sdk::DecodeJSON<sdk::NewAppInstanceInput>(body, kV2);
  if (!in) return badBody(in.error());
  sdk::AppInstance inst = std::move(in->AppInst);
  // Refers into inst, so it may be used only until inst is moved into the map.
  const auto& k = inst.Key;
  if (k.Organization.empty() || k.Name.empty() || k.CloudletKey.Name.empty()) {
    return text(400, "app instance key needs an organization, a name and a cloudlet");
  }
  // Held to the end: the lookups and the insertion must be one step, and consume and carriedOut
  // change the rule counts without locking.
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
  // A deletion blocks creations on its whole cloudlet within the region, whatever the instance.
  // With a window of 30 s and a deletion at 100 s, a creation at 129 s is refused and one at 130 s
  // passes.
  if (options_.terminatingWindow.count() > 0) {
    auto t = terminations_.find(CloudletId{in->Region, k.CloudletKey.Organization, k.CloudletKey.Name});
    if (t != terminations_.end() && clock_() < t->second + options_.terminatingWindow) {
      return text(400, fmt::format("an app instance on cloudlet {}/{} is being terminated, try again later",
                                   k.CloudletKey.Organization, k.CloudletKey.Name));
    }
  }
  // Matched by cloudlet name alone, so cloudlets of the same name in different organizations share
  // the rule.
  if (consume(options_.refuseCreates, k.CloudletKey.Name)) {
    return text(400, fmt::format("cloudlet {}/{} has no resources left for app instance {}",
                                 k.CloudletKey.Organization, k.CloudletKey.Name, k.Name));
  }
  // Matched by app name. The failure is told in the streamed lines, even with arrayFormat, and
  // nothing is stored, so the same key can be tried again.
  if (consume(options_.createErrors, inst.AppKey.Name)) {
    return stream({messageLine("Creating"), messageLine("CreateError"),
                   messageLine(fmt::format("Failed to create app instance {}: image pull failed", k.Name))});
  }
  // From here the emulator's own values replace whatever the client sent; only the flavor is kept
  // when it has a name.
  inst.Msg = {};
  if (inst.Flavor.Name.empty()) inst.Flavor = app->second.DefaultFlavor;
  inst.CloudletLoc = locationOf(k.CloudletKey);
  inst.State = startState(id, inst, clock_());
  inst.PowerState = "PowerOn";
  inst.CreatedAt = inst.UpdatedAt = now();
  // The counter tells ids apart when labels coincide: "a b" and "a_b" both become "a-b".
  inst.UniqueID =
      fmt::format("{}.{}.{}.{}", label(k.Organization), label(k.Name), label(k.CloudletKey.Name), ++nextID_);
  inst.IngressURL =
      fmt::format("https://{}.{}.{}.edge.test", label(k.Name), label(k.CloudletKey.Name), label(in->Region));
  std::string record = encode(inst);
  // Copied because k dangles in effect once inst is moved on the next line; the record is encoded
  // before that for the same reason.
  const std::string cloudlet = k.CloudletKey.Name;
  instances_.emplace(std::move(id), std::move(inst));
  // The instance is already stored, so a rule that loses the answer leaves it in place and a retry
  // gets 409. carriedOut only writes delays into the reply and does not wait, so the lock is not
  // held for the creation's duration.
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
  {
    // Scoped so that the lock is released before showMatching, which takes mu_ itself.
    std::lock_guard lock(mu_);
    settleReadiness();
  }
  return showMatching(
      instances_,
      [&](const InstanceId& id, const sdk::AppInstance& inst) {
        // Empty filter parts match everything: a filter with only a region and an app name lists
        // that app's instances on every cloudlet there.
        return part(in->Region, std::get<0>(id)) && part(k.Organization, inst.Key.Organization) &&
               part(k.Name, inst.Key.Name) &&
               part(k.CloudletKey.Organization, inst.Key.CloudletKey.Organization) &&
               part(k.CloudletKey.Name, inst.Key.CloudletKey.Name) &&
               part(a.Organization, inst.AppKey.Organization) && part(a.Name, inst.AppKey.Name) &&
               part(a.Version, inst.AppKey.Version);
      },
      fmt::format("no app instance matches {}", instanceName(k)));
}

// Looks up the exact key, unlike showAppInst: an empty part is no wildcard here.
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
  if (consume(options_.refuseDeletes, k.CloudletKey.Name)) {
    return text(400, fmt::format("cloudlet {}/{} is under maintenance: app instance {} cannot be removed now",
                                 k.CloudletKey.Organization, k.CloudletKey.Name, k.Name));
  }
  instances_.erase(it);
  // Read by createAppInst for its terminating window. A later deletion on the same cloudlet
  // overwrites the time and so restarts the window.
  terminations_[CloudletId{in->Region, k.CloudletKey.Organization, k.CloudletKey.Name}] = clock_();
  // Sent as lines even with arrayFormat, in which case carriedOut puts the whole duration before
  // the first line.
  return carriedOut(stream({messageLine("Deleting"), messageLine("Deleted"),
                            resultLine("Deleted AppInst successfully", 200)}),
                    options_.deleteDuration, "Deleting", k.CloudletKey.Name);
}

// Takes over only the flavor; other fields in the request are ignored. The answer skips
// carriedOut, so the per-target rules and pacing do not apply.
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
  if (!in->AppInst.Flavor.Name.empty()) it->second.Flavor = in->AppInst.Flavor;
  it->second.UpdatedAt = now();
  std::string record = encode(it->second);
  return streamOrArray({messageLine("Updating"), messageLine("Ready"), dataLine(record),
                        resultLine("Updated AppInst successfully", 200)},
                       {record});
}

// Changes nothing but UpdatedAt, and answers with the full record.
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
  it->second.UpdatedAt = now();
  std::string record = encode(it->second);
  return streamOrArray({messageLine("Refreshing"), messageLine("Ready"), dataLine(record),
                        resultLine("Refreshed AppInst successfully", 200)},
                       {record});
}

}  // namespace ulvane::emulator
