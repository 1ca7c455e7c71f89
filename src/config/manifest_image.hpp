#pragma once
// The container image a Kubernetes manifest deploys. Thread-safe.
#include <optional>  // before base/error.hpp, which uses it without including it
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ulvane::config {

// Registered for a Kubernetes application whose manifest names no image.
inline constexpr std::string_view kDefaultImage = "https://docker.io/library/nginx:latest";

// Reads the manifest at `path` and returns the image of the first container of the first
// Deployment document (kind exactly "Deployment", then spec.template.spec.containers[0].image,
// a non-empty text) among its YAML documents, in order. Documents of other kinds are skipped;
// the search ends at the first document that is not a mapping or does not parse, and at the end
// of the stream. Errors: "failed to read manifest: <cause>", "no image found in Deployment
// manifest". Aliases are followed in place, never expanded, so a hostile manifest costs no more
// than its size.
Result<std::string> extractImageFromK8sManifest(const std::string& path);

}  // namespace ulvane::config
