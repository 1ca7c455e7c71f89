#pragma once
// Loading of a deployment file: read it, decode its YAML, resolve the manifest path against the
// file's own directory, validate the document, then check and read the manifest it names.
// ConfigParser holds no state; one instance may serve any number of loads, from any thread.
#include <optional>  // before base/error.hpp, which uses it without including it
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/types.hpp"
#include "config/yaml_decode.hpp"

namespace ulvane::config {

struct LoadedConfig {
  // Validated; its manifest paths are the resolved ones.
  UlvaneConfig config;
  // The manifest's bytes exactly as stored; "" when the document names no manifest.
  std::string manifestContent;
};

class ConfigParser {
 public:
  // The whole load; the first failure ends it and nothing partial is returned:
  //   "filename cannot be empty"
  //   "configuration file does not exist: PATH"
  //   "failed to read configuration file PATH: <cause>"
  //   "failed to parse configuration file PATH: <parseYAMLOnly error>"
  //   "configuration validation failed in PATH: <Validate error>"
  //   "failed to read manifest files: <readManifestFiles error>"
  // A relative manifest path is taken relative to the deployment file, whatever the working
  // directory, and is resolved before validation checks that it exists. `ignored`, when given,
  // receives the keys the document has but no record knows, once the YAML was decoded: also when
  // a later step fails, since a mistyped key often is why it fails.
  Result<LoadedConfig> ParseFile(const std::string& path, std::vector<IgnoredKey>* ignored = nullptr) const;

  // "configuration cannot be nil" for nullptr, else config->Validate() unchanged.
  Result<void> Validate(const UlvaneConfig* config) const;

  // The steps of ParseFile, in order; exposed for callers that already hold the bytes.

  // "configuration data cannot be empty" for no bytes; otherwise the first document decoded
  // (see DecodeDeploymentDocument), failures as "YAML parsing failed: <reader's message>".
  Result<UlvaneConfig> parseYAMLOnly(std::string_view data, std::vector<IgnoredKey>* ignored = nullptr) const;
  // Replaces the k8sApp manifest path, and a non-empty dockerApp one, by the path resolved
  // against `baseDir`. Cannot fail.
  void resolveRelativePaths(UlvaneConfig& config, std::string_view baseDir) const;
  // The content of the manifest the document names, "" when it names none. Failures:
  //   "manifest file validation failed: <validateManifestFile error>"
  //   "cannot read manifest file PATH: <cause>"
  Result<std::string> readManifestFiles(const UlvaneConfig& config) const;
  // "cannot access manifest file PATH: <cause>", "manifest file cannot be a directory: PATH",
  // "manifest file cannot be empty: PATH".
  Result<void> validateManifestFile(const std::string& path) const;
};

}  // namespace ulvane::config
