/*
 * Reads a manifest whole, then walks its YAML documents until one yields a usable Deployment
 * image. The callback handed to ForEachYamlDocument tests each document with deploymentImage and
 * steers the walk through its return value: true goes on, false stops.
 */
#include "config/manifest_image.hpp"

#include "config/files.hpp"
#include "config/yaml_stream.hpp"

namespace ulvane::config {
namespace {

// The first container's image of a Deployment document, or nullptr.
const YamlNode* deploymentImage(const YamlNode& doc) {
  const YamlNode* kind = doc.Find("kind");
  if (kind == nullptr || !kind->IsText() || kind->value != "Deployment") return nullptr;
  const YamlNode* node = &doc;
  // Each step must land on a mapping before the next Find. A Deployment without a template
  // therefore gives nullptr, and the caller moves on to the next document.
  for (std::string_view key : {"spec", "template", "spec"}) {
    node = node->Find(key);
    if (node == nullptr || !node->IsMapping()) return nullptr;
  }
  const YamlNode* containers = node->Find("containers");
  if (containers == nullptr || !containers->IsSequence() || containers->children.empty()) return nullptr;
  const YamlNode* image = containers->children.front()->Find("image");
  if (image == nullptr || !image->IsText() || image->value.empty()) return nullptr;
  return image;
}

}  // namespace

Result<std::string> extractImageFromK8sManifest(const std::string& path) {
  auto content = ReadWholeFile(path);
  if (!content) return Fail(Wrap(content.error(), "failed to read manifest"));

  std::optional<std::string> found;
  ForEachYamlDocument(*content, [&](const YamlNode& doc) {
    // An empty document is skipped; any other non-mapping ends the search.
    if (doc.type == YamlNode::Type::Null) return true;
    if (!doc.IsMapping()) return false;
    if (const YamlNode* image = deploymentImage(doc)) {
      found = image->value;
      return false;
    }
    return true;
  });
  // A walk that ended early on a non-mapping document gets this message too.
  if (!found) return Fail("no image found in Deployment manifest");
  return *found;
}

}  // namespace ulvane::config
