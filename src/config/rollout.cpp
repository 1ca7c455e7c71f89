/*
 * Turns the targets and an optional rollout into an ordered list of waves, each holding indices
 * into the targets. PartitionWaves works in two passes: the first checks each wave by itself and
 * marks the targets that waves of cloudlets name, the second fills the waves in file order from
 * what is neither marked nor taken. The passes must stay apart, because a cloudlets wave late in
 * the list has to hold its targets back from a count wave before it. The first broken rule ends
 * the work, and no partial plan is returned.
 */
#include "config/rollout.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/ranges.h>

#include "base/format.hpp"
#include "base/suggest.hpp"
#include "config/unicode_text.hpp"
#include "config/yaml_error.hpp"

namespace ulvane::config {
namespace {

constexpr std::int64_t kMaxPercent = 100;

std::string at(FilePlace place, std::string_view message) {
  if (place.Line <= 0) return std::string(message);
  return fmt::format("line {}, column {}: {}", place.Line, place.Column, message);
}

Error waveError(std::size_t wave, FilePlace place, std::string_view message) {
  return Errorf("waves[{}] validation failed: {}", wave, at(place, message));
}

bool before(FilePlace a, FilePlace b) {
  return a.Line != b.Line ? a.Line < b.Line : a.Column < b.Column;
}

struct Selector {
  std::string_view key;
  bool given;
  FilePlace place;
};

std::array<Selector, 4> selectorsOf(const Wave& w) {
  return {{{"cloudlets", w.Cloudlets.has_value(), w.CloudletsPlace},
           {"count", w.Count.has_value(), w.CountPlace},
           {"percent", w.Percent.has_value(), w.PercentPlace},
           {"regions", w.Regions.has_value(), w.RegionsPlace}}};
}

std::string didYouMean(const std::optional<std::string>& suggestion) {
  return suggestion ? fmt::format(" (did you mean \"{}\"?)", *suggestion) : std::string();
}

// A duration as the file gives it: "" and "0" are none.
Result<Duration> durationOf(const std::string& text) {
  return ParseDuration(TrimSpace(text));
}

// The checks one wave passes by itself, and its pause and bake.
Result<void> checkWave(const Wave& w, std::size_t i, WavePlan& out) {
  // Tested before the selectors, so that a mistyped selector is reported as an unknown key with
  // its suggestion and not as a wave that selects nothing. Only the first unknown key is named.
  if (!w.Unknown.empty()) {
    const UnknownKey& k = w.Unknown.front();
    return Fail(waveError(i, k.Place,
                          fmt::format("unknown key {}{}; a wave selects by one of cloudlets, count, percent "
                                      "and regions, and may have pause and bake",
                                      QuoteExcerpt(k.Key), didYouMean(k.Suggestion))));
  }
  std::vector<std::string_view> given;
  FilePlace last{};
  for (const Selector& s : selectorsOf(w)) {
    if (!s.given) continue;
    given.push_back(s.key);
    if (given.size() == 1 || before(last, s.place)) last = s.place;
  }
  if (given.empty()) {
    return Fail(
        waveError(i, w.Place, "the wave selects nothing: give one of cloudlets, count, percent and regions"));
  }
  if (given.size() > 1) {
    return Fail(waveError(i, last,
                          fmt::format("the wave has {} selectors ({}); give one of cloudlets, count, percent "
                                      "and regions, one wave each",
                                      given.size(), fmt::join(given, ", "))));
  }
  if (w.Cloudlets && w.Cloudlets->empty()) {
    return Fail(waveError(i, w.CloudletsPlace, "cloudlets is empty: name at least one cloudlet"));
  }
  if (w.Regions && w.Regions->empty()) {
    return Fail(waveError(i, w.RegionsPlace, "regions is empty: name at least one region"));
  }
  if (w.Count && *w.Count < 1) {
    return Fail(waveError(i, w.CountPlace, fmt::format("count must be at least 1 (is {})", *w.Count)));
  }
  if (w.Percent && (*w.Percent < 1 || *w.Percent > kMaxPercent)) {
    return Fail(
        waveError(i, w.PercentPlace, fmt::format("percent must be between 1 and 100 (is {})", *w.Percent)));
  }
  if (!w.Pause.empty()) {
    if (ToLowerForCompare(TrimSpace(w.Pause)) == "manual") {
      out.Pause = PauseKind::Manual;
    } else if (auto d = durationOf(w.Pause); d) {
      // A zero duration becomes PauseKind::None, so a pause of 0 on the last wave passes the check
      // at the end of PartitionWaves.
      out.Pause = *d > Duration::zero() ? PauseKind::Timed : PauseKind::None;
      out.PauseFor = *d;
    } else {
      return Fail(waveError(i, w.PausePlace,
                            fmt::format("pause must be manual or a duration such as 30s, 2m or 1h30m (is {})",
                                        QuoteExcerpt(w.Pause))));
    }
  }
  if (!w.Bake.empty()) {
    auto d = durationOf(w.Bake);
    if (!d) {
      return Fail(waveError(
          i, w.BakePlace,
          fmt::format("bake must be a duration such as 30s, 2m or 1h30m (is {})", QuoteExcerpt(w.Bake))));
    }
    out.Bake = *d;
  }
  return Ok();
}

// Keeps the first appearance of each name, which gives the waves of regions their file order.
template <typename Names>
std::vector<std::string> distinct(const std::vector<InfraTemplate>& targets, Names name) {
  std::vector<std::string> out;
  for (const InfraTemplate& t : targets) {
    const std::string& n = name(t);
    if (std::ranges::find(out, n) == out.end()) out.push_back(n);
  }
  return out;
}

std::vector<std::string> regionsOf(const std::vector<InfraTemplate>& targets,
                                   const std::vector<std::size_t>& picked) {
  std::vector<std::string> out;
  for (std::size_t t : picked) {
    if (std::ranges::find(out, targets[t].Region) == out.end()) out.push_back(targets[t].Region);
  }
  return out;
}

Result<FailureRule> failureRuleOf(const Rollout& r) {
  // A missing key means Stop, but a text of white space only is not empty, matches neither word
  // and fails.
  if (r.OnFailure.empty()) return FailureRule::Stop;
  const std::string rule = ToLowerForCompare(TrimSpace(r.OnFailure));
  if (rule == "stop") return FailureRule::Stop;
  if (rule == "rollback") return FailureRule::Rollback;
  return Fail(at(r.OnFailurePlace,
                 fmt::format("onFailure must be stop or rollback (is {})", QuoteExcerpt(r.OnFailure))));
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

}  // namespace

// The plan refers to targets by index, so it holds only for this same list in the same order.
// onFailure is checked first, so a wrong one is reported even when there are no waves.
Result<RolloutPlan> PartitionWaves(const std::vector<InfraTemplate>& targets,
                                   const std::optional<Rollout>& rollout) {
  RolloutPlan plan;
  if (rollout) {
    auto rule = failureRuleOf(*rollout);
    if (!rule) return Fail(rule.error());
    plan.OnFailure = *rule;
  }
  // Gives the reference below something to bind to when there is no rollout, so it must live as
  // long as that reference.
  const std::vector<Wave> none;
  const std::vector<Wave>& waves = rollout ? rollout->Waves : none;

  if (waves.empty()) {
    // Targets in regions A, B, A give two waves, {0, 2} and {1}. Declared stays unset, as no entry
    // of the file stands behind them.
    for (const std::string& region :
         distinct(targets, [](const InfraTemplate& t) -> const std::string& { return t.Region; })) {
      WavePlan wave;
      for (std::size_t t = 0; t < targets.size(); ++t) {
        if (targets[t].Region == region) wave.Targets.push_back(t);
      }
      wave.Regions = {region};
      plan.Waves.push_back(std::move(wave));
    }
    return plan;
  }

  const std::vector<std::string> names =
      distinct(targets, [](const InfraTemplate& t) -> const std::string& { return t.CloudletName; });
  const std::vector<std::string> regions =
      distinct(targets, [](const InfraTemplate& t) -> const std::string& { return t.Region; });

  // First each wave by itself, and the cloudlets named by a wave kept for it.
  std::vector<WavePlan> drawn(waves.size());
  // For each target, the index of the cloudlets wave that names it. It is complete only after the
  // loop below, so drawing has to wait until then.
  std::vector<std::size_t> keptFor(targets.size(), kNone);
  for (std::size_t i = 0; i < waves.size(); ++i) {
    const Wave& w = waves[i];
    if (auto r = checkWave(w, i, drawn[i]); !r) return Fail(r.error());
    if (w.Cloudlets) {
      for (std::size_t c = 0; c < w.Cloudlets->size(); ++c) {
        const std::string& name = (*w.Cloudlets)[c];
        const FilePlace place = c < w.CloudletPlaces.size() ? w.CloudletPlaces[c] : w.CloudletsPlace;
        if (std::ranges::find(names, name) == names.end()) {
          return Fail(waveError(i, place,
                                fmt::format("cloudlets names {}, which no target of infraTemplate has{}",
                                            QuoteExcerpt(name), didYouMean(ClosestWord(name, names)))));
        }
        // Several targets can share a cloudlet name, and all of them go to this wave. The first
        // mention marks them all, so a second mention meets a mark at its first match: the index
        // of this wave means the name is repeated here, another index tells which wave already has
        // it.
        for (std::size_t t = 0; t < targets.size(); ++t) {
          if (targets[t].CloudletName != name) continue;
          if (keptFor[t] == i) {
            return Fail(waveError(i, place, fmt::format("cloudlet {} is named twice", QuoteExcerpt(name))));
          }
          if (keptFor[t] != kNone) {
            return Fail(
                waveError(i, place,
                          fmt::format("cloudlet {} is named by waves[{}] too; a cloudlet belongs to one wave",
                                      QuoteExcerpt(name), keptFor[t])));
          }
          keptFor[t] = i;
        }
      }
    }
    if (w.Regions) {
      for (std::size_t r = 0; r < w.Regions->size(); ++r) {
        const std::string& region = (*w.Regions)[r];
        const FilePlace place = r < w.RegionPlaces.size() ? w.RegionPlaces[r] : w.RegionsPlace;
        if (std::ranges::find(regions, region) == regions.end()) {
          return Fail(waveError(i, place,
                                fmt::format("regions names {}, which no target of infraTemplate is in{}",
                                            QuoteExcerpt(region), didYouMean(ClosestWord(region, regions)))));
        }
        // Only the entries before r are searched, so the second mention is the one reported. A
        // region may recur in another wave; the second pass then decides whether anything is left
        // for it.
        if (std::ranges::find(w.Regions->begin(), w.Regions->begin() + static_cast<std::ptrdiff_t>(r),
                              region) != w.Regions->begin() + static_cast<std::ptrdiff_t>(r)) {
          return Fail(waveError(i, place, fmt::format("region {} is named twice", QuoteExcerpt(region))));
        }
      }
    }
  }

  // Then the waves in order, each from what the earlier ones left.
  std::vector<bool> taken(targets.size(), false);
  // A target marked for a cloudlets wave is never free, whether that wave comes earlier or later.
  const auto free = [&](std::size_t t) { return !taken[t] && keptFor[t] == kNone; };
  for (std::size_t i = 0; i < waves.size(); ++i) {
    const Wave& w = waves[i];
    WavePlan& wave = drawn[i];
    if (w.Cloudlets) {
      // No test of taken is needed: a target has one mark, and free keeps the other waves off it.
      for (std::size_t t = 0; t < targets.size(); ++t) {
        if (keptFor[t] == i) wave.Targets.push_back(t);
      }
    } else if (w.Regions) {
      for (std::size_t t = 0; t < targets.size(); ++t) {
        if (free(t) && std::ranges::find(*w.Regions, targets[t].Region) != w.Regions->end())
          wave.Targets.push_back(t);
      }
    } else {
      const auto all = static_cast<std::int64_t>(targets.size());
      // Percent counts all targets, not just the ones left, and rounds up: 30 percent of 5 is (150
      // + 99) / 100 = 2. With at least one target the result is at least 1.
      const std::int64_t want = w.Count ? *w.Count : (*w.Percent * all + kMaxPercent - 1) / kMaxPercent;
      for (std::size_t t = 0; t < targets.size() && static_cast<std::int64_t>(wave.Targets.size()) < want;
           ++t) {
        if (free(t)) wave.Targets.push_back(t);
      }
    }
    if (wave.Targets.empty()) {
      // Waves of cloudlets cannot get here, since each of their names matched a target in the
      // first pass, so only the other three selectors need a place.
      const FilePlace place = w.Regions ? w.RegionsPlace : (w.Count ? w.CountPlace : w.PercentPlace);
      return Fail(waveError(i, place,
                            w.Regions
                                ? fmt::format("nothing is left of {} for this wave: the earlier waves and "
                                              "the cloudlets named by waves took every target there",
                                              fmt::join(*w.Regions, ", "))
                                : std::string("nothing is left for this wave: the earlier waves and the "
                                              "cloudlets named by waves took every target")));
    }
    for (std::size_t t : wave.Targets) taken[t] = true;
    wave.Regions = regionsOf(targets, wave.Targets);
    wave.Declared = i;
  }

  WavePlan rest;
  for (std::size_t t = 0; t < targets.size(); ++t) {
    if (!taken[t]) rest.Targets.push_back(t);
  }
  const Wave& lastGiven = waves.back();
  // A pause on the last declared wave makes sense only if the rest forms a wave after it. This has
  // to be tested before drawn is moved into the plan.
  if (rest.Targets.empty() && drawn.back().Pause != PauseKind::None) {
    return Fail(waveError(waves.size() - 1, lastGiven.PausePlace,
                          "the last wave has a pause, but no wave follows it: every target is in a wave"));
  }
  plan.Waves = std::move(drawn);
  // This wave keeps the defaults: no pause, no bake and no Declared index.
  if (!rest.Targets.empty()) {
    rest.Regions = regionsOf(targets, rest.Targets);
    plan.Waves.push_back(std::move(rest));
  }
  return plan;
}

// The error of a failed partition is dropped here, so callers should pass a spec that
// PartitionWaves accepts.
RolloutPlan WavesOf(const Spec& spec) {
  if (auto plan = PartitionWaves(spec.InfraTemplate, spec.Rollout); plan) return std::move(*plan);
  // Unreachable for a validated spec; one wave of every target is today's behaviour.
  RolloutPlan one;
  WavePlan all;
  for (std::size_t t = 0; t < spec.InfraTemplate.size(); ++t) all.Targets.push_back(t);
  all.Regions = regionsOf(spec.InfraTemplate, all.Targets);
  one.Waves.push_back(std::move(all));
  return one;
}

}  // namespace ulvane::config
