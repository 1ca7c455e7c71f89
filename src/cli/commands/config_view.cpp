#include "cli/commands/config_view.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "cli/render/help_formatter.hpp"
#include "cli/render/output_format.hpp"
#include "cli/setup/base_url.hpp"

namespace ulvane::cli {
namespace {

struct Key {
  const char* name;    // settings key
  const char* option;  // the option bound to it
  SettingView SettingsView::Values::*view;
};
constexpr Key kKeys[] = {
    {"base_url", "--base-url", &SettingsView::Values::baseURL},
    {"username", "--username", &SettingsView::Values::username},
    {"password", "--password", &SettingsView::Values::password},
    {"api_version", "--api-version", &SettingsView::Values::apiVersion},
};

SettingView view(const Settings& settings, const Key& key) {
  const SettingValue found = settings.Lookup(key.name);
  SettingView v;
  v.set = !found.value.empty();
  const std::string name = key.name;
  if (name == "base_url") {
    // Only a URL with a user part can hold a password; any other one is shown as given.
    v.value = found.value.find('@') == std::string::npos ? found.value : RedactURL(found.value);
  } else if (name != "password") {
    v.value = found.value;
  }
  switch (found.source) {
    case SettingSource::Option:
      v.origin = "option";
      v.source = key.option;
      break;
    case SettingSource::Environment:
      v.origin = "environment";
      v.source = found.origin;
      break;
    case SettingSource::File:
      v.origin = "file";
      v.source = found.origin;
      break;
    case SettingSource::Default:
      v.origin = "default";
      break;
  }
  return v;
}

std::string originText(const SettingView& v) {
  if (v.origin == "option") return "option " + v.source;
  if (v.origin == "environment") return "environment variable " + v.source;
  if (v.origin == "file") return "settings file " + v.source;
  return "default";
}

std::string valueText(const SettingView& v) {
  if (!v.value) return v.set ? "(set)" : "(not set)";
  return v.set ? *v.value : "(not set)";
}

void printTable(std::ostream& out, const SettingsView& view) {
  std::vector<std::vector<std::string>> rows{{"KEY", "VALUE", "ORIGIN"}};
  for (const Key& key : kKeys) {
    const SettingView& v = view.settings.*(key.view);
    rows.push_back({key.name, valueText(v), originText(v)});
  }
  std::size_t widths[2] = {0, 0};
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < 2; i++) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    out << row[0] << std::string(widths[0] - row[0].size() + 2, ' ') << row[1]
        << std::string(widths[1] - row[1].size() + 2, ' ') << row[2] << "\n";
  }
}

}  // namespace

SettingsView ViewSettings(const Settings& settings) {
  SettingsView out;
  if (!settings.FilePath().empty()) out.settingsFile = settings.FilePath();
  for (const Key& key : kKeys) out.settings.*(key.view) = view(settings, key);
  return out;
}

void SetupConfigCommands(CLI::App& root, CommandRegistry& registry) {
  CLI::App* group = root.add_subcommand("config", "Inspect the settings of ulvane");
  SetLongHelp(group, "Inspect the settings ulvane runs with and where each of them comes from.");
  group->fallthrough();
  CLI::App* cmd = group->add_subcommand("view", "Show the settings in effect and where each comes from");
  cmd->fallthrough();
  auto format = std::make_shared<OutputFormat>(OutputFormat::Text);
  AddOutputOption(*cmd, *format);
  registry.Register(cmd, [format](const CommandContext& ctx) {
    const SettingsView view = ViewSettings(ctx.settings);
    if (*format == OutputFormat::JSON) return WriteJSON(ctx, view, sdk::ApiVersion::V2, "Error");
    printTable(ctx.out, view);
    return 0;
  });
}

}  // namespace ulvane::cli
