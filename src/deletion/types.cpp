/*
 * Tells whether a deletion plan holds anything and renders it as console text from the plan's own
 * fields, instances before applications.
 */
#include "deletion/types.hpp"

#include <set>

#include <fmt/format.h>

#include "base/format.hpp"

namespace ulvane::deletion {

bool DeletionPlan::IsEmpty() const {
  return AppsToDelete.empty() && InstancesToDelete.empty();
}

std::string DeletionPlan::GenerateSummary() const {
  if (IsEmpty()) return "No resources found to delete";
  std::string out = fmt::format("Deletion plan for '{}':\n", ConfigName);
  if (!InstancesToDelete.empty()) {
    // A set, so instances that share a cloudlet count it once: three instances on two cloudlets
    // give "DELETE 3 instance(s)" and "Across 2 cloudlet(s)".
    std::set<std::string> cloudlets;
    for (const InstanceDeletion& inst : InstancesToDelete)
      cloudlets.insert(fmt::format("{}:{}", inst.CloudletOrg, inst.CloudletName));
    out += fmt::format("- DELETE {} instance(s)\n", InstancesToDelete.size());
    out += fmt::format("  Across {} cloudlet(s)\n", cloudlets.size());
  }
  for (const AppDeletion& app : AppsToDelete) {
    out += fmt::format("- DELETE application '{}' version {}", app.Name, app.Version);
    // Several regions: each line says which one.
    out += AppsToDelete.size() > 1 ? fmt::format(" in {}\n", app.Region) : std::string("\n");
  }
  out += fmt::format("Estimated duration: {}", FormatDuration(EstimatedDuration));
  return out;
}

}  // namespace ulvane::deletion
