/*
 * Reports in text how each wave ended and what its cloudlets serve. Cloudlets are first turned
 * into a phrase for what they serve and then grouped by that phrase, once per wave for the wave
 * lines and once over all waves for the closing summary. The phrase is thus both the grouping key
 * and printed text.
 */
#include "cli/render/wave_report.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace ulvane::cli {
namespace {

constexpr std::size_t kNamesShown = 5;

// Five names or fewer are listed in full; seven give the first five and "and 2 more".
std::string names(const std::vector<std::string>& all) {
  if (all.size() <= kNamesShown) return fmt::format("{}", fmt::join(all, ", "));
  return fmt::format("{} and {} more",
                     fmt::join(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kNamesShown), ", "),
                     all.size() - kNamesShown);
}

// What a cloudlet serves, as the report says it.
std::string serving(const WaveCloudlet& c) {
  if (!c.known) return "not known (the rollback could not put everything back)";
  return c.version ? "on " + *c.version : std::string("no instance");
}

// The cloudlets of `cloudlets` grouped by what they serve, in order of first appearance.
std::vector<std::pair<std::string, std::vector<std::string>>> grouped(
    const std::vector<const WaveCloudlet*>& cloudlets) {
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const WaveCloudlet* c : cloudlets) {
    const std::string what = serving(*c);
    auto it = std::ranges::find(groups, what, &std::pair<std::string, std::vector<std::string>>::first);
    if (it == groups.end()) {
      // Appending may move the vector's elements and invalidates `it`, so it is set again to the
      // new last group before use.
      groups.emplace_back(what, std::vector<std::string>{});
      it = std::prev(groups.end());
    }
    it->second.push_back(c->name);
  }
  return groups;
}

// The rollback is tested first, so a wave that passed and was then rolled back gets the rollback
// mark, while its line still says "passed, rolled back".
std::string_view mark(const WaveOutcome& w) {
  if (w.rolledBack) return "↩️";
  if (w.outcome == "passed" || w.outcome == "done before this run") return "✅";
  if (w.outcome == "failed") return "❌";
  if (w.outcome == "stopped") return "⛔";
  return "⬜";
}

}  // namespace

std::string ServingByVersion(const std::vector<WaveOutcome>& waves) {
  std::vector<const WaveCloudlet*> all;
  for (const WaveOutcome& w : waves) {
    for (const WaveCloudlet& c : w.cloudlets) all.push_back(&c);
  }
  std::vector<std::string> parts;
  for (const auto& [what, cloudlets] : grouped(all)) {
    // Depends on the exact wording of `serving`: "on 1.1.0" loses its first three characters and
    // becomes "1.1.0". Changing a phrase there means changing the tests here.
    const std::string subject = what.starts_with("on ") ? what.substr(3)
                                : what == "no instance" ? std::string("nothing")
                                                        : std::string("not known");
    parts.push_back(fmt::format("{} on {} cloudlet(s) ({})", subject, cloudlets.size(), names(cloudlets)));
  }
  return fmt::format("{}", fmt::join(parts, "; "));
}

std::string WaveReport(const std::vector<WaveOutcome>& waves) {
  if (waves.empty()) return "";
  std::string out = "\nWaves:\n";
  for (const WaveOutcome& w : waves) {
    std::vector<const WaveCloudlet*> cloudlets;
    std::vector<std::string> where;
    for (const WaveCloudlet& c : w.cloudlets) {
      cloudlets.push_back(&c);
      where.push_back(c.name);
    }
    std::vector<std::string> serves;
    const auto groups = grouped(cloudlets);
    // With a single group the names are left out, as the line already lists the wave's cloudlets;
    // with several, each phrase needs its own names.
    if (groups.size() == 1) {
      serves.push_back(groups.front().first);
    } else {
      for (const auto& [what, names_] : groups) serves.push_back(fmt::format("{}: {}", what, names(names_)));
    }
    out += fmt::format("   {} Wave {} of {} ({}): {}{}; {}\n", mark(w), w.wave, waves.size(), names(where),
                       w.outcome, w.rolledBack ? ", rolled back" : "", fmt::join(serves, "; "));
  }
  out += "Now serving: " + ServingByVersion(waves) + "\n";
  return out;
}

}  // namespace ulvane::cli
