/*
 * Turns a deployment plan or a deletion plan into one text table and returns it as a string. For a
 * deployment, the steps are first reduced to created and deleted marks per target index; those
 * marks, the other versions' instances on the same index and the wave numbers then decide each
 * row. Rows are collected with their wave as sort key and reach the table only after sorting. Both
 * tables build their rows through the same helper, so columns and tones agree.
 */
#include "cli/render/target_table.hpp"

#include <algorithm>
#include <sstream>

namespace ulvane::cli {
namespace {

const std::vector<std::string> kHeadings = {"REGION", "CLOUDLET", "ACTION", "VERSION", "FLAVOR"};

// An empty `from` means there is nothing to compare with, so callers pass "" to get just the
// flavor, or "-" when that is empty too. "m1" to "m2" gives "m1 -> m2", "m1" to "m1" gives "m1".
std::string flavorChange(const std::string& from, const std::string& to) {
  if (from.empty() || from == to) return to.empty() ? "-" : to;
  return from + " -> " + to;
}

std::string orNone(const std::string& text) {
  return text.empty() ? "-" : text;
}

// An action without a case of its own, such as "recreate", ends up as Warn.
Tone toneOf(std::string_view action) {
  if (action == "keep") return Tone::Plain;
  if (action == "create") return Tone::Good;
  if (action == "delete" || action == "retire") return Tone::Bad;
  return Tone::Warn;
}

std::vector<Cell> row(const std::string& region, const std::string& cloudlet, std::string action,
                      const std::string& version, std::string flavor) {
  // Taken before the cells are built: `action` is moved into its cell and must not be read after
  // that.
  const Tone tone = toneOf(action);
  return {{region}, {cloudlet}, {std::move(action), tone}, {orNone(version)}, {std::move(flavor)}};
}

std::string written(const Table& table, const TableStyle& style) {
  std::ostringstream out;
  table.Write(out, style);
  return out.str();
}

}  // namespace

std::string DeploymentTargetTable(const apply::DeploymentPlan& plan, const apply::ExecutionPreview& preview,
                                  const TableStyle& style) {
  const std::size_t n = plan.InstanceActions.size();
  std::vector<bool> created(n, false);
  std::vector<bool> deleted(n, false);
  for (const apply::ExecutionStep& step : preview.Steps) {
    // The index is checked for presence and range before the two lines below use it. Skipping
    // OldVersion steps keeps the removal of another version from turning a target's "create" into
    // "recreate".
    if (step.OldVersion || !step.InstanceIndex || *step.InstanceIndex >= n || step.Wait) continue;
    if (step.Type == apply::ActionType::Create) created[*step.InstanceIndex] = true;
    if (step.Type == apply::ActionType::Delete) deleted[*step.InstanceIndex] = true;
  }
  if (preview.Steps.empty()) {
    for (std::size_t i = 0; i < n; ++i) {
      // Update sets both marks, which reads as "recreate" further down; Create sets only the
      // first, and other types leave the target at "keep".
      const apply::ActionType type = plan.InstanceActions[i].Type;
      created[i] = type == apply::ActionType::Create || type == apply::ActionType::Update;
      deleted[i] = type == apply::ActionType::Update;
    }
  }

  // The other versions' instances on each target, and their apps without one.
  const bool retires = plan.RetiresOtherVersions;
  // Holds pointers into `plan.Lineage`, not copies, because `versionOf` recognises an instance by
  // its address.
  std::vector<std::vector<const apply::OtherInstance*>> others(n);
  std::vector<const apply::OtherVersion*> appsAlone;
  for (const apply::OtherVersion& v : plan.Lineage.Versions) {
    for (const apply::OtherInstance& i : v.Instances) {
      if (i.TargetIndex < n) others[i.TargetIndex].push_back(&i);
    }
    if (retires && v.InstancesElsewhere == 0) appsAlone.push_back(&v);
  }
  auto versionOf = [&](const apply::OtherInstance* i) {
    for (const apply::OtherVersion& v : plan.Lineage.Versions) {
      for (const apply::OtherInstance& o : v.Instances) {
        if (&o == i) return v.App.Key.Version;
      }
    }
    return std::string();
  };

  // In waves, the wave of each target first, the rows in the order the waves run; the old apps go
  // with the last wave, after which they are retired.
  const bool inWaves = preview.Rollout && preview.Rollout->Waves.size() > 1;
  // Waves are numbered from 1 here. A target that no wave names keeps 0 and sorts before the first
  // wave; if two waves name it, the later one wins.
  std::vector<std::size_t> waveOf(n, 0);
  if (inWaves) {
    for (std::size_t k = 0; k < preview.Rollout->Waves.size(); ++k) {
      for (std::size_t i : preview.Rollout->Waves[k].Targets) {
        if (i < n) waveOf[i] = k + 1;
      }
    }
  }
  std::vector<std::pair<std::size_t, std::vector<Cell>>> rows;
  auto add = [&](std::size_t wave, std::vector<Cell> cells) {
    if (inWaves) cells.insert(cells.begin(), Cell{std::to_string(wave)});
    rows.emplace_back(wave, std::move(cells));
  };
  for (std::size_t i = 0; i < n; ++i) {
    const apply::InstanceAction& a = plan.InstanceActions[i];
    const config::InfraTemplate& t = a.Target;
    const std::string cloudlet = t.CloudletOrg + "/" + t.CloudletName;
    const std::string version = a.Desired ? a.Desired->AppVersion : std::string();
    std::string from = a.Current && a.Current->Exists ? a.Current->FlavorName : std::string();
    // A new version beside an old one: the flavor it takes over from.
    if (from.empty() && !others[i].empty()) from = others[i].front()->Instance.Flavor.Name;
    const char* action = created[i] && deleted[i] ? "recreate" : created[i] ? "create" : "keep";
    // A target that is not created shows the flavor found there, even if the plan asks for another
    // one; the plan's flavor fills in only when none was found.
    add(waveOf[i], row(t.Region, cloudlet, action, version,
                       created[i] ? flavorChange(from, t.FlavorName)
                                  : flavorChange("", from.empty() ? t.FlavorName : from)));
    if (!retires) continue;
    for (const apply::OtherInstance* o : others[i]) {
      add(waveOf[i], row(o->Region.empty() ? t.Region : o->Region, cloudlet, "retire", versionOf(o),
                         flavorChange("", o->Instance.Flavor.Name)));
    }
  }
  for (const apply::OtherVersion* v : appsAlone)
    add(inWaves ? preview.Rollout->Waves.size() : 0, row(v->Region, "-", "retire", v->App.Key.Version, "-"));
  // Stability matters: it keeps each target's "retire" rows right below it and the lone apps,
  // added last with the highest wave number, at the end. Targets 0, 1, 2 in waves 2, 1, 2 come out
  // as 1, 0, 2. Without waves each key is 0 and nothing moves.
  std::ranges::stable_sort(rows, {}, &std::pair<std::size_t, std::vector<Cell>>::first);
  std::vector<std::string> headings = kHeadings;
  // Has to follow the same condition as the cell that `add` puts in front, or headings and cells
  // would be one column apart.
  if (inWaves) headings.insert(headings.begin(), "WAVE");
  Table table(headings);
  for (auto& [wave, cells] : rows) table.AddRow(std::move(cells));
  return written(table, style);
}

std::string DeletionTargetTable(const deletion::DeletionPlan& plan, const std::string& version,
                                const TableStyle& style) {
  if (plan.IsEmpty()) return "No resources found.\n";
  Table table(kHeadings);
  for (const deletion::InstanceDeletion& i : plan.InstancesToDelete) {
    table.AddRow(
        row(i.Region, i.CloudletOrg + "/" + i.CloudletName, "delete", version, orNone(i.FlavorName)));
  }
  for (const deletion::AppDeletion& app : plan.AppsToDelete)
    table.AddRow(row(app.Region, "-", "delete", app.Version, "-"));
  return written(table, style);
}

}  // namespace ulvane::cli
