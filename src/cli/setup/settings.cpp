/*
 * Resolves a setting by key from four layers, the first that has it winning: a supplied
 * command-line option, an environment variable, the settings file, the option's default. The Bind
 * calls, AutomaticEnv and a load of the file fill these layers, so they have to run before the
 * Lookup that relies on them. File keys are stored and searched in lower case, while option and
 * environment bindings match the key exactly as given.
 */
#include "cli/setup/settings.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace ulvane::cli {
namespace {

constexpr std::size_t kMaxSettingsFileBytes = 1 << 20;

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string upper(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

void Settings::BindOption(const std::string& key, OptionBinding option) {
  options_[key] = std::move(option);
}

void Settings::BindEnv(const std::string& key, const std::string& name) {
  envNames_[key].push_back(name);
}

void Settings::AutomaticEnv(const std::string& prefix) {
  envPrefix_ = prefix;
}

// Parses into locals and replaces the stored state only after success, so a failed load leaves the
// former values in force. An empty document is accepted and clears them.
Result<void> Settings::LoadYAML(const std::string& yaml) {
  std::map<std::string, std::string> values;
  std::vector<FileKey> keys;
  try {
    YAML::Node root = YAML::Load(yaml);
    if (!root.IsNull()) {
      if (!root.IsMap()) return Fail("settings file is not a mapping");
      for (const auto& entry : root) {
        if (!entry.first.IsScalar()) continue;
        // yaml-cpp counts lines and columns from 0, hence the + 1. A key with a nested or null
        // value is listed here but gets no entry in values.
        keys.push_back({entry.first.Scalar(), entry.first.Mark().line + 1, entry.first.Mark().column + 1});
        if (!entry.second.IsScalar()) continue;
        values[lower(entry.first.Scalar())] = entry.second.Scalar();
      }
    }
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  file_ = std::move(values);
  fileKeys_ = std::move(keys);
  filePath_.clear();
  return Ok();
}

Result<void> Settings::ReadFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return Fail(path + " is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  std::string text;
  // A bounded read: a settings path may name a device or pipe that never ends.
  text.resize(kMaxSettingsFileBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Reaching the end early sets eofbit and failbit, so only badbit means a failed read. The extra
  // byte requested tells a file of exactly 1048576 bytes, which passes, from a longer one.
  if (in.bad()) return Fail("cannot read " + path);
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxSettingsFileBytes) return Fail(path + " is too large");
  auto loaded = LoadYAML(text);
  if (loaded) filePath_ = path;
  return loaded;
}

std::optional<std::string> Settings::FileValue(const std::string& key) const {
  if (auto it = file_.find(lower(key)); it != file_.end()) return it->second;
  return std::nullopt;
}

SettingValue Settings::Lookup(const std::string& key) const {
  auto opt = options_.find(key);
  if (opt != options_.end() && opt->second.supplied && opt->second.supplied())
    return {opt->second.value(), SettingSource::Option, ""};

  std::vector<std::string> names;
  if (auto it = envNames_.find(key); it != envNames_.end()) names = it->second;
  // Explicitly bound names go first; with prefix ULVANE the key base_url adds ULVANE_BASE_URL
  // after them.
  if (envPrefix_) names.push_back(*envPrefix_ + "_" + upper(key));
  for (const auto& name : names) {
    // An empty variable counts as unset.
    if (auto v = env_(name); v && !v->empty()) return {*v, SettingSource::Environment, name};
  }

  // An empty value in the file still ends the search, ahead of the option's default.
  if (auto it = file_.find(lower(key)); it != file_.end())
    return {it->second, SettingSource::File, filePath_};
  if (opt != options_.end() && opt->second.value) return {opt->second.value(), SettingSource::Default, ""};
  return {};
}

}  // namespace ulvane::cli
