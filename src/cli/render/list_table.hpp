#pragma once
// `app list` and `instance list` with --output table: one aligned row per record, or
// "No resources found." when the platform has none.
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "cli/render/table.hpp"
#include "sdk/records.hpp"

namespace ulvane::cli {

// REGION ORGANIZATION NAME VERSION DEPLOYMENT IMAGE UPDATED. The records carry no region: it is
// the one that was asked for. Ages are taken at `now`; records without a time stamp (API version
// 1) show "-".
void WriteAppTable(std::ostream& out, const std::vector<sdk::App>& apps, const std::string& region,
                   const TableStyle& style, std::chrono::system_clock::time_point now);

// REGION CLOUDLET NAME APP STATE POWER FLAVOR INGRESS UPDATED, as above.
void WriteInstanceTable(std::ostream& out, const std::vector<sdk::AppInstance>& instances,
                        const std::string& region, const TableStyle& style,
                        std::chrono::system_clock::time_point now);

}  // namespace ulvane::cli
