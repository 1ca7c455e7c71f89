/*
 * Presents a finished status report in two forms: text for a terminal and a document for JSON
 * output. WriteStatusText prints the app lines, the instance table, other versions, the summary
 * and the rollout in that order, while MakeStatusDocument maps the same report to plain fields
 * that WriteStatusDocument encodes. Both take health from apply::ClassifyState, so table and
 * document agree on an instance's state. A failed read is kept apart from a missing object
 * throughout, because not knowing is not the same as drift. The timestamp functions serve the
 * UPDATED column, with the current time passed in by the caller.
 */
#include "cli/render/status_view.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "apply/health.hpp"
#include "sdk/codec/json.hpp"

namespace ulvane::cli {
namespace {

// Stands in table cells for a value that is absent or unknown; the JSON document leaves such
// values unset or empty instead.
constexpr const char* kNone = "-";

// Reads exactly `digits` decimal digits at `pos`, moving past them.
std::optional<int> number(std::string_view text, std::size_t& pos, std::size_t digits) {
  // Checked before any access, so the loop below can index without further tests.
  if (pos + digits > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const char c = text[pos + i];
    // Signs and spaces are refused too, which a library integer parser might let through.
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // Moved only on success; after a failure `pos` still points at the start of the number.
  pos += digits;
  return value;
}

// A mismatch leaves `pos` alone, so callers can try alternatives with ||, such as 'T', 't' or a
// space.
bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

std::string orNone(const std::string& value) {
  return value.empty() ? std::string(kNone) : value;
}

// Turns an empty string into an absent value for optional document fields, the counterpart of
// orNone for the table.
std::optional<std::string> present(const std::string& value) {
  if (value.empty()) return std::nullopt;
  return value;
}

// The lines of change entries, empty ones left out: an entry may hold several ("Outbound
// connections changed:" and one line per rule).
std::vector<std::string_view> linesOf(const std::vector<std::string>& entries) {
  // The views point into `entries`, which must outlive the result and stay unchanged; do not pass
  // a temporary and keep what comes back.
  std::vector<std::string_view> out;
  for (const std::string& entry : entries) {
    std::string_view rest = entry;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      // Without a newline `end` is npos and substr takes the whole rest, so a last line without a
      // line break is kept.
      if (const std::string_view line = rest.substr(0, end); !line.empty()) out.push_back(line);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  return out;
}

// The lines on one line, each without its indentation.
std::string joined(const std::vector<std::string>& entries, std::string_view separator) {
  // With "; " the entries "a\n  b" and "c" give "a; b; c".
  std::string out;
  for (std::string_view line : linesOf(entries)) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    // A line of spaces only is empty by now; skipping it avoids two separators in a row.
    if (line.empty()) continue;
    if (!out.empty()) out += separator;
    out += line;
  }
  return out;
}

std::string cloudletOf(const config::InfraTemplate& target) {
  return target.CloudletOrg + "/" + target.CloudletName;
}

// Only 1 takes the singular: "1 instance missing", "2 instances missing".
std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Appends one line for an app, plus its differences below. The order of the tests matters: a read
// error first, then absence, then the comparison, since each later one relies on the earlier ones
// being ruled out.
void writeAppLine(std::string& text, const status::AppStatus& app, const TableStyle& style) {
  text +=
      fmt::format("App {}/{} {} in {}: ", app.key.Organization, app.key.Name, app.key.Version, app.region);
  // Escape codes are added only when the style asks for colour; otherwise the word stands plain.
  auto tone = [&](std::string_view t, Tone tn) { return style.colour ? Coloured(t, tn) : std::string(t); };
  if (app.readError) {
    text += tone("read failed", Tone::Bad) + ": " + app.readError->Message() + "\n";
    return;
  }
  if (!app.app) {
    text += tone("missing", Tone::Bad) + "\n";
    return;
  }
  text += tone("exists", Tone::Good);
  // Three outcomes: matches, differs, or unset, when nothing is said about the manifest. The
  // outbound rules below work the same way.
  if (app.manifestMatches)
    text += *app.manifestMatches ? ", manifest matches" : ", " + tone("manifest differs", Tone::Warn);
  if (app.rulesMatch)
    text += *app.rulesMatch ? ", outbound connections match"
                            : ", " + tone("outbound connections differ", Tone::Warn);
  text += app.inSync ? ", " + tone("in sync", Tone::Good) : ", " + tone("differs", Tone::Warn);
  text += '\n';
  if (!app.inSync) {
    // Each line of a multi-line entry is indented by itself, its own indentation kept.
    for (std::string_view line : linesOf(app.differences)) text += fmt::format("  {}\n", line);
  }
}

// The state, and what the health check makes of it when it is not Ready: a gate waits for it.
Cell stateCell(const sdk::AppInstance& inst) {
  // Starting leaves the switch for the return below it, which therefore also covers a value that
  // no case lists.
  switch (apply::ClassifyState(inst.State)) {
    case apply::Health::Healthy:
      return {orNone(inst.State), Tone::Good};
    case apply::Health::Unhealthy:
      return {orNone(inst.State) + " (unhealthy)", Tone::Bad};
    case apply::Health::Starting:
      break;
  }
  return {orNone(inst.State) + " (not Ready)", Tone::Warn};
}

// The same classification as stateCell in the document's words; a change to one belongs in the
// other.
std::optional<std::string> healthOf(const sdk::AppInstance& inst) {
  switch (apply::ClassifyState(inst.State)) {
    case apply::Health::Healthy:
      return "ready";
    case apply::Health::Unhealthy:
      return "unhealthy";
    case apply::Health::Starting:
      break;
  }
  return "starting";
}

// Each path must give nine cells in the order of the headings in WriteStatusText: region,
// cloudlet, instance, state, power, flavor, sync, ingress, updated.
std::vector<Cell> rowOf(const status::InstanceStatus& s, WallClock::time_point now) {
  std::vector<Cell> row{{s.target.Region}, {cloudletOf(s.target)}};
  // Tested before absence, so a failed read shows as "unknown" and not as "missing".
  if (s.readError) {
    row.push_back({"unknown", Tone::Bad});
    row.insert(row.end(), {{kNone}, {kNone}, {kNone}});
    row.push_back({"read failed: " + s.readError->Message(), Tone::Bad});
    row.insert(row.end(), {{kNone}, {kNone}});
    return row;
  }
  if (!s.instance) {
    row.push_back({"missing", Tone::Bad});
    // There is no actual flavor to show, so the cell tells only which one the file asks for.
    row.insert(row.end(), {{kNone}, {kNone}, {fmt::format("(wants {})", s.target.FlavorName)}});
    row.push_back({"missing", Tone::Bad});
    row.insert(row.end(), {{kNone}, {kNone}});
    return row;
  }
  const sdk::AppInstance& inst = *s.instance;
  row.push_back({"present", Tone::Good});
  row.push_back(stateCell(inst));
  row.push_back({orNone(inst.PowerState)});
  std::string flavor = orNone(inst.Flavor.Name);
  // Both flavors share the cell when they differ, as in "small (wants medium)".
  if (inst.Flavor.Name != s.target.FlavorName) flavor += fmt::format(" (wants {})", s.target.FlavorName);
  row.push_back({flavor});
  if (s.inSync) {
    row.push_back({"in sync", Tone::Good});
  } else {
    // A table row is a single line, so the multi-line differences are folded into one.
    row.push_back({joined(s.differences, "; "), Tone::Warn});
  }
  row.push_back({orNone(inst.IngressURL)});
  row.push_back({AgeOf(inst.UpdatedAt, now)});
  return row;
}

}  // namespace

// Reads date, time, optional fraction and a required zone from left to right, `pos` marking how
// far it got. Anything missing, out of range or left over gives nullopt. For example
// "2027-01-03T21:40:00+02:00" becomes 19:40:00 UTC on the same day.
std::optional<WallClock::time_point> ParseTimestamp(std::string_view text) {
  std::size_t pos = 0;
  const auto year = number(text, pos, 4);
  if (!year || !expect(text, pos, '-')) return std::nullopt;
  const auto month = number(text, pos, 2);
  if (!month || !expect(text, pos, '-')) return std::nullopt;
  const auto day = number(text, pos, 2);
  if (!day || !(expect(text, pos, 'T') || expect(text, pos, 't') || expect(text, pos, ' ')))
    return std::nullopt;
  const auto hour = number(text, pos, 2);
  if (!hour || !expect(text, pos, ':')) return std::nullopt;
  const auto minute = number(text, pos, 2);
  if (!minute || !expect(text, pos, ':')) return std::nullopt;
  const auto second = number(text, pos, 2);
  if (!second) return std::nullopt;
  std::chrono::nanoseconds fraction{0};
  if (expect(text, pos, '.')) {
    // Nanoseconds of the first decimal place: ".25" adds 200,000,000 and then 50,000,000. After
    // nine digits the scale is 0, so further digits are accepted but add nothing.
    std::int64_t scale = 100'000'000;
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      fraction += std::chrono::nanoseconds((text[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    // A point must be followed by at least one digit.
    if (pos == start) return std::nullopt;
  }
  std::chrono::minutes offset{0};
  // A time without a zone is refused, because it would not name one instant.
  if (!(expect(text, pos, 'Z') || expect(text, pos, 'z'))) {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    const auto oh = number(text, pos, 2);
    if (!oh || !expect(text, pos, ':')) return std::nullopt;
    const auto om = number(text, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // The sign covers hours and minutes alike: "-03:30" is -210 minutes.
    offset = std::chrono::minutes(sign * (*oh * 60 + *om));
  }
  // Trailing characters make the whole text invalid.
  if (pos != text.size()) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // The fields were read only as digits so far; ok() refuses dates such as 30 February. Second 60
  // is let through for a leap second and carries into the next minute.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // A local time is UTC plus its offset, so the offset is subtracted to get back to UTC.
  const auto at = std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
                  std::chrono::seconds(*second) + fraction - offset;
  // The clock's own tick may be coarser than a nanosecond, and the implicit conversion would then
  // not compile.
  return std::chrono::time_point_cast<WallClock::duration>(at);
}

// Gives one unit, rounded down: 59 s is "59s", 3599 s is "59m", 90000 s (25 hours) is "1d".
std::string FormatAge(WallClock::time_point then, WallClock::time_point now) {
  using std::chrono::duration_cast;
  // A timestamp ahead of the local clock, as when two machines disagree slightly, counts as just
  // now instead of giving a negative age.
  if (then >= now) return "0s";
  const auto seconds = duration_cast<std::chrono::seconds>(now - then).count();
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m", seconds / 60);
  if (seconds < 86400) return fmt::format("{}h", seconds / 3600);
  return fmt::format("{}d", seconds / 86400);
}

// An empty or unreadable timestamp gives the dash, so a bad value costs one cell and not the
// table.
std::string AgeOf(std::string_view timestamp, WallClock::time_point now) {
  const auto at = ParseTimestamp(timestamp);
  return at ? FormatAge(*at, now) : std::string(kNone);
}

namespace {

// The app's other versions below the table, one line each; nothing when there are none.
void writeOtherVersions(std::ostream& out, const status::StatusReport& report) {
  // A failed read is said aloud, since silence here means that there are no other versions.
  if (report.otherVersionsError) {
    out << fmt::format("\nOther versions: not read ({})\n", report.otherVersionsError->Message());
    return;
  }
  if (report.otherVersions.Versions.empty()) return;
  out << "\nOther versions of the app on the platform:\n";
  const auto leftOver = report.LeftOver();
  // `v` has to stay a reference: LeftOver() is searched by address below, and a copy would not be
  // found.
  for (const apply::OtherVersion& v : report.otherVersions.Versions) {
    std::vector<std::string> where;
    for (const apply::OtherInstance& i : v.Instances)
      where.push_back(fmt::format("{}:{} ({})", i.Instance.Key.CloudletKey.Organization,
                                  i.Instance.Key.CloudletKey.Name,
                                  i.Instance.State.empty() ? std::string(kNone) : i.Instance.State));
    // Over several regions a version stands once in each: the region tells them apart.
    const std::string region = report.otherRegionApps.empty() ? "" : " in " + v.Region;
    std::string line = fmt::format("  {}{}: ", v.App.Key.Version, region);
    // An empty list does not mean the version is unused; instances on cloudlets outside the file
    // are only counted, in the next part.
    line += where.empty() ? "no instance on this file's cloudlets" : joined(where, ", ");
    if (v.InstancesElsewhere > 0) line += fmt::format("; {} more on other cloudlets", v.InstancesElsewhere);
    if (std::ranges::find(leftOver, &v) != leftOver.end()) line += " — left over: apply retires it";
    out << line << '\n';
  }
}

// `at` holds positions in report.instances. One past the end is skipped, so the result may be
// shorter than `at`.
std::vector<CloudletRef> cloudletsAt(const status::StatusReport& report, const std::vector<std::size_t>& at) {
  std::vector<CloudletRef> out;
  for (std::size_t i : at) {
    if (i < report.instances.size())
      out.push_back(
          CloudletRef{report.instances[i].target.CloudletOrg, report.instances[i].target.CloudletName});
  }
  return out;
}

// After the summary line: how far the rollout has come, where it stands and what comes next.
void writeRollout(std::ostream& out, const status::StatusReport& report, std::string_view file) {
  if (!report.rollout) return;
  const status::RolloutStatus& r = *report.rollout;
  const apply::RolloutProgress& p = r.progress;
  std::string head = fmt::format("\nRollout of version {}: {} of {} cloudlets on it", r.version,
                                 r.onVersion.size(), report.instances.size());
  for (const auto& [version, on] : r.others) head += fmt::format("; {} on {}", version, on.size());
  out << head << '\n';
  // Whether anything remains to be done; it decides if the command hints at the end are printed.
  bool left = true;
  if (p.Waves > 1) {
    // With 3 waves and Done = 2 the line is "waves 1-2 of 3 done", and Lines[2] below describes
    // the third.
    std::string line = p.Done == p.Waves ? fmt::format("all {} waves done", p.Waves)
                       : p.Done == 0     ? fmt::format("no wave of {} done", p.Waves)
                                         : fmt::format("waves 1-{} of {} done", p.Done, p.Waves);
    // PausedAfter counts from 0, the text from 1.
    if (p.PausedAfter) line += fmt::format("; paused after wave {} (pause: manual)", *p.PausedAfter + 1);
    // p.Done is also the index of the first wave not done. It is valid only while a wave remains,
    // so nextStarted has to be 0 once all are done.
    if (r.nextStarted > 0)
      line += fmt::format("; wave {} under way ({} of {} cloudlets on it)", p.Done + 1, r.nextStarted,
                          r.waves.Waves[p.Done].Targets.size());
    out << "   " << line << '\n';
    left = p.Done < p.Waves;
    // Guarded by `left`, since Lines[p.Done] would lie past the last wave when all are done.
    if (left) out << "   next: " << p.Lines[p.Done] << '\n';
  } else {
    // Without several waves there is no wave to name, so the cloudlets not yet on the version are
    // listed instead.
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < report.instances.size(); ++i) {
      if (std::ranges::find(r.onVersion, i) == r.onVersion.end())
        rest.push_back(report.instances[i].target.CloudletName);
    }
    out << fmt::format("   next: the other {} cloudlet(s) ({})", rest.size(), joined(rest, ", ")) << '\n';
  }
  if (left) out << fmt::format("   to go on: ulvane apply -f {}", file) << '\n';
  // Going back is offered only when it has one clear target, exactly one other version, and when
  // some cloudlet already runs the new one.
  if (left && r.others.size() == 1 && !r.onVersion.empty())
    out << fmt::format("   to go back to {}: ulvane rollout abort -f {}", r.others.front().first, file)
        << '\n';
}

// Needs report.rollout to be set, as it is dereferenced at once; the caller tests it.
StatusRollout rolloutDoc(const status::StatusReport& report) {
  const status::RolloutStatus& r = *report.rollout;
  const apply::RolloutProgress& p = r.progress;
  StatusRollout doc;
  doc.version = r.version;
  // The wave fields need the plan as well as more than one wave; otherwise they stay unset and
  // only the cloudlet lists are filled.
  if (p.Waves > 1 && report.plan) {
    doc.waves = WaveDocs(*report.plan, r.waves, 0);
    // Bounded by both lists, so a wave without a progress entry keeps its default.
    for (std::size_t k = 0; k < doc.waves.size() && k < p.WaveDone.size(); ++k)
      doc.waves[k].done = p.WaveDone[k];
    doc.wavesDone = static_cast<std::int64_t>(p.Done);
    // Wave numbers in the document count from 1, like those in the text.
    if (p.PausedAfter) doc.pausedAfter = static_cast<std::int64_t>(*p.PausedAfter + 1);
    // Left unset when all waves are done, which tells a reader that no wave follows.
    if (p.Done < p.Waves) doc.nextWave = static_cast<std::int64_t>(p.Done + 1);
  }
  doc.onVersion = cloudletsAt(report, r.onVersion);
  for (const auto& [version, on] : r.others) doc.otherVersions.push_back({version, cloudletsAt(report, on)});
  return doc;
}

}  // namespace

// Builds the sentence from up to three parts: readiness, drift, failed reads. One missing instance
// out of three with the others ready gives "2 of 3 instances ready; not in sync with FILE: 1
// instance missing".
std::string StatusSummary(const status::StatusReport& report, std::string_view file) {
  std::string out = fmt::format("{} of {} instances ready", report.ReadyInstances(), report.instances.size());
  const std::size_t failed = report.FailedReads();
  if (report.InSync()) return out + fmt::format("; in sync with {}", file);

  std::vector<std::string> drift;
  for (const status::AppStatus* app : report.Apps()) {
    // An app that could not be read is not drift; it is counted under the failed reads at the end.
    if (app->readError || app->inSync) continue;
    const std::string what = app->app ? "app differs" : "app missing";
    // The region is named only when the report covers several, where the bare words would be
    // ambiguous.
    drift.push_back(report.otherRegionApps.empty() ? what : fmt::format("{} in {}", what, app->region));
  }
  std::size_t missing = 0;
  std::size_t changed = 0;
  for (const status::InstanceStatus& s : report.instances) {
    if (s.readError || s.inSync) continue;
    // The conditional picks one of the two counters itself, not a copy, so the increment lands in
    // it.
    ++(s.instance ? changed : missing);
  }
  if (missing > 0) drift.push_back(plural(missing, "instance missing", "instances missing"));
  if (changed > 0) drift.push_back(plural(changed, "instance differs", "instances differ"));
  for (const apply::OtherVersion* v : report.LeftOver()) {
    const std::string region = report.otherRegionApps.empty() ? "" : " in " + v->Region;
    drift.push_back(fmt::format("version {} left over{}", v->App.Key.Version, region));
  }
  // If only reads failed there is no proven drift, and the sentence goes straight to the failures.
  if (!drift.empty()) out += fmt::format("; not in sync with {}: {}", file, joined(drift, ", "));
  if (failed > 0)
    out += fmt::format("; {} of {} reads failed", failed, report.instances.size() + report.Apps().size());
  return out;
}

// Colour and width come from `style` and ages from `now`, so the same arguments give the same
// output.
void WriteStatusText(std::ostream& out, const status::StatusReport& report, std::string_view file,
                     const TableStyle& style, WallClock::time_point now) {
  std::string text;
  for (const status::AppStatus* app : report.Apps()) writeAppLine(text, *app, style);
  text += '\n';
  out << text;

  // The free-text columns give way on a narrow terminal: differences, then the URL.
  Table table({"REGION", "CLOUDLET", "INSTANCE", "STATE", "POWER", "FLAVOR", "SYNC", "INGRESS", "UPDATED"},
              {6, 7});
  for (const status::InstanceStatus& s : report.instances) table.AddRow(rowOf(s, now));
  table.Write(out, style);
  writeOtherVersions(out, report);
  out << '\n' << StatusSummary(report, file) << '\n';
  writeRollout(out, report, file);
}

// Without a report only the file and the error are filled, which lets a run that failed early
// still produce a document.
StatusDocument MakeStatusDocument(std::string_view file, const status::StatusReport* report,
                                  std::optional<std::string> error) {
  StatusDocument doc;
  doc.file = std::string(file);
  // The caller's error has priority: the messages derived from the report at the end are set only
  // while this is empty, so the document carries a single one.
  doc.error = std::move(error);
  if (report == nullptr) return doc;

  doc.inSync = report->InSync();
  doc.allReady = report->AllReady();
  doc.readyInstances = static_cast<std::int64_t>(report->ReadyInstances());
  // Shared by the main app and those of the other regions, so both have the same fields.
  const auto appEntry = [](const status::AppStatus& a) {
    StatusAppEntry app;
    app.key = StatusAppKey{a.key.Organization, a.key.Name, a.key.Version};
    app.region = a.region;
    app.exists = a.app.has_value();
    app.inSync = a.inSync;
    app.differences = a.differences;
    app.manifestMatches = a.manifestMatches;
    app.rulesMatch = a.rulesMatch;
    if (a.readError) app.error = a.readError->Message();
    return app;
  };
  doc.app = appEntry(report->app);
  for (const status::AppStatus& a : report->otherRegionApps) doc.otherRegionApps.push_back(appEntry(a));

  for (const status::InstanceStatus& s : report->instances) {
    StatusInstanceEntry e;
    e.region = s.target.Region;
    e.cloudlet = CloudletRef{s.target.CloudletOrg, s.target.CloudletName};
    e.name = s.name;
    e.desiredFlavor = s.target.FlavorName;
    e.inSync = s.inSync;
    e.differences = s.differences;
    if (s.readError) e.error = s.readError->Message();
    // For a missing or unread instance these fields keep their defaults; `error` tells the two
    // apart.
    if (s.instance) {
      const sdk::AppInstance& inst = *s.instance;
      e.exists = true;
      e.state = inst.State;
      e.powerState = inst.PowerState;
      e.flavor = inst.Flavor.Name;
      // An empty URL or timestamp from the platform becomes an absent value.
      e.ingressURL = present(inst.IngressURL);
      e.updatedAt = present(inst.UpdatedAt);
      e.health = healthOf(inst);
    }
    e.ready = s.ready;
    doc.instances.push_back(std::move(e));
  }
  const auto leftOver = report->LeftOver();
  for (const apply::OtherVersion& v : report->otherVersions.Versions) {
    StatusOtherVersion o;
    o.version = v.App.Key.Version;
    o.instancesElsewhere = static_cast<std::int64_t>(v.InstancesElsewhere);
    // The same search by address as in writeOtherVersions, so `v` must be a reference here too.
    o.leftOver = std::ranges::find(leftOver, &v) != leftOver.end();
    // Over several regions a version stands once in each: the region tells them apart.
    if (!report->otherRegionApps.empty()) o.region = v.Region;
    for (const apply::OtherInstance& i : v.Instances) {
      o.instances.push_back(StatusOtherInstance{
          CloudletRef{i.Instance.Key.CloudletKey.Organization, i.Instance.Key.CloudletKey.Name},
          i.Instance.Key.Name, i.Instance.State});
    }
    doc.otherVersions.push_back(std::move(o));
  }
  if (report->rollout) doc.rollout = rolloutDoc(*report);
  if (!doc.error && report->FailedReads() > 0)
    doc.error = fmt::format("{} of {} reads failed", report->FailedReads(), report->instances.size() + 1);
  // Comes last, so failed reads of the app or its instances are reported in preference to this.
  if (!doc.error && report->otherVersionsError)
    doc.error = "failed to read the app's other versions: " + report->otherVersionsError->Message();
  return doc;
}

void WriteStatusDocument(std::ostream& out, const StatusDocument& doc) {
  // If encoding fails an empty object is written, so a consumer still gets valid JSON.
  std::string json = sdk::EncodeJSON(doc, sdk::ApiVersion::V2).value_or("{}");
  json.push_back('\n');
  // Flushed at once so that a program reading from a pipe has the whole document without waiting
  // for the stream to close.
  out << json << std::flush;
}

}  // namespace ulvane::cli
