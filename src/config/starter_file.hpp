#pragma once
// A first deployment file, commented key by key from the tables of document_keys.hpp: what
// `ulvane init` writes. Pure; thread-safe.
#include <string>

namespace ulvane::config {

// The values of the file; each left empty is replaced by a placeholder that loads and validates
// (the image one is derived from the organization, name and version).
struct StarterValues {
  std::string name;
  std::string organization;
  std::string appVersion;
  std::string region;
  std::string cloudletOrg;
  std::string cloudletName;
  std::string flavorName;
  std::string image;         // a dockerApp with this image, unless manifestFile is given
  std::string manifestFile;  // a k8sApp with this manifest, relative to the file's folder
};

// The placeholders for values left empty.
inline constexpr const char* kStarterName = "my-app";
inline constexpr const char* kStarterOrganization = "my-org";
inline constexpr const char* kStarterAppVersion = "1.0.0";
inline constexpr const char* kStarterRegion = "EU";
inline constexpr const char* kStarterCloudletOrg = "my-cloudlet-org";
inline constexpr const char* kStarterCloudletName = "my-cloudlet";
inline constexpr const char* kStarterFlavorName = "m4.small";

// The file's text: one target, the recreate strategy, the other packaging and an outbound rule
// as comments to uncomment. Values are written as double-quoted YAML texts, so any text
// (colons, quotes, "#", a version like 1.10) reads back as given.
std::string StarterDeploymentFile(const StarterValues& values);

// `text` as a double-quoted YAML scalar.
std::string QuotedYaml(const std::string& text);

}  // namespace ulvane::config
