/*
 * Turns a status report into lines of text and uses them as the closing check of a run.
 * VerifyDeployment reads the deployment through ReadStatus, then asks for the differences and
 * after them for the read failures; the first list that is not empty becomes its error. A resource
 * whose read failed appears only among the failures, so the two lists do not overlap.
 */
#include "status/verification.hpp"

#include <fmt/format.h>

#include "base/format.hpp"

namespace ulvane::status {
namespace {

std::string appName(const AppStatus& app) {
  return fmt::format("app {} {} ({})", app.key.Name, app.key.Version, app.region);
}

std::string instanceName(const InstanceStatus& inst) {
  return fmt::format("{}:{}: instance {}", inst.target.CloudletOrg, inst.target.CloudletName, inst.name);
}

// A change entry may span lines (the outbound connections'): one line here, its parts apart.
std::string oneLine(const std::string& change) {
  // Leading spaces and dashes are dropped from each part, and parts are joined by a comma, or by a
  // space after a colon. The three lines "Rules:", "  - a" and "  - b" become "Rules: a, b".
  std::string out;
  std::size_t start = 0;
  // `start` can equal the size, for an empty change or after a final line break; the part is then
  // empty, adds nothing, and the loop ends.
  while (start <= change.size()) {
    std::size_t end = change.find('\n', start);
    if (end == std::string::npos) end = change.size();
    std::string_view part(change.data() + start, end - start);
    while (!part.empty() && (part.front() == ' ' || part.front() == '-')) part.remove_prefix(1);
    if (!part.empty()) {
      if (!out.empty()) out += out.back() == ':' ? " " : ", ";
      out += part;
    }
    start = end + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

}  // namespace

std::vector<std::string> Differences(const StatusReport& report) {
  std::vector<std::string> out;
  for (const AppStatus* app : report.Apps()) {
    if (app->readError || app->inSync) continue;
    for (const std::string& d : app->differences)
      out.push_back(fmt::format("{} differs from the file: {}", appName(*app), oneLine(d)));
  }
  for (const InstanceStatus& inst : report.instances) {
    if (inst.readError || inst.inSync) continue;
    for (const std::string& d : inst.differences)
      out.push_back(fmt::format("{} differs from the file: {}", instanceName(inst), oneLine(d)));
  }
  return out;
}

std::vector<std::string> ReadFailures(const StatusReport& report) {
  std::vector<std::string> out;
  for (const AppStatus* app : report.Apps()) {
    if (app->readError) out.push_back(fmt::format("{}: {}", appName(*app), app->readError->Message()));
  }
  for (const InstanceStatus& inst : report.instances) {
    if (inst.readError) out.push_back(fmt::format("{}: {}", instanceName(inst), inst.readError->Message()));
  }
  return out;
}

Result<void> VerifyDeployment(const Context& ctx, sdk::ApplyClient& client,
                              const config::UlvaneConfig& document, StatusReadOptions options) {
  // `options` is a copy, so the caller's lineage client is kept.
  options.lineage = nullptr;
  auto report = ReadStatus(ctx, client, document, options);
  if (!report) return Fail(report.error());
  // Differences come first, so a known change is reported even when other reads failed.
  if (auto differences = Differences(*report); !differences.empty())
    return Fail(Errorf("the platform changed during the run: {}", joined(differences)));
  if (auto failures = ReadFailures(*report); !failures.empty())
    return Fail(Errorf("failed to read the deployment back after the run: {}", joined(failures)));
  return Ok();
}

}  // namespace ulvane::status
