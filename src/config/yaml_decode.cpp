/*
 * Maps the YAML tree of a deployment file onto the plain records, driven by a small field table
 * per record. DecodeDeploymentDocument loads the tree and starts at the root; decodeRecord matches
 * keys to table entries, whose lambdas decode texts and integers or descend through decodeOptional
 * and decodeList. A dotted path travels down for error messages, and one shared list collects
 * unknown keys from all levels. Only the kind of each value is checked here; required fields and
 * ranges are left to the records' Validate methods.
 */
#include "config/yaml_decode.hpp"

#include <yaml-cpp/yaml.h>

#include <functional>
#include <initializer_list>
#include <spanstream>
#include <string>
#include <unordered_set>

#include "base/suggest.hpp"
#include "config/yaml_error.hpp"

namespace ulvane::config {
namespace {

using Node = YAML::Node;

std::string describe(const Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Scalar:
      return QuoteExcerpt(n.Scalar());
    default:
      return "null";
  }
}

// A sequence under k8sApp gives "cannot decode a sequence into spec.k8sApp (a mapping)", passed on
// together with the node's position.
Error wrongKind(const Node& n, const std::string& path, std::string_view expected) {
  return YamlErrorAt(n.Mark(), fmt::format("cannot decode {} into {} ({})", describe(n),
                                           path.empty() ? "the document" : path, expected));
}

// The root's path is empty, so top-level keys get no leading dot. Nested ones grow into forms such
// as spec.infraTemplate[1].region.
std::string child(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

Result<void> decodeText(const Node& n, const std::string& path, std::string& out) {
  // Null leaves the field at its default, so "name:" without a value looks the same as a missing
  // key, and validation reports it as required.
  if (n.IsNull()) return Ok();
  if (!n.IsScalar()) return Fail(wrongKind(n, path, "a text"));
  // Takes the characters as written, without interpreting them: an unquoted appVersion of 1.10
  // stays "1.10" and does not become a number.
  out = n.Scalar();
  return Ok();
}

// A quoted or block scalar ("!") and one tagged !!str are texts, whatever their characters.
bool isText(const Node& n) {
  // yaml-cpp gives the tag "!" to quoted scalars, which tells "80" in quotes from a plain 80.
  return n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str";
}

Result<void> decodeInteger(const Node& n, const std::string& path, std::int64_t& out) {
  if (n.IsNull()) return Ok();
  long long value = 0;
  // isText comes first because the conversion looks only at the characters and would accept a
  // quoted number. A value too large for long long fails the conversion and gets the same message.
  if (!n.IsScalar() || isText(n) || !YAML::convert<long long>::decode(n, value))
    return Fail(wrongKind(n, path, "an integer"));
  out = value;
  return Ok();
}

using FieldDecoder = std::function<Result<void>(const Node& value, const std::string& path)>;
// One row of a record's table. The key views a string literal, and the decoder writes into the
// record its lambda has captured by reference.
struct Field {
  std::string_view key;
  FieldDecoder decode;
};

// A record: `n` is null (nothing to do) or a mapping whose known keys are decoded in document
// order.
// Unknown keys are ignored, and noted in `ignored`.
Result<void> decodeRecord(const Node& n, const std::string& path, std::initializer_list<Field> fields,
                          std::vector<IgnoredKey>& ignored) {
  if (n.IsNull()) return Ok();
  if (!n.IsMap()) return Fail(wrongKind(n, path, "a mapping"));
  std::unordered_set<std::string_view> seen;
  // Walking the entries, instead of looking up each field by name, is what brings unknown and
  // repeated keys to light.
  for (const auto& entry : n) {
    // A key that is itself a list or mapping cannot match a field and is passed over without a
    // note.
    if (!entry.first.IsScalar()) continue;
    const std::string& key = entry.first.Scalar();
    const Field* known = nullptr;
    for (const Field& f : fields) {
      if (f.key == key) known = &f;
    }
    if (known == nullptr) {
      std::vector<std::string> keys;
      for (const Field& f : fields) keys.emplace_back(f.key);
      const YAML::Mark mark = entry.first.Mark();
      // yaml-cpp counts lines and columns from 0, so a mark of 4 and 2 is stored as 5 and 3. The
      // known keys of this record alone are the candidates for ClosestWord.
      ignored.push_back(IgnoredKey{child(path, key), mark.line + 1, mark.column + 1, ClosestWord(key, keys)});
      continue;
    }
    // Stores known->key, which views the table's literal, so the set holds no view into the node.
    // Only known keys get here: a repeated unknown key is noted each time and never fails.
    if (!seen.insert(known->key).second) {
      return Fail(YamlErrorAt(entry.first.Mark(), fmt::format("mapping key \"{}\" already defined in {}", key,
                                                              path.empty() ? "the document" : path)));
    }
    // The first failing field ends the record. Fields decoded before it stay written, which does
    // no harm because DecodeDeploymentDocument then drops the whole config.
    if (auto r = known->decode(entry.second, child(path, key)); !r) return r;
  }
  return Ok();
}

// Decodes into a fresh item per element and appends it only on success. Null leaves the list as it
// was, so an empty "infraTemplate:" is reported by validation and not here.
template <typename T, typename DecodeFn>
Result<void> decodeList(const Node& n, const std::string& path, std::vector<T>& out, DecodeFn decodeItem,
                        std::vector<IgnoredKey>& ignored) {
  if (n.IsNull()) return Ok();
  if (!n.IsSequence()) return Fail(wrongKind(n, path, "a sequence"));
  out.clear();
  out.reserve(n.size());
  size_t i = 0;
  for (const Node& element : n) {
    T item{};
    // A null element passes decodeItem untouched and is added with default fields. It keeps its
    // place, so the indexes in later validation messages still match the document.
    if (auto r = decodeItem(element, fmt::format("{}[{}]", path, i++), item, ignored); !r) return r;
    out.push_back(std::move(item));
  }
  return Ok();
}

// Present when given as a mapping, absent when missing or null.
template <typename T, typename DecodeFn>
Result<void> decodeOptional(const Node& n, const std::string& path, std::optional<T>& out, DecodeFn decode,
                            std::vector<IgnoredKey>& ignored) {
  if (n.IsNull()) return Ok();
  if (!n.IsMap()) return Fail(wrongKind(n, path, "a mapping"));
  // Created before its fields are decoded, so that an empty mapping {} counts as present and
  // validation names the field it lacks.
  out.emplace();
  return decode(n, path, *out, ignored);
}

Result<void> decodeMetadata(const Node& n, const std::string& path, Metadata& m,
                            std::vector<IgnoredKey>& ignored) {
  // The table and its lambdas are temporaries that live until this call returns. decodeRecord may
  // use them freely but must not keep them.
  return decodeRecord(
      n, path,
      {
          {"name", [&](const Node& v, const std::string& p) { return decodeText(v, p, m.Name); }},
          {"appVersion", [&](const Node& v, const std::string& p) { return decodeText(v, p, m.AppVersion); }},
          {"organization",
           [&](const Node& v, const std::string& p) { return decodeText(v, p, m.Organization); }},
      },
      ignored);
}

Result<void> decodeK8sApp(const Node& n, const std::string& path, K8sApp& k,
                          std::vector<IgnoredKey>& ignored) {
  return decodeRecord(
      n, path,
      {{"manifestFile",
        [&](const Node& v, const std::string& p) { return decodeText(v, p, k.ManifestFile); }}},
      ignored);
}

Result<void> decodeDockerApp(const Node& n, const std::string& path, DockerApp& d,
                             std::vector<IgnoredKey>& ignored) {
  return decodeRecord(
      n, path,
      {
          {"manifestFile",
           [&](const Node& v, const std::string& p) { return decodeText(v, p, d.ManifestFile); }},
          {"image", [&](const Node& v, const std::string& p) { return decodeText(v, p, d.Image); }},
      },
      ignored);
}

Result<void> decodeInfraTemplate(const Node& n, const std::string& path, InfraTemplate& t,
                                 std::vector<IgnoredKey>& ignored) {
  return decodeRecord(
      n, path,
      {
          {"region", [&](const Node& v, const std::string& p) { return decodeText(v, p, t.Region); }},
          {"cloudletOrg",
           [&](const Node& v, const std::string& p) { return decodeText(v, p, t.CloudletOrg); }},
          {"cloudletName",
           [&](const Node& v, const std::string& p) { return decodeText(v, p, t.CloudletName); }},
          {"flavorName", [&](const Node& v, const std::string& p) { return decodeText(v, p, t.FlavorName); }},
      },
      ignored);
}

Result<void> decodeOutboundConnection(const Node& n, const std::string& path, OutboundConnection& c,
                                      std::vector<IgnoredKey>& ignored) {
  return decodeRecord(
      n, path,
      {
          {"protocol", [&](const Node& v, const std::string& p) { return decodeText(v, p, c.Protocol); }},
          {"portRangeMin",
           [&](const Node& v, const std::string& p) { return decodeInteger(v, p, c.PortRangeMin); }},
          {"portRangeMax",
           [&](const Node& v, const std::string& p) { return decodeInteger(v, p, c.PortRangeMax); }},
          {"remoteCIDR", [&](const Node& v, const std::string& p) { return decodeText(v, p, c.RemoteCIDR); }},
      },
      ignored);
}

Result<void> decodeNetwork(const Node& n, const std::string& path, NetworkConfig& net,
                           std::vector<IgnoredKey>& ignored) {
  return decodeRecord(n, path,
                      {{"outboundConnections",
                        [&](const Node& v, const std::string& p) {
                          // Passes on the caller's list, so unknown keys inside a rule are
                          // collected beside those of the outer records.
                          return decodeList(v, p, net.OutboundConnections, decodeOutboundConnection, ignored);
                        }}},
                      ignored);
}

Result<void> decodeSpec(const Node& n, const std::string& path, Spec& s, std::vector<IgnoredKey>& ignored) {
  // Both application kinds are decoded when both are given; refusing the pair is the job of
  // Spec::Validate.
  return decodeRecord(
      n, path,
      {
          {"k8sApp",
           [&](const Node& v, const std::string& p) {
             return decodeOptional(v, p, s.K8sApp, decodeK8sApp, ignored);
           }},
          {"dockerApp",
           [&](const Node& v, const std::string& p) {
             return decodeOptional(v, p, s.DockerApp, decodeDockerApp, ignored);
           }},
          {"infraTemplate",
           [&](const Node& v, const std::string& p) {
             return decodeList(v, p, s.InfraTemplate, decodeInfraTemplate, ignored);
           }},
          {"network",
           [&](const Node& v, const std::string& p) {
             return decodeOptional(v, p, s.Network, decodeNetwork, ignored);
           }},
          {"deploymentStrategy",
           [&](const Node& v, const std::string& p) { return decodeText(v, p, s.DeploymentStrategy); }},
      },
      ignored);
}

Result<void> decodeConfig(const Node& n, UlvaneConfig& c, std::vector<IgnoredKey>& ignored) {
  // A file holding only comments loads as a null root. decodeRecord accepts that, and the
  // all-default config then fails validation with "kind is required".
  return decodeRecord(
      n, "",
      {
          {"kind", [&](const Node& v, const std::string& p) { return decodeText(v, p, c.Kind); }},
          {"metadata",
           [&](const Node& v, const std::string& p) { return decodeMetadata(v, p, c.Metadata, ignored); }},
          {"spec", [&](const Node& v, const std::string& p) { return decodeSpec(v, p, c.Spec, ignored); }},
      },
      ignored);
}

}  // namespace

Result<UlvaneConfig> DecodeDeploymentDocument(std::string_view text, std::vector<IgnoredKey>* ignored) {
  try {
    // Reads straight from the caller's bytes without copying them, so text has to stay alive only
    // during this call.
    std::ispanstream in(std::span<const char>(text.data(), text.size()));
    const Node root = YAML::Load(in);
    UlvaneConfig config;
    std::vector<IgnoredKey> unknown;
    if (auto r = decodeConfig(root, config, unknown); !r) return Fail(r.error());
    // Replaces the caller's list instead of adding to it, and only after the whole document
    // decoded. On a failure the list keeps its earlier content.
    if (ignored != nullptr) *ignored = std::move(unknown);
    return config;
  } catch (const YAML::Exception& e) {
    // YAML::Exception derives from std::runtime_error, so its handler has to come before the
    // general one to be reached.
    return Fail(YamlReaderError(e));
  } catch (const std::exception& e) {
    return Fail(Errorf("yaml: {}", e.what()));
  }
}

}  // namespace ulvane::config
