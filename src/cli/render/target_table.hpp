#pragma once
// `apply --output table` and `delete --output table`: the plan cloudlet by cloudlet, so an
// operator can check before approving where things will happen. One row per target: region,
// cloudlet, action, version and flavor ("old -> new" when it changes).
#include <string>

#include "apply/preview.hpp"
#include "apply/types.hpp"
#include "cli/render/table.hpp"
#include "deletion/types.hpp"

namespace ulvane::cli {

// The rows of a deployment plan: per target of the file, in its order, "create" (no instance of
// this version there yet), "recreate" (deleted and created again) or "keep" (left as it is); below
// it "retire" for each instance of another version there that the strategy removes; last, the
// other versions' apps it retires (those without instances elsewhere; cloudlet "-"). What
// is created and deleted comes from the strategy's steps (`preview`), or from the plan's own
// actions when there are none (a plan the strategy refuses). With a rollout of several waves a
// WAVE column comes first and the rows go wave by wave. Ends in a newline.
std::string DeploymentTargetTable(const apply::DeploymentPlan& plan, const apply::ExecutionPreview& preview,
                                  const TableStyle& style = {});

// The rows of a deletion plan: "delete" for each instance found, in the plan's order, then the
// app (cloudlet "-"). `version` is the app version deleted. Ends in a newline; "No resources
// found.\n" for an empty plan.
std::string DeletionTargetTable(const deletion::DeletionPlan& plan, const std::string& version,
                                const TableStyle& style = {});

}  // namespace ulvane::cli
