/*
 * Turns the path of a deployment file into a validated record plus the bytes of its manifest.
 * ParseFile drives the other methods in a fixed order, and each failure gains one prefix on its
 * way up. The record is changed in place by path resolution, so validation and the manifest read
 * both see the same resolved path.
 */
#include "config/parser.hpp"

#include "config/files.hpp"
#include "config/paths.hpp"
#include "config/yaml_decode.hpp"

namespace ulvane::config {

Result<LoadedConfig> ConfigParser::ParseFile(const std::string& path,
                                             std::vector<IgnoredKey>* ignored) const {
  if (path.empty()) return Fail("filename cannot be empty");
  if (PathIsMissing(path)) return Fail(Errorf("configuration file does not exist: {}", path));

  auto data = ReadWholeFile(path);
  if (!data) return Fail(Wrapf(data.error(), "failed to read configuration file {}: {}", path));

  auto config = parseYAMLOnly(*data, ignored);
  if (!config) return Fail(Wrapf(config.error(), "failed to parse configuration file {}: {}", path));
  // The bytes are no longer needed; a large file should not stay in memory twice.
  data->clear();
  // clear() alone keeps the capacity; this asks for the memory back. The record does not need the
  // buffer, as its fields are std::string copies.
  data->shrink_to_fit();

  // Must precede Validate, whose existence check would otherwise test a relative path against the
  // working directory. For /srv/app/dep.yaml, a manifest k8s.yaml becomes /srv/app/k8s.yaml.
  resolveRelativePaths(*config, DirPath(path));

  if (auto r = Validate(&*config); !r) {
    return Fail(Wrapf(r.error(), "configuration validation failed in {}: {}", path));
  }

  auto manifest = readManifestFiles(*config);
  if (!manifest) return Fail(Wrap(manifest.error(), "failed to read manifest files"));

  return LoadedConfig{std::move(*config), std::move(*manifest)};
}

Result<void> ConfigParser::Validate(const UlvaneConfig* config) const {
  if (config == nullptr) return Fail("configuration cannot be nil");
  return config->Validate();
}

Result<UlvaneConfig> ConfigParser::parseYAMLOnly(std::string_view data,
                                                 std::vector<IgnoredKey>* ignored) const {
  if (data.empty()) return Fail("configuration data cannot be empty");
  auto config = DecodeDeploymentDocument(data, ignored);
  if (!config) return Fail(Wrap(config.error(), "YAML parsing failed"));
  return config;
}

void ConfigParser::resolveRelativePaths(UlvaneConfig& config, std::string_view baseDir) const {
  Spec& spec = config.Spec;
  // An empty path needs no guard: GetManifestPath returns it unchanged, and validation then
  // reports it as required.
  if (spec.K8sApp) spec.K8sApp->ManifestFile = spec.K8sApp->GetManifestPath(baseDir);
  if (spec.DockerApp && !spec.DockerApp->ManifestFile.empty()) {
    spec.DockerApp->ManifestFile = spec.DockerApp->GetManifestPath(baseDir);
  }
}

Result<std::string> ConfigParser::readManifestFiles(const UlvaneConfig& config) const {
  const std::string path = config.Spec.GetManifestFile();
  // Naming no manifest is a success with empty content, as for a dockerApp that gives only an
  // image.
  if (path.empty()) return std::string();
  if (auto r = validateManifestFile(path); !r)
    return Fail(Wrap(r.error(), "manifest file validation failed"));
  auto content = ReadWholeFile(path);
  if (!content) return Fail(Wrapf(content.error(), "cannot read manifest file {}: {}", path));
  return content;
}

Result<void> ConfigParser::validateManifestFile(const std::string& path) const {
  auto info = StatPath(path);
  if (!info) return Fail(Wrapf(info.error(), "cannot access manifest file {}: {}", path));
  // Tested before the size, because a directory also reports size 0 and would get the wrong
  // message.
  if (info->kind == FileKind::Directory) return Fail(Errorf("manifest file cannot be a directory: {}", path));
  if (info->size == 0) return Fail(Errorf("manifest file cannot be empty: {}", path));
  return Ok();
}

}  // namespace ulvane::config
