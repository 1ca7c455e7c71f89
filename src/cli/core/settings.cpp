/*
 * Resolves a setting from command-line options, environment variables, the chosen profile, the
 * settings file and the option's default, in that order. The binding calls only record where to
 * look, and Lookup consults the sources anew on each call. LoadYAML replaces what came from an
 * earlier file and drops the chosen profile, so UseProfile has to come after it. File and profile
 * keys are kept and sought in lower case, while options and bound variable names are found by the
 * key exactly as given.
 */
#include "cli/core/settings.hpp"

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

// 1048576 bytes; a file of exactly this size is still accepted.
constexpr std::size_t kMaxSettingsFileBytes = 1 << 20;

// The lambda takes unsigned char because std::tolower is undefined for the negative values a plain
// char can hold.
std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string upper(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

// The value is copied at once, since a later change to the environment may invalidate the pointer
// from getenv. A variable set to nothing comes back as an empty string, which Lookup then skips.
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

// Names add up for a key, and Lookup tries them in the order they were bound.
void Settings::BindEnv(const std::string& key, const std::string& name) {
  envNames_[key].push_back(name);
}

void Settings::AutomaticEnv(const std::string& prefix) {
  envPrefix_ = prefix;
}

namespace {

// yaml-cpp counts lines and columns from zero, so a node at the very start of the text gives
// "1:1".
std::string where(const YAML::Node& node) {
  return fmt::format("{}:{}", node.Mark().line + 1, node.Mark().column + 1);
}

// The entries of a `profiles:` mapping; what is not a profile is named in `problems`.
std::vector<SettingsProfile> readProfiles(const YAML::Node& node, std::vector<std::string>& problems) {
  std::vector<SettingsProfile> out;
  if (!node.IsMap()) {
    // A `profiles:` with nothing after it is null and passes without a problem.
    if (!node.IsNull())
      problems.push_back(where(node) + ": 'profiles' is ignored: it is not a mapping of names to settings");
    return out;
  }
  for (const auto& entry : node) {
    if (!entry.first.IsScalar() || entry.first.Scalar().empty()) {
      problems.push_back(where(entry.first) + ": a profile without a name is ignored");
      continue;
    }
    const std::string& name = entry.first.Scalar();
    if (std::ranges::any_of(out, [&](const SettingsProfile& p) { return p.name == name; })) {
      problems.push_back(
          fmt::format("{}: profile '{}' is ignored: it is defined twice and the first one counts",
                      where(entry.first), name));
      continue;
    }
    // A rejected entry never reaches `out`, so a later mapping under the same name is still
    // accepted.
    if (!entry.second.IsMap()) {
      problems.push_back(fmt::format("{}: profile '{}' is ignored: it is not a mapping of settings",
                                     where(entry.first), name));
      continue;
    }
    SettingsProfile profile;
    profile.name = name;
    for (const auto& kv : entry.second) {
      if (!kv.first.IsScalar()) continue;
      profile.keys.push_back({kv.first.Scalar(), kv.first.Mark().line + 1, kv.first.Mark().column + 1});
      // Keys are recorded above whatever their value is, but only scalar values are kept. emplace
      // keeps the first of two keys equal in lower case: after `Username: a` and `username: b` the
      // profile holds a.
      if (kv.second.IsScalar()) profile.values.emplace(lower(kv.first.Scalar()), kv.second.Scalar());
    }
    out.push_back(std::move(profile));
  }
  return out;
}

}  // namespace

Result<void> Settings::LoadYAML(const std::string& yaml) {
  // Filled first and moved into the members only at the end, so text that fails to load leaves the
  // earlier settings untouched.
  std::map<std::string, std::string> values;
  std::vector<FileKey> keys;
  std::vector<SettingsProfile> profiles;
  std::vector<std::string> problems;
  try {
    YAML::Node root = YAML::Load(yaml);
    // Empty text is a null root: it loads successfully and leaves no file settings.
    if (!root.IsNull()) {
      if (!root.IsMap()) return Fail("settings file is not a mapping");
      for (const auto& entry : root) {
        if (!entry.first.IsScalar()) continue;
        keys.push_back({entry.first.Scalar(), entry.first.Mark().line + 1, entry.first.Mark().column + 1});
        if (lower(entry.first.Scalar()) == "profiles") {
          profiles = readProfiles(entry.second, problems);
          continue;
        }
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
  profiles_ = std::move(profiles);
  profileProblems_ = std::move(problems);
  // This is an index into the vector just replaced, so it could now select another profile or lie
  // past the end.
  activeProfile_.reset();
  return Ok();
}

// An unknown name returns false and leaves the earlier selection in place.
bool Settings::UseProfile(const std::string& name) {
  for (std::size_t i = 0; i < profiles_.size(); ++i) {
    if (profiles_[i].name != name) continue;
    activeProfile_ = i;
    return true;
  }
  return false;
}

const SettingsProfile* Settings::ActiveProfile() const {
  return activeProfile_ ? &profiles_[*activeProfile_] : nullptr;
}

Result<void> Settings::ReadFile(const std::string& path) {
  std::error_code ec;
  // With `ec` the check does not throw; a path that cannot be examined gets its message from the
  // failed open below.
  if (std::filesystem::is_directory(path, ec)) return Fail(path + " is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  std::string text;
  // A bounded read: a settings path may name a device or pipe that never ends.
  text.resize(kMaxSettingsFileBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Reaching the end before the buffer is full sets failbit and eofbit but not badbit, so a short
  // file is no error here and gcount gives its length.
  if (in.bad()) return Fail("cannot read " + path);
  text.resize(static_cast<std::size_t>(in.gcount()));
  // The buffer has one byte more than the limit, so 1048577 bytes read prove the input too long
  // without reading the rest.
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
  // Tried after the bound names: prefix `APP` and key `base_url` give APP_BASE_URL.
  if (envPrefix_) names.push_back(*envPrefix_ + "_" + upper(key));
  for (const auto& name : names) {
    // An empty variable counts as unset, and the search goes on.
    if (auto v = env_(name); v && !v->empty()) return {*v, SettingSource::Environment, name};
  }

  // The selection of the profile is itself no profile's setting.
  if (const SettingsProfile* profile = ActiveProfile(); profile != nullptr && key != "profile") {
    if (auto it = profile->values.find(lower(key)); it != profile->values.end())
      return {it->second, SettingSource::Profile, profile->name};
  }
  if (auto it = file_.find(lower(key)); it != file_.end())
    return {it->second, SettingSource::File, filePath_};
  // An option that was not supplied still offers its value, but only after the file, which could
  // otherwise never override a default.
  if (opt != options_.end() && opt->second.value) return {opt->second.value(), SettingSource::Default, ""};
  return {};
}

}  // namespace ulvane::cli
