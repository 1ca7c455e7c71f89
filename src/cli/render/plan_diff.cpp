/*
 * Builds the text of the differences between the platform's state and the desired one, for the
 * updates in a deployment plan. PlanDiff visits the app actions first and the instance actions
 * second, and appends each diff to one string. The field helpers flatten a state into "key: value"
 * lines so that two states can be compared as plain text, with the platform on the left.
 */
#include "cli/render/plan_diff.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "config/secrets.hpp"

namespace ulvane::cli {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The fields the comparison looks at besides the manifest, one "key: value" line each; rules
// keyed as the comparison keys them, in the order of their keys.
std::string appFields(const apply::AppState& state, bool docker) {
  std::string out = fmt::format("type: {}\n", state.AppType);
  if (docker) out += fmt::format("image: {}\n", state.Image.empty() ? "(none)" : state.Image);
  // The map sorts the rules, so a mere change of their order makes no difference. Ports are padded
  // to five places to make text order match numeric order: "   80" comes before "  443", while
  // unpadded "443" would come before "80". Rules with equal keys collapse into one line, the last
  // one winning.
  std::map<std::string, std::string> rules;
  for (const sdk::SecurityRule& r : state.OutboundConnections) {
    rules[fmt::format("{}:{:>5}-{:>5}:{}", lower(r.Protocol), r.PortRangeMin, r.PortRangeMax, r.RemoteCIDR)] =
        fmt::format("outbound: {} {}-{} to {}\n", r.Protocol, r.PortRangeMin, r.PortRangeMax, r.RemoteCIDR);
  }
  for (const auto& [key, line] : rules) out += line;
  return out;
}

std::string instanceFields(const apply::InstanceState& state) {
  return fmt::format("flavor: {}\ncloudlet: {}\ncloudlet org: {}\n", state.FlavorName, state.CloudletName,
                     state.CloudletOrg);
}

}  // namespace

std::string PlanDiff(const apply::DeploymentPlan& plan, const DiffSource& source, const DiffStyle& style) {
  std::string out;
  for (const apply::AppAction* action : plan.AppActions()) {
    const apply::AppAction& app = *action;
    // Both states are dereferenced below, so an update lacking either one is skipped, as are
    // actions of other types.
    if (app.Type != apply::ActionType::Update || !app.Current || !app.Desired) continue;
    const apply::AppState& current = *app.Current;
    const apply::AppState& desired = *app.Desired;
    std::string what = fmt::format("app {}/{} {}", desired.Organization, desired.Name, desired.Version);
    if (plan.MultiRegion()) what += fmt::format(" in {}", desired.Region);
    if (app.ManifestChanged) {
      // Both sides with their secrets' values as digests: a changed value still shows.
      out += UnifiedDiff(config::RedactManifestSecrets(current.Manifest),
                         config::RedactManifestSecrets(source.manifest),
                         fmt::format("{} manifest on the platform", what), source.manifestPath, style);
    }
    // One Docker side is enough to show the image on both, so that a change of type also shows the
    // image it brings or drops.
    const bool docker =
        desired.AppType == apply::AppType::Docker || current.AppType == apply::AppType::Docker;
    out += UnifiedDiff(appFields(current, docker), appFields(desired, docker),
                       fmt::format("{} on the platform", what), fmt::format("{} in {}", what, source.file),
                       style);
  }
  for (const apply::InstanceAction& instance : plan.InstanceActions) {
    if (instance.Type != apply::ActionType::Update || !instance.Current || !instance.Desired) continue;
    const std::string what = fmt::format("instance {} on {}:{}", instance.InstanceName,
                                         instance.Target.CloudletOrg, instance.Target.CloudletName);
    out += UnifiedDiff(instanceFields(*instance.Current), instanceFields(*instance.Desired),
                       fmt::format("{} on the platform", what), fmt::format("{} in {}", what, source.file),
                       style);
  }
  return out;
}

}  // namespace ulvane::cli
