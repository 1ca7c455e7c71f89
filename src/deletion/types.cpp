/*
 * Turns a deletion plan into its console text: an empty plan gives one fixed sentence, and
 * otherwise only the kinds of resource the plan holds get a line.
 */
#include "deletion/types.hpp"

#include <set>

#include <fmt/format.h>

#include "base/format.hpp"

namespace ulvane::deletion {

bool DeletionPlan::IsEmpty() const {
  return !AppToDelete && InstancesToDelete.empty();
}

std::string DeletionPlan::GenerateSummary() const {
  if (IsEmpty()) return "No resources found to delete";
  std::string out = fmt::format("Deletion plan for '{}':\n", ConfigName);
  if (!InstancesToDelete.empty()) {
    // A set counts a cloudlet once however many instances run on it: instances on o:a, o:a and o:b
    // give 3 instances across 2 cloudlets.
    std::set<std::string> cloudlets;
    for (const InstanceDeletion& inst : InstancesToDelete)
      cloudlets.insert(fmt::format("{}:{}", inst.CloudletOrg, inst.CloudletName));
    out += fmt::format("- DELETE {} instance(s)\n", InstancesToDelete.size());
    out += fmt::format("  Across {} cloudlet(s)\n", cloudlets.size());
  }
  if (AppToDelete)
    out += fmt::format("- DELETE application '{}' version {}\n", AppToDelete->Name, AppToDelete->Version);
  out += fmt::format("Estimated duration: {}", FormatDuration(EstimatedDuration));
  return out;
}

}  // namespace ulvane::deletion
