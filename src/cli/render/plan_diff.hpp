#pragma once
// What `apply --diff` and `status --diff` show: for each update of a plan, a unified diff of the
// platform's state against the deployment file's. Written to standard error, beside the plan.
#include <string>
#include <string_view>

#include "apply/types.hpp"
#include "cli/render/unified_diff.hpp"

namespace ulvane::cli {

// The deployment file as the diffs name it.
struct DiffSource {
  std::string file;          // the deployment file's path
  std::string manifestPath;  // the manifest it names, resolved; "" when none
  std::string manifest;      // that manifest's bytes
};

// For an app UPDATE: the platform's manifest against the file's (when their hashes differ; both
// as config::RedactManifestSecrets shows them), then
// the other compared fields ("type", "image" of a Docker app, one "outbound" line per rule in a
// fixed order, so that the order of the rules, which is not compared, shows no change). For each
// instance UPDATE: "flavor", "cloudlet" and "cloudlet org". The platform's side first. "" when
// the plan updates nothing.
std::string PlanDiff(const apply::DeploymentPlan& plan, const DiffSource& source, const DiffStyle& style);

}  // namespace ulvane::cli
