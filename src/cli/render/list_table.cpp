/*
 * Renders app and instance records as aligned tables. Both writers follow the same path: an empty
 * list prints one sentence and no header, otherwise one row is added per record and the whole
 * table is written at the end.
 */
#include "cli/render/list_table.hpp"

#include "cli/render/status_view.hpp"

namespace ulvane::cli {
namespace {

constexpr const char* kNothing = "No resources found.\n";

// A dash stands in for an empty value, so a blank field still shows as a filled column.
Cell orNone(const std::string& value) {
  return Cell{value.empty() ? std::string("-") : value};
}

}  // namespace

void WriteAppTable(std::ostream& out, const std::vector<sdk::App>& apps, const std::string& region,
                   const TableStyle& style, std::chrono::system_clock::time_point now) {
  if (apps.empty()) {
    out << kNothing;
    return;
  }
  Table table({"REGION", "ORGANIZATION", "NAME", "VERSION", "DEPLOYMENT", "IMAGE", "UPDATED"}, {5});
  for (const sdk::App& app : apps) {
    table.AddRow({orNone(region), orNone(app.Key.Organization), orNone(app.Key.Name), orNone(app.Key.Version),
                  orNone(app.Deployment), orNone(app.ImagePath), Cell{AgeOf(app.UpdatedAt, now)}});
  }
  table.Write(out, style);
}

void WriteInstanceTable(std::ostream& out, const std::vector<sdk::AppInstance>& instances,
                        const std::string& region, const TableStyle& style,
                        std::chrono::system_clock::time_point now) {
  if (instances.empty()) {
    out << kNothing;
    return;
  }
  Table table({"REGION", "CLOUDLET", "NAME", "APP", "STATE", "POWER", "FLAVOR", "INGRESS", "UPDATED"}, {7});
  for (const sdk::AppInstance& inst : instances) {
    const sdk::CloudletKey& c = inst.Key.CloudletKey;
    std::string app = inst.AppKey.Name;
    // Name "web" with version "1.2" becomes "web:1.2", without a version plain "web"; with both
    // empty, orNone turns the cell into "-".
    if (!inst.AppKey.Version.empty()) app += ":" + inst.AppKey.Version;
    // The cloudlet cell always holds the slash, so it is never empty and skips orNone.
    table.AddRow({orNone(region), Cell{c.Organization + "/" + c.Name}, orNone(inst.Key.Name), orNone(app),
                  orNone(inst.State), orNone(inst.PowerState), orNone(inst.Flavor.Name),
                  orNone(inst.IngressURL), Cell{AgeOf(inst.UpdatedAt, now)}});
  }
  table.Write(out, style);
}

}  // namespace ulvane::cli
