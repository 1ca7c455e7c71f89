#pragma once
// The layered settings store of the front end. Each key may be bound to a command-line option, to
// environment variables and to a top-level key of a settings file; a lookup takes, highest first:
// the option when it was supplied, the first bound environment variable that is set and not
// empty, the profile in force (a named entry of the file's `profiles:` mapping, when one was
// chosen), the settings-file value, the option's default. Not thread-safe: built and read on the
// main thread only.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace ulvane::cli {

// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
EnvLookup ProcessEnvironment();

// One option as the store sees it: whether it was given, and its value (its default otherwise).
struct OptionBinding {
  std::function<bool()> supplied;
  std::function<std::string()> value;
};

// Which layer a looked-up value came from.
enum class SettingSource { Option, Environment, Profile, File, Default };

struct SettingValue {
  std::string value;
  SettingSource source = SettingSource::Default;
  // The environment variable's name for Environment, the profile's name for Profile, the
  // settings file's path for File (empty when the layer was loaded from text), empty otherwise.
  std::string origin;
};

// One entry of the settings file's `profiles:` mapping.
struct SettingsProfile {
  std::string name;
  std::map<std::string, std::string> values;  // scalar keys, in lower case
  // Its keys as written, with their 1-based line and column, in document order.
  struct Key {
    std::string key;
    int line = 0;
    int column = 0;
  };
  std::vector<Key> keys;
};

class Settings {
 public:
  explicit Settings(EnvLookup env = ProcessEnvironment()) : env_(std::move(env)) {}

  void BindOption(const std::string& key, OptionBinding option);
  // Binds `key` to the environment variable `name`, consulted before the automatic name.
  void BindEnv(const std::string& key, const std::string& name);
  // Every key is also looked up as PREFIX_KEY (upper case).
  void AutomaticEnv(const std::string& prefix);

  // Replaces the file layer with the top-level scalar keys of `yaml` (matched without regard to
  // letter case). Fails, leaving the store unchanged, when the text is not YAML or its document
  // is neither a mapping nor empty.
  Result<void> LoadYAML(const std::string& yaml);
  // Reads a settings file (at most 1 MiB) and loads it as above.
  Result<void> ReadFile(const std::string& path);
  // The path of the settings file the file layer was read from; empty when none was.
  const std::string& FilePath() const { return filePath_; }
  // The top-level keys of the file layer as written, with their 1-based line and column, in
  // document order.
  struct FileKey {
    std::string key;
    int line = 0;
    int column = 0;
  };
  const std::vector<FileKey>& FileKeys() const { return fileKeys_; }
  // The file layer's value of `key` (letter case ignored), whatever the other layers say.
  std::optional<std::string> FileValue(const std::string& key) const;

  // The file's profiles in document order; empty without a `profiles:` mapping.
  const std::vector<SettingsProfile>& Profiles() const { return profiles_; }
  // What of the file's `profiles:` could not be read as profiles (ignored), one text each.
  const std::vector<std::string>& ProfileProblems() const { return profileProblems_; }
  // Puts the profile `name` (exact spelling) in force; false, changing nothing, when the file has
  // none of that name.
  bool UseProfile(const std::string& name);
  // The profile in force; null when none is.
  const SettingsProfile* ActiveProfile() const;
  // A profile was asked for and cannot be used: every command that uses the settings fails with
  // this error instead.
  void SetProfileError(Error err) { profileError_ = std::move(err); }
  const std::optional<Error>& ProfileError() const { return profileError_; }

  // The value of `key` by the precedence above; empty when no layer has one.
  std::string GetString(const std::string& key) const { return Lookup(key).value; }
  // The same value together with the layer that supplied it.
  SettingValue Lookup(const std::string& key) const;

 private:
  EnvLookup env_;
  std::map<std::string, OptionBinding> options_;
  std::map<std::string, std::vector<std::string>> envNames_;
  std::optional<std::string> envPrefix_;
  std::map<std::string, std::string> file_;
  std::vector<FileKey> fileKeys_;
  std::string filePath_;
  std::vector<SettingsProfile> profiles_;
  std::vector<std::string> profileProblems_;
  std::optional<std::size_t> activeProfile_;
  std::optional<Error> profileError_;
};

}  // namespace ulvane::cli
