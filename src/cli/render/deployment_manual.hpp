#pragma once
// ulvane-deployment(5): the deployment file's page, written from the tables of keys the loader
// reads (config/document_keys.hpp), so that the page lists exactly the keys a file may use.
#include <string>
#include <vector>

#include "cli/render/manual.hpp"

namespace ulvane::cli {

// A complete deployment file shown on the page.
struct ManualExample {
  std::string title;  // one line said before it
  std::string text;   // the file as shipped
};

inline constexpr const char* kDeploymentPageName = "ulvane-deployment";

// The sections of the page: NAME, SYNOPSIS, DESCRIPTION, KEYS (one sub-heading per record, a
// tagged paragraph per key: its type, meaning, rule and default), STRATEGIES, CHANGES, EXAMPLES
// (`examples` as given), FILES, SEE ALSO.
ManualPage DeploymentManualPage(const ManualInfo& info, const std::vector<ManualExample>& examples);

}  // namespace ulvane::cli
