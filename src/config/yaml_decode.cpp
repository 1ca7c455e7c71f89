/*
 * Turns the text of a deployment file into an UlvaneConfig. yaml-cpp parses it into nodes, and
 * DecodeDeploymentDocument hands the root to decodeConfig, from where the decoders descend record
 * by record. At each level decodeRecord matches the keys against the record's table and calls the
 * field decoder at the same index, passing the value and its dotted path for error messages. The
 * first error ends the whole decode. Unknown keys gather in one list shared by all levels. A null
 * value leaves its field at the default, so missing required values are left for Validate() to
 * report.
 */
#include "config/yaml_decode.hpp"

#include <yaml-cpp/yaml.h>

#include <array>
#include <functional>
#include <spanstream>
#include <string>

#include "base/suggest.hpp"
#include "config/document_keys.hpp"
#include "config/unicode_text.hpp"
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
    // Takes in null and undefined nodes alike.
    default:
      return "null";
  }
}

// Names what was found, where it belongs and what was expected, as in "cannot decode a sequence
// into spec.infraTemplate[0].region (a text)". An empty path is the root.
Error wrongKind(const Node& n, const std::string& path, std::string_view expected) {
  return YamlErrorAt(n.Mark(), fmt::format("cannot decode {} into {} ({})", describe(n),
                                           path.empty() ? "the document" : path, expected));
}

std::string child(const std::string& path, std::string_view key) {
  // The root has an empty path, so its keys get no leading dot: "spec" first, then "spec.rollout".
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

Result<void> decodeText(const Node& n, const std::string& path, std::string& out) {
  if (n.IsNull()) return Ok();
  if (!n.IsScalar()) return Fail(wrongKind(n, path, "a text"));
  // Takes the characters as written, without a detour through a number: an unquoted 1.10 stays
  // "1.10" and does not become "1.1".
  out = n.Scalar();
  return Ok();
}

// A quoted or block scalar ("!") and one tagged !!str are texts, whatever their characters.
bool isText(const Node& n) {
  return n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str";
}

Result<void> decodeInteger(const Node& n, const std::string& path, std::int64_t& out) {
  if (n.IsNull()) return Ok();
  long long value = 0;
  // The tag is tested because the conversion looks at the characters only: 443 is accepted, while
  // "443" in quotes is refused as a text. Trailing characters, as in 443x, and values beyond 64
  // bits fail the conversion. Nothing is stored unless all tests pass.
  if (!n.IsScalar() || isText(n) || !YAML::convert<long long>::decode(n, value))
    return Fail(wrongKind(n, path, "an integer"));
  out = value;
  return Ok();
}

FilePlace placeOf(const Node& n) {
  const YAML::Mark mark = n.Mark();
  // yaml-cpp counts lines and columns from 0, FilePlace from 1. A node without a position gets
  // 0:0, the place of a record that was not read from a file.
  if (mark.is_null()) return {};
  return FilePlace{mark.line + 1, mark.column + 1};
}

// Present when given, absent when missing or null.
Result<void> decodeOptionalInteger(const Node& n, const std::string& path, std::optional<std::int64_t>& out,
                                   FilePlace& place) {
  // Null has to be caught here: decodeInteger accepts it and leaves the 0 below, which would then
  // be stored as if "count: 0" had been written.
  if (n.IsNull()) return Ok();
  std::int64_t value = 0;
  if (auto r = decodeInteger(n, path, value); !r) return r;
  out = value;
  place = placeOf(n);
  return Ok();
}

// A sequence of texts, present when given (also empty), absent when missing or null; `places`
// receives where each entry stands.
Result<void> decodeTextList(const Node& n, const std::string& path,
                            std::optional<std::vector<std::string>>& out, FilePlace& place,
                            std::vector<FilePlace>& places) {
  if (n.IsNull()) return Ok();
  if (!n.IsSequence()) return Fail(wrongKind(n, path, "a sequence"));
  std::vector<std::string> items;
  places.clear();
  size_t i = 0;
  for (const Node& element : n) {
    std::string text;
    // A null entry is no error; it leaves the text empty and is still added below.
    if (auto r = decodeText(element, fmt::format("{}[{}]", path, i++), text); !r) return r;
    items.push_back(std::move(text));
    // Added in step with the text, so that places[i] belongs to items[i] for every entry, the
    // empty ones included.
    places.push_back(placeOf(element));
  }
  // Set only once all entries are decoded, so a list that fails halfway is never seen as present.
  out = std::move(items);
  place = placeOf(n);
  return Ok();
}

Result<void> decodePlacedText(const Node& n, const std::string& path, std::string& out, FilePlace& place) {
  if (auto r = decodeText(n, path, out); !r) return r;
  // A null value keeps the place at 0:0, just like a missing key.
  if (!n.IsNull()) place = placeOf(n);
  return Ok();
}

using FieldDecoder = std::function<Result<void>(const Node& value, const std::string& path)>;

// A record: `n` is null (nothing to do) or a mapping whose known keys are decoded in document
// order. The keys are those of the record's table in document_keys.hpp, decoders[i] reading
// keys[i]; a decoder more or less than the table has keys does not compile. Unknown keys are
// ignored, and noted in `ignored`.
template <std::size_t N, typename... Decoders>
Result<void> decodeRecord(const Node& n, const std::string& path, const std::array<DocumentKey, N>& keys,
                          std::vector<IgnoredKey>& ignored, Decoders&&... decoders) {
  // This checks the number of decoders, not their order. Two swapped decoders of the same record
  // still compile and store each value in the other's field, so a change to a key table must be
  // repeated in the same position at the decodeRecord call.
  static_assert(sizeof...(Decoders) == N, "one decoder for each key of the record's table");
  if (n.IsNull()) return Ok();
  if (!n.IsMap()) return Fail(wrongKind(n, path, "a mapping"));
  // Every lambda has its own type; wrapping them in one function type lets the index found for a
  // key pick its decoder at run time. The lambdas capture by reference, which holds because this
  // array does not outlive the call.
  const std::array<FieldDecoder, N> decode{FieldDecoder(std::forward<Decoders>(decoders))...};
  // yaml-cpp keeps both entries of a repeated key, so repeats have to be detected here.
  std::array<bool, N> seen{};
  for (const auto& entry : n) {
    // A key that is itself a mapping, a sequence or null is passed over without an entry in
    // `ignored`.
    if (!entry.first.IsScalar()) continue;
    const std::string& key = entry.first.Scalar();
    // N, one past the last index, stands for "not in the table".
    std::size_t known = N;
    for (std::size_t i = 0; i < N; ++i) {
      if (keys[i].key == key) known = i;
    }
    if (known == N) {
      std::vector<std::string> names;
      for (const DocumentKey& k : keys) names.emplace_back(k.key);
      const YAML::Mark mark = entry.first.Mark();
      // A key that differs from a known one only in letter case is never meant as something
      // else, and ignoring it changes what runs (a strategy, a flavor): it fails the load.
      for (const DocumentKey& k : keys) {
        // The exact match has failed by now, so equality after lowering both sides means the two
        // differ in letter case alone, like "flavorname" and "flavorName".
        if (ToLowerForCompare(k.key) != ToLowerForCompare(key)) continue;
        return Fail(
            YamlErrorAt(mark, fmt::format("unknown key '{}' (keys are case-sensitive); did you mean '{}'?",
                                          child(path, key), k.key)));
      }
      // Recorded with its full path and the position of the key, not of the value, and with the
      // nearest known key as a suggestion. Decoding then goes on with the next key.
      ignored.push_back(
          IgnoredKey{child(path, key), mark.line + 1, mark.column + 1, ClosestWord(key, names)});
      continue;
    }
    // A repeat is refused, so neither value silently wins; the error points at the second
    // occurrence.
    if (seen[known]) {
      return Fail(YamlErrorAt(entry.first.Mark(), fmt::format("mapping key \"{}\" already defined in {}", key,
                                                              path.empty() ? "the document" : path)));
    }
    // Marked whatever the value is, so an empty "name:" followed by "name: x" is a repeat too.
    seen[known] = true;
    if (auto r = decode[known](entry.second, child(path, key)); !r) return r;
  }
  return Ok();
}

template <typename T, typename DecodeFn>
Result<void> decodeList(const Node& n, const std::string& path, std::vector<T>& out, DecodeFn decodeItem,
                        std::vector<IgnoredKey>& ignored) {
  // A null list leaves `out` as it was, which for a new record is empty.
  if (n.IsNull()) return Ok();
  if (!n.IsSequence()) return Fail(wrongKind(n, path, "a sequence"));
  out.clear();
  out.reserve(n.size());
  size_t i = 0;
  for (const Node& element : n) {
    T item{};
    // The item decoders accept null, so a bare "-" in the file adds a record with default fields.
    // For a target, validation then reports "region is required". The index in the path counts
    // from 0.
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
  // The kind is checked before the record is created, since creating it is what makes it present.
  if (!n.IsMap()) return Fail(wrongKind(n, path, "a mapping"));
  // Created even for an empty mapping, for which no field decoder runs: "network: {}" is then
  // present without rules, which validation tells apart from no network at all.
  out.emplace();
  return decode(n, path, *out, ignored);
}

// Each decoder below lists its field decoders in the order of the record's keys in
// document_keys.hpp.

Result<void> decodeMetadata(const Node& n, const std::string& path, Metadata& m,
                            std::vector<IgnoredKey>& ignored) {
  // Field decoders receive only a value and its path; the record to fill, and `ignored` where it
  // is needed, reach them by capture.
  return decodeRecord(
      n, path, kMetadataKeys, ignored,
      [&](const Node& v, const std::string& p) { return decodeText(v, p, m.Name); },
      [&](const Node& v, const std::string& p) { return decodeText(v, p, m.AppVersion); },
      [&](const Node& v, const std::string& p) { return decodeText(v, p, m.Organization); });
}

Result<void> decodeK8sApp(const Node& n, const std::string& path, K8sApp& k,
                          std::vector<IgnoredKey>& ignored) {
  return decodeRecord(n, path, kK8sAppKeys, ignored,
                      [&](const Node& v, const std::string& p) { return decodeText(v, p, k.ManifestFile); });
}

Result<void> decodeDockerApp(const Node& n, const std::string& path, DockerApp& d,
                             std::vector<IgnoredKey>& ignored) {
  return decodeRecord(
      n, path, kDockerAppKeys, ignored,
      [&](const Node& v, const std::string& p) { return decodeText(v, p, d.ManifestFile); },
      [&](const Node& v, const std::string& p) { return decodeText(v, p, d.Image); });
}

Result<void> decodeInfraTemplate(const Node& n, const std::string& path, InfraTemplate& t,
                                 std::vector<IgnoredKey>& ignored) {
  return decodeRecord(
      n, path, kInfraTemplateKeys, ignored,
      [&](const Node& v, const std::string& p) { return decodeText(v, p, t.Region); },
      [&](const Node& v, const std::string& p) { return decodeText(v, p, t.CloudletOrg); },
      [&](const Node& v, const std::string& p) { return decodeText(v, p, t.CloudletName); },
      [&](const Node& v, const std::string& p) { return decodeText(v, p, t.FlavorName); });
}

Result<void> decodeOutboundConnection(const Node& n, const std::string& path, OutboundConnection& c,
                                      std::vector<IgnoredKey>& ignored) {
  // A port that is missing or null stays 0, outside the valid range, so validation catches it
  // without a separate presence flag.
  return decodeRecord(
      n, path, kOutboundConnectionKeys, ignored,
      [&](const Node& v, const std::string& p) { return decodeText(v, p, c.Protocol); },
      [&](const Node& v, const std::string& p) { return decodeInteger(v, p, c.PortRangeMin); },
      [&](const Node& v, const std::string& p) { return decodeInteger(v, p, c.PortRangeMax); },
      [&](const Node& v, const std::string& p) { return decodeText(v, p, c.RemoteCIDR); });
}

Result<void> decodeNetwork(const Node& n, const std::string& path, NetworkConfig& net,
                           std::vector<IgnoredKey>& ignored) {
  return decodeRecord(n, path, kNetworkKeys, ignored, [&](const Node& v, const std::string& p) {
    return decodeList(v, p, net.OutboundConnections, decodeOutboundConnection, ignored);
  });
}

Result<void> decodeWave(const Node& n, const std::string& path, Wave& w, std::vector<IgnoredKey>& ignored) {
  w.Place = placeOf(n);
  // `ignored` is shared by the whole document; its size now marks where the entries added by this
  // wave begin.
  const size_t known = ignored.size();
  // The result is held back and not returned at once, because the unknown keys still have to be
  // copied into the wave.
  auto decoded = decodeRecord(
      n, path, kWaveKeys, ignored,
      [&](const Node& v, const std::string& p) {
        return decodeTextList(v, p, w.Cloudlets, w.CloudletsPlace, w.CloudletPlaces);
      },
      [&](const Node& v, const std::string& p) { return decodeOptionalInteger(v, p, w.Count, w.CountPlace); },
      [&](const Node& v, const std::string& p) {
        return decodeOptionalInteger(v, p, w.Percent, w.PercentPlace);
      },
      [&](const Node& v, const std::string& p) {
        return decodeTextList(v, p, w.Regions, w.RegionsPlace, w.RegionPlaces);
      },
      [&](const Node& v, const std::string& p) { return decodePlacedText(v, p, w.Pause, w.PausePlace); },
      [&](const Node& v, const std::string& p) { return decodePlacedText(v, p, w.Bake, w.BakePlace); });
  // The wave's own unknown keys stay in `ignored` for the warning, and go with the wave, whose
  // validation refuses them.
  const std::string prefix = path + ".";
  // Copies this wave's entries with the path cut down to the bare key:
  // "spec.rollout.waves[0].cont" is stored as "cont". The prefix test guards the cut, and the
  // entries in `ignored` keep their full path.
  for (size_t i = known; i < ignored.size(); ++i) {
    const IgnoredKey& k = ignored[i];
    if (!k.path.starts_with(prefix)) continue;
    w.Unknown.push_back(UnknownKey{k.path.substr(prefix.size()), FilePlace{k.line, k.column}, k.suggestion});
  }
  return decoded;
}

Result<void> decodeRollout(const Node& n, const std::string& path, Rollout& r,
                           std::vector<IgnoredKey>& ignored) {
  return decodeRecord(
      n, path, kRolloutKeys, ignored,
      [&](const Node& v, const std::string& p) { return decodeList(v, p, r.Waves, decodeWave, ignored); },
      [&](const Node& v, const std::string& p) {
        // Stored as written, with its place for later messages; whether the word is a known one is
        // not tested here.
        return decodePlacedText(v, p, r.OnFailure, r.OnFailurePlace);
      });
}

Result<void> decodeSpec(const Node& n, const std::string& path, Spec& s, std::vector<IgnoredKey>& ignored) {
  // Fields whose absence matters go through decodeOptional, as Spec::Validate tests their
  // presence. The strategy is a plain text, where missing and empty are the same. A document with
  // both k8sApp and dockerApp decodes without error and is refused by that validation.
  return decodeRecord(
      n, path, kSpecKeys, ignored,
      [&](const Node& v, const std::string& p) {
        return decodeOptional(v, p, s.K8sApp, decodeK8sApp, ignored);
      },
      [&](const Node& v, const std::string& p) {
        return decodeOptional(v, p, s.DockerApp, decodeDockerApp, ignored);
      },
      [&](const Node& v, const std::string& p) {
        return decodeList(v, p, s.InfraTemplate, decodeInfraTemplate, ignored);
      },
      [&](const Node& v, const std::string& p) {
        return decodeOptional(v, p, s.Network, decodeNetwork, ignored);
      },
      [&](const Node& v, const std::string& p) { return decodeText(v, p, s.DeploymentStrategy); },
      [&](const Node& v, const std::string& p) {
        return decodeOptional(v, p, s.Rollout, decodeRollout, ignored);
      });
}

Result<void> decodeConfig(const Node& n, UlvaneConfig& c, std::vector<IgnoredKey>& ignored) {
  // The empty path marks the root. An empty file parses to a null node and succeeds with an
  // all-default config, which validation then refuses with "kind is required".
  return decodeRecord(
      n, "", kRootKeys, ignored,
      [&](const Node& v, const std::string& p) { return decodeText(v, p, c.Kind); },
      [&](const Node& v, const std::string& p) { return decodeMetadata(v, p, c.Metadata, ignored); },
      [&](const Node& v, const std::string& p) { return decodeSpec(v, p, c.Spec, ignored); });
}

}  // namespace

Result<UlvaneConfig> DecodeDeploymentDocument(std::string_view text, std::vector<IgnoredKey>* ignored) {
  try {
    // The stream reads the caller's characters in place, without a copy, so `text` must stay valid
    // for the duration of this call.
    std::ispanstream in(std::span<const char>(text.data(), text.size()));
    // Load reads the first YAML document of the stream only; one after a further "---" is not
    // decoded.
    const Node root = YAML::Load(in);
    UlvaneConfig config;
    std::vector<IgnoredKey> unknown;
    // On failure the caller's `ignored` list is left untouched; it is replaced only after a
    // complete decode, and may be null when the caller has no use for it.
    if (auto r = decodeConfig(root, config, unknown); !r) return Fail(r.error());
    if (ignored != nullptr) *ignored = std::move(unknown);
    return config;
  } catch (const YAML::Exception& e) {
    // YAML::Exception derives from std::runtime_error, so this handler must stay ahead of the
    // general one or its errors would lose their own conversion. It also covers what yaml-cpp
    // throws while nodes are being decoded.
    return Fail(YamlReaderError(e));
  } catch (const std::exception& e) {
    return Fail(Errorf("yaml: {}", e.what()));
  }
}

}  // namespace ulvane::config
