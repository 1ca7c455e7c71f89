// The three comparisons between a current (platform) state and a desired (document) state. Each
// change line shows the current value first.
#include <cctype>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "apply/planner.hpp"
#include "config/unicode_text.hpp"

namespace ulvane::apply {
namespace {

// How an app that the platform holds without an image path shows in the image line.
constexpr std::string_view kNoImage = "(none)";

std::string ruleKey(const sdk::SecurityRule& rule) {
  const std::string protocol = config::ToLowerForCompare(rule.Protocol);
  return fmt::format("{}:{}-{}:{}", protocol, rule.PortRangeMin, rule.PortRangeMax, rule.RemoteCIDR);
}

// A set of rules keyed by ruleKey. A later rule with a key already present replaces the earlier
// one; entries are visited in the order their key first appeared, so the change lines come out
// in the order the rules are written.
class RuleSet {
 public:
  // Keeps pointers into `rules` instead of copies, so the vector must outlive the set and must not
  // be resized while the set is in use.
  explicit RuleSet(const std::vector<sdk::SecurityRule>& rules) {
    for (const sdk::SecurityRule& rule : rules) {
      std::string key = ruleKey(rule);
      // entries_.size() is the position the new entry is about to take, so the map value stays a
      // valid index into entries_. The key is copied here because it is moved into the entry
      // below.
      auto [it, inserted] = index_.try_emplace(key, entries_.size());
      if (inserted) {
        entries_.push_back({std::move(key), &rule});
      } else {
        // Only the pointer changes and the position stays. With "tcp" first and "TCP" later for
        // the same ports and range, the change line shows "TCP" in the first rule's place.
        entries_[it->second].rule = &rule;
      }
    }
  }

  bool Contains(const std::string& key) const { return index_.contains(key); }

  struct Entry {
    std::string key;
    const sdk::SecurityRule* rule;
  };
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<Entry> entries_;
};

}  // namespace

UlvanePlanner::AppComparison UlvanePlanner::compareAppStates(const AppState& current,
                                                             const AppState& desired) {
  AppComparison result;
  if (!current.ManifestHash.empty() && !desired.ManifestHash.empty() &&
      current.ManifestHash != desired.ManifestHash) {
    result.Changes.push_back(
        fmt::format("Manifest hash changed: {} -> {}", current.ManifestHash, desired.ManifestHash));
    result.ManifestChanged = true;
  }
  // A Docker app without a manifest has no hash to compare: its image is what would run. An
  // app on the platform without an image path differs from a file that names one.
  if (desired.AppType == AppType::Docker && !desired.Image.empty() && current.Image != desired.Image) {
    result.Changes.push_back(fmt::format("Image changed: {} -> {}",
                                         current.Image.empty() ? kNoImage : current.Image, desired.Image));
  }
  if (current.AppType != desired.AppType) {
    result.Changes.push_back(fmt::format("App type changed: {} -> {}", current.AppType, desired.AppType));
  }
  const std::vector<std::string> rules =
      compareOutboundConnections(current.OutboundConnections, desired.OutboundConnections);
  if (!rules.empty()) {
    std::string entry = "Outbound connections changed:\n";
    for (const std::string& line : rules) {
      entry += line;
      entry += '\n';
    }
    result.Changes.push_back(std::move(entry));
  }
  return result;
}

// Works as a set difference in both directions, additions first. A rule has no identity beyond its
// key, so widening ports 80-80 to 80-90 appears as one added and one removed line, not as an edit.
std::vector<std::string> UlvanePlanner::compareOutboundConnections(
    const std::vector<sdk::SecurityRule>& current, const std::vector<sdk::SecurityRule>& desired) {
  const RuleSet currentSet(current);
  const RuleSet desiredSet(desired);
  std::vector<std::string> changes;
  for (const RuleSet::Entry& e : desiredSet.Entries()) {
    if (currentSet.Contains(e.key)) continue;
    changes.push_back(fmt::format("  - Added outbound connection: {} {}-{} to {}", e.rule->Protocol,
                                  e.rule->PortRangeMin, e.rule->PortRangeMax, e.rule->RemoteCIDR));
  }
  for (const RuleSet::Entry& e : currentSet.Entries()) {
    if (desiredSet.Contains(e.key)) continue;
    changes.push_back(fmt::format("  - Removed outbound connection: {} {}-{} to {}", e.rule->Protocol,
                                  e.rule->PortRangeMin, e.rule->PortRangeMax, e.rule->RemoteCIDR));
  }
  return changes;
}

// Compares just these three fields. Region is left out because the planner copies it from the
// desired state into the current one, where it could not differ.
std::vector<std::string> UlvanePlanner::compareInstanceStates(const InstanceState& current,
                                                              const InstanceState& desired) {
  std::vector<std::string> changes;
  if (current.FlavorName != desired.FlavorName)
    changes.push_back(fmt::format("Flavor changed: {} -> {}", current.FlavorName, desired.FlavorName));
  if (current.CloudletName != desired.CloudletName)
    changes.push_back(fmt::format("Cloudlet changed: {} -> {}", current.CloudletName, desired.CloudletName));
  if (current.CloudletOrg != desired.CloudletOrg)
    changes.push_back(
        fmt::format("Cloudlet org changed: {} -> {}", current.CloudletOrg, desired.CloudletOrg));
  return changes;
}

}  // namespace ulvane::apply
