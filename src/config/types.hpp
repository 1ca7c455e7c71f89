#pragma once
// The deployment document: one application, how it is packaged (a Kubernetes manifest or a
// Docker image), the cloudlets it runs on, its outbound network rules and the deployment
// strategy. Records are plain values, only read once loaded (see parser.hpp); the YAML key of
// each field is given beside it. Validate() reports the first broken rule with every enclosing
// record's prefix ("spec validation failed: infraTemplate[1] validation failed: flavorName is
// required"). Validation of a manifest path checks the file system; everything else is pure.
// Concurrent reads of one record from several threads are safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ulvane::config {

// The only document kind this program reads.
inline constexpr std::string_view kDeploymentKind = "ulvane-deployment";

// What GetDeploymentStrategy() yields when the document names none.
inline constexpr std::string_view kDefaultDeploymentStrategy = "recreate";

struct Metadata {
  std::string Name;          // name: the application's name on the platform
  std::string AppVersion;    // appVersion
  std::string Organization;  // organization: owns the application and its instances

  // Each of the three is required and must not start or end with white space.
  Result<void> Validate() const;
};

struct K8sApp {
  std::string ManifestFile;  // manifestFile: the Kubernetes manifest deployed as the application

  // Required; the path must exist. Only a missing file fails here: other file-system errors are
  // left for the read of the manifest to report.
  Result<void> Validate() const;
  // "" stays ""; an absolute path is returned as written; a relative one is joined to
  // `baseDir` and cleaned lexically ("a//b/./c/../d" -> "a/b/d").
  std::string GetManifestPath(std::string_view baseDir) const;
};

struct DockerApp {
  std::string ManifestFile;  // manifestFile: optional
  std::string Image;         // image: the container image of the application

  // The image is required; a manifest path, when given, must exist.
  Result<void> Validate() const;
  // As K8sApp::GetManifestPath.
  std::string GetManifestPath(std::string_view baseDir) const;
};

// One target cloudlet.
struct InfraTemplate {
  std::string Region;        // region
  std::string CloudletOrg;   // cloudletOrg
  std::string CloudletName;  // cloudletName
  std::string FlavorName;    // flavorName: the instance's flavor on this cloudlet

  // All four required (checked in that order), then none may have surrounding white space
  // (checked in the same order).
  Result<void> Validate() const;
};

// One outbound rule of the application.
struct OutboundConnection {
  std::string Protocol;           // protocol: "tcp", "udp" or "icmp" in any letter case, kept as written
  std::int64_t PortRangeMin = 0;  // portRangeMin: 1..65535, for every protocol
  std::int64_t PortRangeMax = 0;  // portRangeMax: 1..65535, not below PortRangeMin
  std::string RemoteCIDR;         // remoteCIDR: required, its form is not checked

  Result<void> Validate() const;
};

struct NetworkConfig {
  std::vector<OutboundConnection> OutboundConnections;  // outboundConnections: at least one

  Result<void> Validate() const;
};

// Where a value stands in the deployment file (1-based), for the messages of validation; 0 for
// a record that was not read from a file.
struct FilePlace {
  int Line = 0;
  int Column = 0;
};

// A key of a mapping that the mapping does not have.
struct UnknownKey {
  std::string Key;
  FilePlace Place;
  std::optional<std::string> Suggestion;  // the known key it is closest to
};

// One wave of a rollout: which targets it takes (one selector) and what follows it. The
// selectors, pause and bake are checked, and the waves drawn, by PartitionWaves (rollout.hpp).
struct Wave {
  std::optional<std::vector<std::string>> Cloudlets;  // cloudlets: targets by cloudlet name
  std::optional<std::int64_t> Count;                  // count: the next N targets in file order
  std::optional<std::int64_t> Percent;                // percent: of all targets, rounded up
  std::optional<std::vector<std::string>> Regions;    // regions: what is left of these regions
  std::string Pause;                                  // pause: "manual" or a duration; "" for none
  std::string Bake;                                   // bake: a duration; "" for none

  // Where the wave's mapping, its keys and the entries of its lists stand.
  FilePlace Place;
  FilePlace CloudletsPlace, CountPlace, PercentPlace, RegionsPlace, PausePlace, BakePlace;
  std::vector<FilePlace> CloudletPlaces;  // one for each entry of Cloudlets
  std::vector<FilePlace> RegionPlaces;    // one for each entry of Regions
  // Keys the wave has but no wave knows: an error, since a misspelt selector selects nothing.
  std::vector<UnknownKey> Unknown;
};

// How a new version reaches the targets: in waves, and what a failed wave undoes.
struct Rollout {
  std::vector<Wave> Waves;  // waves: none for one wave per region
  std::string OnFailure;    // onFailure: "stop" (the default) or "rollback", in any letter case
  FilePlace OnFailurePlace;
};

struct Spec {
  // Exactly one of the two is present. A key given as a mapping (even an empty one) is present;
  // a missing key or an explicit null is absent.
  std::optional<config::K8sApp> K8sApp;              // k8sApp
  std::optional<config::DockerApp> DockerApp;        // dockerApp
  std::vector<config::InfraTemplate> InfraTemplate;  // infraTemplate: at least one target
  std::optional<NetworkConfig> Network;              // network: validated only when present
  std::string DeploymentStrategy;                    // deploymentStrategy: optional
  std::optional<config::Rollout> Rollout;            // rollout: optional

  Result<void> Validate() const;
  // The strategy trimmed and lower-cased must be "recreate", "blue-green" or "rolling".
  Result<void> ValidateDeploymentStrategy() const;

  bool IsK8sApp() const { return K8sApp.has_value(); }
  bool IsDockerApp() const { return DockerApp.has_value(); }
  // "recreate" when none is given, else the value trimmed of white space and lower-cased.
  std::string GetDeploymentStrategy() const;
  // The k8sApp manifest path when k8sApp is present, else the dockerApp one when dockerApp is
  // present, else "".
  std::string GetManifestFile() const;
  // The regions of the targets, once each, in the order they first appear.
  std::vector<std::string> Regions() const;
  // The first target's region ("" without targets): the first region the app is planned in.
  std::string AppRegion() const;
};

// The document root.
struct UlvaneConfig {
  std::string Kind;           // kind: must be exactly "ulvane-deployment"
  config::Metadata Metadata;  // metadata
  config::Spec Spec;          // spec

  Result<void> Validate() const;

  // The image to register for the application: the Docker image when given; else the image of
  // the Kubernetes manifest (see extractImageFromK8sManifest); else kDefaultImage. Never fails:
  // a manifest that cannot be read or holds no image only leads to the default.
  std::string GetImagePath() const;
  // "kubernetes" when the document has a k8sApp, otherwise "docker".
  std::string GetDeploymentType() const;
  // "%s-%s-instance" from the name and app version: the name of this version's instance on every
  // target, for apply and delete alike.
  std::string InstanceName() const;
};

}  // namespace ulvane::config
