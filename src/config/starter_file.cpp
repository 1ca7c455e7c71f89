/*
 * Builds the text of a first deployment file by filling a YAML template in three appended pieces:
 * the head with the metadata, one of two packagings, then the target, a network example and the
 * strategy. An empty value is first swapped for its placeholder, and live values pass through
 * QuotedYaml before they enter the text. The explanations beside the keys are looked up in the key
 * tables by meaningOf.
 */
#include "config/starter_file.hpp"

#include <fmt/format.h>

#include <span>
#include <string_view>

#include "config/document_keys.hpp"

namespace ulvane::config {
namespace {

// Linear search for the exact key. A key the table lacks gives an empty view, so its comment line
// comes out without text instead of failing.
std::string_view meaningOf(std::span<const DocumentKey> keys, std::string_view key) {
  for (const DocumentKey& k : keys) {
    if (k.key == key) return k.meaning;
  }
  return {};
}

std::string orPlaceholder(const std::string& value, const char* placeholder) {
  return value.empty() ? std::string(placeholder) : value;
}

}  // namespace

std::string QuotedYaml(const std::string& text) {
  std::string out = "\"";
  // Read as unsigned so that UTF-8 bytes from 0x80 up reach the default case and are copied as
  // they are; as negative chars they would pass the < 0x20 test and be escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // YAML's \x takes exactly two hex digits, hence the zero padding: byte 0x07 followed by
          // "1" becomes \x071 and still reads back as two characters.
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string StarterDeploymentFile(const StarterValues& values) {
  const std::string name = orPlaceholder(values.name, kStarterName);
  const std::string organization = orPlaceholder(values.organization, kStarterOrganization);
  const std::string version = orPlaceholder(values.appVersion, kStarterAppVersion);
  // Derived after the placeholders are filled in, so with nothing given it is
  // registry.example.com/my-org/my-app:1.0.0.
  const std::string image = values.image.empty()
                                ? fmt::format("registry.example.com/{}/{}:{}", organization, name, version)
                                : values.image;
  std::string out = fmt::format(
      "# A deployment file of ulvane; every key is described in ulvane-deployment(5).\n"
      "# Look at the plan first:  ulvane apply -f FILE --dry-run\n"
      "kind: ulvane-deployment\n"
      "metadata:\n"
      "  # {}\n"
      "  name: {}\n"
      "  # {}\n"
      "  appVersion: {}\n"
      "  # {}\n"
      "  organization: {}\n"
      "spec:\n",
      meaningOf(kMetadataKeys, "name"), QuotedYaml(name), meaningOf(kMetadataKeys, "appVersion"),
      QuotedYaml(version), meaningOf(kMetadataKeys, "organization"), QuotedYaml(organization));
  // A manifest wins over an image given with it. Just one packaging is written live, because
  // Spec::Validate refuses a document with both; the other appears as a comment.
  if (values.manifestFile.empty()) {
    out += fmt::format(
        "  # {}; for a Kubernetes manifest instead, replace it with\n"
        "  #   k8sApp:\n"
        "  #     manifestFile: manifest.yaml\n"
        "  dockerApp:\n"
        "    # {}\n"
        "    image: {}\n",
        meaningOf(kSpecKeys, "dockerApp"), meaningOf(kDockerAppKeys, "image"), QuotedYaml(image));
  } else {
    out += fmt::format(
        "  # {}; for a container image instead, replace it with\n"
        "  #   dockerApp:\n"
        "  #     image: registry.example.com/{}/{}:{}\n"
        "  k8sApp:\n"
        "    # {}\n"
        "    manifestFile: {}\n",
        meaningOf(kSpecKeys, "k8sApp"), organization, name, version, meaningOf(kK8sAppKeys, "manifestFile"),
        QuotedYaml(values.manifestFile));
  }
  // The braces are filled by position: each target value is followed by the meaning of its key, so
  // a new line in the template needs its arguments at the same place in the list.
  out += fmt::format(
      "  # {}; add an entry for each further cloudlet\n"
      "  infraTemplate:\n"
      "    - region: {}  # {}\n"
      "      cloudletOrg: {}  # {}\n"
      "      cloudletName: {}  # {}\n"
      "      flavorName: {}  # {}\n"
      "  # {} (optional), for example\n"
      "  # network:\n"
      "  #   outboundConnections:\n"
      "  #     - protocol: tcp\n"
      "  #       portRangeMin: 443\n"
      "  #       portRangeMax: 443\n"
      "  #       remoteCIDR: 0.0.0.0/0\n"
      "  # how apply carries out a change: recreate (the default), blue-green or rolling\n"
      "  deploymentStrategy: recreate\n",
      meaningOf(kSpecKeys, "infraTemplate"), QuotedYaml(orPlaceholder(values.region, kStarterRegion)),
      meaningOf(kInfraTemplateKeys, "region"),
      QuotedYaml(orPlaceholder(values.cloudletOrg, kStarterCloudletOrg)),
      meaningOf(kInfraTemplateKeys, "cloudletOrg"),
      QuotedYaml(orPlaceholder(values.cloudletName, kStarterCloudletName)),
      meaningOf(kInfraTemplateKeys, "cloudletName"),
      QuotedYaml(orPlaceholder(values.flavorName, kStarterFlavorName)),
      meaningOf(kInfraTemplateKeys, "flavorName"), meaningOf(kSpecKeys, "network"));
  return out;
}

}  // namespace ulvane::config
