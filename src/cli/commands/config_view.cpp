#include "cli/commands/config_view.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "cli/render/help_formatter.hpp"
#include "cli/render/output_format.hpp"
#include "cli/setup/base_url.hpp"
#include "cli/setup/password_source.hpp"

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
    case SettingSource::Profile:
      v.origin = "profile";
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
  if (v.origin == "profile") return "profile " + v.source;
  if (v.origin == "file") return "settings file " + v.source;
  return "default";
}

std::string valueText(const SettingView& v) {
  if (!v.from.empty()) return "(set, from " + v.from + ")";
  if (!v.value) return v.set ? "(set)" : "(not set)";
  return v.set ? *v.value : "(not set)";
}

// Rows of two or more columns, each but the last padded to its widest cell and two blanks.
void printColumns(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i + 1 < row.size(); i++) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); i++) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    out << line << "\n";
  }
}

void printTable(std::ostream& out, const SettingsView& view) {
  std::vector<std::vector<std::string>> rows{{"KEY", "VALUE", "ORIGIN"}};
  if (view.profile) {
    const ProfileChoiceView& p = *view.profile;
    const std::string from = p.origin == "option"        ? "option " + p.source
                             : p.origin == "environment" ? "environment variable " + p.source
                                                         : "settings file " + p.source;
    rows.push_back({"profile", p.name, from});
  }
  for (const Key& key : kKeys) {
    const SettingView& v = view.settings.*(key.view);
    rows.push_back({key.name, valueText(v), originText(v)});
  }
  printColumns(out, rows);
}

void printProfiles(std::ostream& out, const ProfilesView& view) {
  if (view.profiles.empty()) {
    out << (view.settingsFile ? "No profiles in the settings file " + *view.settingsFile
                              : "No settings file was read")
        << "\n";
    return;
  }
  std::vector<std::vector<std::string>> rows{
      {"", "PROFILE", "BASE URL", "USERNAME", "PASSWORD", "API VERSION"}};
  auto shown = [](const std::string& v) { return v.empty() ? std::string("-") : v; };
  for (const ProfileView& p : view.profiles) {
    rows.push_back({p.inForce ? "*" : " ", p.name, shown(p.baseURL), shown(p.username),
                    p.passwordSet ? "(set)" : "-", shown(p.apiVersion)});
  }
  printColumns(out, rows);
}

// A profile was asked for that cannot be used: said on standard error, whatever the format.
int profileFailure(const CommandContext& ctx) {
  ctx.out << std::flush;
  ctx.err << "Error: " << ctx.settings.ProfileError()->Message() << "\n";
  return 1;
}

// The password as the client would get it: from the first source that is set, which for the
// settings file is the profile's key or the top level's, whichever is in force.
SettingView passwordView(const Settings& settings, bool passwordStdin, const Key& key) {
  auto choice = ChoosePassword(settings, passwordStdin);
  if (!choice || choice->kind == PasswordKind::None) return view(settings, key);
  const SettingValue& place = choice->place;
  if (choice->kind == PasswordKind::Value &&
      (place.source == SettingSource::Option || place.source == SettingSource::Environment))
    return view(settings, key);
  SettingView v;
  v.set = true;
  switch (place.source) {
    case SettingSource::Option:
      v.origin = "option";
      break;
    case SettingSource::Environment:
      v.origin = "environment";
      break;
    case SettingSource::Profile:
      v.origin = "profile";
      break;
    case SettingSource::File:
    case SettingSource::Default:
      v.origin = "file";
      break;
  }
  v.source = place.origin;
  if (choice->kind != PasswordKind::Value) v.from = choice->name;
  return v;
}

}  // namespace

SettingsView ViewSettings(const Settings& settings, bool passwordStdin) {
  SettingsView out;
  if (!settings.FilePath().empty()) out.settingsFile = settings.FilePath();
  if (const SettingsProfile* profile = settings.ActiveProfile()) {
    const SettingValue choice = settings.Lookup("profile");
    ProfileChoiceView p{profile->name, "file", choice.origin};
    if (choice.source == SettingSource::Option) p = {profile->name, "option", "--profile"};
    if (choice.source == SettingSource::Environment) p = {profile->name, "environment", choice.origin};
    out.profile = p;
  }
  for (const Key& key : kKeys) {
    out.settings.*(key.view) = std::string(key.name) == "password"
                                   ? passwordView(settings, passwordStdin, key)
                                   : view(settings, key);
  }
  return out;
}

ProfilesView ViewProfiles(const Settings& settings) {
  ProfilesView out;
  if (!settings.FilePath().empty()) out.settingsFile = settings.FilePath();
  const SettingsProfile* active = settings.ActiveProfile();
  for (const SettingsProfile& profile : settings.Profiles()) {
    auto value = [&](const char* key) {
      auto it = profile.values.find(key);
      return it == profile.values.end() ? std::string() : it->second;
    };
    const std::string url = value("base_url");
    out.profiles.push_back(ProfileView{
        profile.name, url.find('@') == std::string::npos ? url : RedactURL(url), value("username"),
        !value("password").empty() || !value("password_file").empty() || !value("password_command").empty(),
        value("api_version"), &profile == active});
  }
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
    if (ctx.settings.ProfileError()) return profileFailure(ctx);
    if (auto password = ChoosePassword(ctx.settings, ctx.globals.passwordStdin); !password) {
      ctx.out << std::flush;
      ctx.err << "Error: " << password.error().Message() << "\n";
      return 1;
    }
    const SettingsView view = ViewSettings(ctx.settings, ctx.globals.passwordStdin);
    if (*format == OutputFormat::JSON) return WriteJSON(ctx, view, sdk::ApiVersion::V2, "Error");
    printTable(ctx.out, view);
    return 0;
  });

  CLI::App* list = group->add_subcommand("profiles", "List the profiles of the settings file");
  SetLongHelp(list,
              "List the profiles of the settings file: each one's base URL, user name and API version, and\n"
              "whether it holds a password (never the password itself). A star marks the profile in force.");
  list->fallthrough();
  auto listFormat = std::make_shared<OutputFormat>(OutputFormat::Text);
  AddOutputOption(*list, *listFormat);
  auto names = std::make_shared<bool>(false);
  list->add_flag("--names", *names, "only the names, one a line (what shell completion offers)");
  // Its output may be read by a completion script: the settings loader's notes go to stderr.
  registry.RegisterMachineOutput(list, [listFormat, names](const CommandContext& ctx) {
    const ProfilesView view = ViewProfiles(ctx.settings);
    if (*names) {
      for (const ProfileView& p : view.profiles) ctx.out << p.name << "\n";
      return 0;
    }
    if (*listFormat == OutputFormat::JSON) return WriteJSON(ctx, view, sdk::ApiVersion::V2, "Error");
    printProfiles(ctx.out, view);
    if (const auto& err = ctx.settings.ProfileError()) ctx.err << "Warning: " << err->Message() << "\n";
    return 0;
  });
}

}  // namespace ulvane::cli
