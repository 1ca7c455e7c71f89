/*
 * Checks a decoded deployment document and derives from it the values used to deploy it.
 * UlvaneConfig::Validate tests the kind, then the metadata, then the spec, which goes on to the
 * packaging, the targets, the network, the strategy and the rollout. The first failure ends the
 * walk, and each level it passes on the way out adds its own prefix. The getters change nothing
 * and do not validate, so on an unchecked document they fall back to defaults or empty texts.
 */
#include "config/types.hpp"

#include "config/document_keys.hpp"

#include <algorithm>
#include <array>

#include <fmt/ranges.h>

#include "config/files.hpp"
#include "config/manifest_image.hpp"
#include "config/paths.hpp"
#include "config/rollout.hpp"
#include "config/unicode_text.hpp"

namespace ulvane::config {
namespace {

constexpr std::int64_t kMinPort = 1;
constexpr std::int64_t kMaxPort = 65535;

// The port stays in 64 bits until it is tested, so 65537 is refused instead of wrapping to 1. A
// port missing from the file is still 0 and fails here too.
bool portInRange(std::int64_t port) {
  return port >= kMinPort && port <= kMaxPort;
}

std::string resolveManifestPath(const std::string& manifest, std::string_view baseDir) {
  // Empty is returned before the join, so that "no manifest" does not turn into a path made of the
  // base folder.
  if (manifest.empty() || IsAbsPath(manifest)) return manifest;
  return JoinPath(baseDir, manifest);
}

}  // namespace

// Each field is finished before the next one is looked at. A name of only blanks is not empty, so
// it is reported for its white space.
Result<void> Metadata::Validate() const {
  if (Name.empty()) return Fail("metadata.name is required");
  if (HasSurroundingSpace(Name)) return Fail("metadata.name cannot have leading/trailing whitespace");
  if (AppVersion.empty()) return Fail("metadata.appVersion is required");
  if (HasSurroundingSpace(AppVersion))
    return Fail("metadata.appVersion cannot have leading/trailing whitespace");
  if (Organization.empty()) return Fail("metadata.organization is required");
  if (HasSurroundingSpace(Organization)) {
    return Fail("metadata.Organization cannot have leading/trailing whitespace");
  }
  return Ok();
}

Result<void> K8sApp::Validate() const {
  if (ManifestFile.empty()) return Fail("manifestFile is required");
  if (PathIsMissing(ManifestFile)) return Fail(Errorf("manifestFile does not exist: {}", ManifestFile));
  return Ok();
}

std::string K8sApp::GetManifestPath(std::string_view baseDir) const {
  return resolveManifestPath(ManifestFile, baseDir);
}

Result<void> DockerApp::Validate() const {
  if (Image.empty()) return Fail("image is required");
  // The path is tested as stored; the base folder of GetManifestPath plays no part here.
  if (!ManifestFile.empty() && PathIsMissing(ManifestFile)) {
    return Fail(Errorf("manifestFile does not exist: {}", ManifestFile));
  }
  return Ok();
}

std::string DockerApp::GetManifestPath(std::string_view baseDir) const {
  return resolveManifestPath(ManifestFile, baseDir);
}

Result<void> InfraTemplate::Validate() const {
  const std::array<std::pair<std::string_view, const std::string*>, 4> fields{{
      {"region", &Region},
      {"cloudletOrg", &CloudletOrg},
      {"cloudletName", &CloudletName},
      {"flavorName", &FlavorName},
  }};
  // Two passes, so a missing field is reported before a badly spaced one: with region " EU" and no
  // flavorName the message is "flavorName is required".
  for (const auto& [key, value] : fields) {
    if (value->empty()) return Fail(Errorf("{} is required", key));
  }
  for (const auto& [key, value] : fields) {
    if (HasSurroundingSpace(*value)) return Fail(Errorf("{} cannot have leading/trailing whitespace", key));
  }
  return Ok();
}

Result<void> OutboundConnection::Validate() const {
  if (Protocol.empty()) return Fail("protocol is required");
  // Only this copy is lowered, and it is not trimmed: "TCP" passes, "tcp " does not.
  const std::string protocol = ToLowerForCompare(Protocol);
  if (protocol != "tcp" && protocol != "udp" && protocol != "icmp") {
    return Fail("protocol must be one of: tcp, udp, icmp");
  }
  if (!portInRange(PortRangeMin)) return Fail("portRangeMin must be between 1 and 65535");
  if (!portInRange(PortRangeMax)) return Fail("portRangeMax must be between 1 and 65535");
  // Equal bounds are allowed and mean a single port, as in 443 to 443.
  if (PortRangeMax < PortRangeMin) {
    return Fail(
        Errorf("portRangeMin ({}) cannot be greater than portRangeMax ({})", PortRangeMin, PortRangeMax));
  }
  if (RemoteCIDR.empty()) return Fail("remoteCIDR is required");
  return Ok();
}

Result<void> NetworkConfig::Validate() const {
  // Reached for "network: {}" as well, since an empty mapping counts as present.
  if (OutboundConnections.empty()) return Fail("outboundConnections is required when network is specified");
  for (size_t i = 0; i < OutboundConnections.size(); ++i) {
    if (auto r = OutboundConnections[i].Validate(); !r) {
      // The index counts from 0, and the last brace takes the text of the inner error: a second
      // rule without a protocol gives "outboundConnections[1] validation failed: protocol is
      // required".
      return Fail(Wrapf(r.error(), "outboundConnections[{}] validation failed: {}", i));
    }
  }
  return Ok();
}

Result<void> Spec::Validate() const {
  // Presence alone counts here: "k8sApp: {}" passes this test and fails below for its missing
  // manifestFile.
  if (!K8sApp && !DockerApp) return Fail("spec must define either k8sApp or dockerApp");
  if (K8sApp && DockerApp) return Fail("spec cannot define both k8sApp and dockerApp");
  if (K8sApp) {
    if (auto r = K8sApp->Validate(); !r) return Fail(Wrap(r.error(), "k8sApp validation failed"));
  }
  if (DockerApp) {
    if (auto r = DockerApp->Validate(); !r) return Fail(Wrap(r.error(), "dockerApp validation failed"));
  }
  if (InfraTemplate.empty()) return Fail("infraTemplate is required and must contain at least one target");
  for (size_t i = 0; i < InfraTemplate.size(); ++i) {
    if (auto r = InfraTemplate[i].Validate(); !r) {
      return Fail(Wrapf(r.error(), "infraTemplate[{}] validation failed: {}", i));
    }
  }
  if (Network) {
    if (auto r = Network->Validate(); !r) return Fail(Wrap(r.error(), "network validation failed"));
  }
  // Tested as written: a value of only blanks is not empty here and fails below.
  if (!DeploymentStrategy.empty()) {
    if (auto r = ValidateDeploymentStrategy(); !r) {
      return Fail(Wrap(r.error(), "deploymentStrategy validation failed"));
    }
  }
  if (Rollout) {
    // Called for its checks only; the waves it draws are dropped. It runs last, when the targets
    // it divides are known to be present and complete.
    if (auto r = PartitionWaves(InfraTemplate, Rollout); !r) {
      return Fail(Wrap(r.error(), "rollout validation failed"));
    }
  }
  return Ok();
}

Result<void> Spec::ValidateDeploymentStrategy() const {
  const std::string strategy = ToLowerForCompare(TrimSpace(DeploymentStrategy));
  std::vector<std::string_view> names;
  // The names are gathered during the search, so when no entry matches the message lists the whole
  // table in its order. " Rolling " is compared as "rolling".
  for (const StrategyDoc& d : kStrategyDocs) {
    if (d.name == strategy) return Ok();
    names.push_back(d.name);
  }
  return Fail(Errorf("deploymentStrategy must be one of: {}", fmt::join(names, ", ")));
}

std::string Spec::GetDeploymentStrategy() const {
  // Only a truly empty value gets the default. A value of blanks is trimmed to "", which
  // validation has refused before.
  if (DeploymentStrategy.empty()) return std::string(kDefaultDeploymentStrategy);
  return ToLowerForCompare(TrimSpace(DeploymentStrategy));
}

std::string UlvaneConfig::InstanceName() const {
  // Name "my-app" with version "1.0.0" gives "my-app-1.0.0-instance". A new version therefore
  // means a new instance name.
  return fmt::format("{}-{}-instance", Metadata.Name, Metadata.AppVersion);
}

std::string Spec::AppRegion() const {
  return InfraTemplate.empty() ? std::string() : InfraTemplate.front().Region;
}

std::vector<std::string> Spec::Regions() const {
  std::vector<std::string> regions;
  // The type is qualified because inside Spec the plain name InfraTemplate is the member vector.
  for (const config::InfraTemplate& t : InfraTemplate) {
    // Searching the result itself keeps the order of first appearance: EU, US, EU gives EU, US.
    // The comparison is exact, so "EU" and "eu" stay two regions.
    if (std::ranges::find(regions, t.Region) == regions.end()) regions.push_back(t.Region);
  }
  return regions;
}

std::string Spec::GetManifestFile() const {
  if (K8sApp) return K8sApp->ManifestFile;
  if (DockerApp) return DockerApp->ManifestFile;
  return "";
}

Result<void> UlvaneConfig::Validate() const {
  if (Kind.empty()) return Fail("kind is required");
  // Compared exactly, letter case included, and before the rest, so a document of another kind is
  // refused for its kind and not for some missing field.
  if (Kind != kDeploymentKind) {
    return Fail(Errorf("unsupported kind: {}, expected '{}'", Kind, kDeploymentKind));
  }
  if (auto r = Metadata.Validate(); !r) return Fail(Wrap(r.error(), "metadata validation failed"));
  if (auto r = Spec.Validate(); !r) return Fail(Wrap(r.error(), "spec validation failed"));
  return Ok();
}

std::string UlvaneConfig::GetImagePath() const {
  if (Spec.DockerApp && !Spec.DockerApp->Image.empty()) return Spec.DockerApp->Image;
  if (Spec.K8sApp && !Spec.K8sApp->ManifestFile.empty()) {
    // An extraction error and an empty image both fall through to the default; the error itself is
    // dropped.
    if (auto image = extractImageFromK8sManifest(Spec.K8sApp->ManifestFile); image && !image->empty()) {
      return *image;
    }
  }
  return std::string(kDefaultImage);
}

std::string UlvaneConfig::GetDeploymentType() const {
  // Anything without a k8sApp counts as docker, even a spec with neither packaging, so the answer
  // means something only after Validate.
  return Spec.K8sApp ? "kubernetes" : "docker";
}

}  // namespace ulvane::config
