#pragma once
// The keys of the deployment document, record by record. The decoder reads exactly these keys
// (yaml_decode.cpp pairs one field decoder with each entry, checked at compile time), and the
// manual page ulvane-deployment(5) and `ulvane init` are written from the same tables, so what
// is documented and what is read cannot drift apart.
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ulvane::config {

enum class KeyKind {
  Text,            // any scalar, kept as written
  Integer,         // a signed 64-bit integer
  Record,          // a mapping: the record named by DocumentKey::record
  OptionalRecord,  // a mapping, or absent (missing or null)
  RecordList,      // a sequence of mappings of that record
  TextList,        // a sequence of scalars, each kept as written
};

struct DocumentKey {
  std::string_view key;
  KeyKind kind = KeyKind::Text;
  std::string_view record;    // for Record, OptionalRecord and RecordList: the record's name
  std::string_view rule;      // what validation asks of the value
  std::string_view fallback;  // what a missing key means; "" when it must be given
  std::string_view meaning;   // what the value is for
};

// The rule every required text key of the metadata and the targets shares.
inline constexpr std::string_view kTrimmedRule = "required; no leading or trailing white space";

inline constexpr std::array<DocumentKey, 3> kRootKeys{{
    {"kind", KeyKind::Text, "", "required; exactly ulvane-deployment", "", "what the file is"},
    {"metadata", KeyKind::Record, "metadata", "required", "", "the application's identity"},
    {"spec", KeyKind::Record, "spec", "required", "",
     "how it is packaged, where it runs, how it is deployed"},
}};

inline constexpr std::array<DocumentKey, 3> kMetadataKeys{{
    {"name", KeyKind::Text, "", kTrimmedRule, "", "the application's name on the platform"},
    {"appVersion", KeyKind::Text, "", kTrimmedRule, "",
     "the application's version; quote it (\"1.10\") so that YAML keeps it as written"},
    {"organization", KeyKind::Text, "", kTrimmedRule, "",
     "the organization that owns the application and its instances"},
}};

inline constexpr std::array<DocumentKey, 6> kSpecKeys{{
    {"k8sApp", KeyKind::OptionalRecord, "k8sApp", "exactly one of k8sApp and dockerApp", "absent",
     "the application as a Kubernetes manifest"},
    {"dockerApp", KeyKind::OptionalRecord, "dockerApp", "exactly one of k8sApp and dockerApp", "absent",
     "the application as a container image"},
    {"infraTemplate", KeyKind::RecordList, "infraTemplate", "at least one entry; all entries in one region",
     "", "the cloudlets to run the application on, one instance on each"},
    {"network", KeyKind::OptionalRecord, "network", "validated only when present", "absent (no rules)",
     "the application's outbound network rules"},
    {"deploymentStrategy", KeyKind::Text, "",
     "recreate, blue-green or rolling, in any letter case, surrounding white space ignored", "recreate",
     "how a change is carried out (see STRATEGIES)"},
    {"rollout", KeyKind::OptionalRecord, "rollout", "validated only when present",
     "absent (one wave per region, in the order the regions first appear)",
     "the waves a change reaches the targets in (see WAVES)"},
}};

inline constexpr std::array<DocumentKey, 1> kK8sAppKeys{{
    {"manifestFile", KeyKind::Text, "", "required; the file must exist, not be empty and not be a folder", "",
     "the Kubernetes manifest, relative to the deployment file's folder unless absolute"},
}};

inline constexpr std::array<DocumentKey, 2> kDockerAppKeys{{
    {"manifestFile", KeyKind::Text, "",
     "optional; when given, the file must exist, not be empty and not be a folder", "none",
     "a manifest sent with the application, relative to the deployment file's folder unless absolute"},
    {"image", KeyKind::Text, "", "required", "",
     "the container image, as the platform is to pull it (registry.example.com/shop/web:2.0)"},
}};

inline constexpr std::array<DocumentKey, 4> kInfraTemplateKeys{{
    {"region", KeyKind::Text, "", kTrimmedRule, "", "the region of the cloudlet"},
    {"cloudletOrg", KeyKind::Text, "", kTrimmedRule, "", "the organization that operates the cloudlet"},
    {"cloudletName", KeyKind::Text, "", kTrimmedRule, "", "the cloudlet's name"},
    {"flavorName", KeyKind::Text, "", kTrimmedRule, "", "the size of the instance on this cloudlet"},
}};

inline constexpr std::array<DocumentKey, 1> kNetworkKeys{{
    {"outboundConnections", KeyKind::RecordList, "outboundConnections", "at least one entry", "",
     "the outbound rules"},
}};

inline constexpr std::array<DocumentKey, 4> kOutboundConnectionKeys{{
    {"protocol", KeyKind::Text, "", "required; tcp, udp or icmp in any letter case", "", "the protocol"},
    {"portRangeMin", KeyKind::Integer, "", "1 to 65535 (also for icmp)", "", "the lowest port of the rule"},
    {"portRangeMax", KeyKind::Integer, "", "1 to 65535, not below portRangeMin", "",
     "the highest port of the rule"},
    {"remoteCIDR", KeyKind::Text, "", "required; its form is not checked", "",
     "the remote addresses, as a CIDR range (0.0.0.0/0 for any)"},
}};

inline constexpr std::array<DocumentKey, 2> kRolloutKeys{{
    {"waves", KeyKind::RecordList, "waves", "each entry one wave; every target in at most one",
     "none (one wave per region)",
     "the waves in the order they run; the targets no wave selects form a last wave"},
    {"onFailure", KeyKind::Text, "", "stop or rollback, in any letter case", "stop",
     "what a failed wave leaves: stop undoes that wave and keeps the earlier ones on the new version; "
     "rollback undoes every wave"},
}};

// The selectors of a wave: each wave has exactly one of them.
inline constexpr std::string_view kWaveSelectorRule = "exactly one of cloudlets, count, percent and regions";

inline constexpr std::array<DocumentKey, 6> kWaveKeys{{
    {"cloudlets", KeyKind::TextList, "", kWaveSelectorRule, "",
     "the targets of these cloudlet names (cloudletName), each named in one wave only and by a target"},
    {"count", KeyKind::Integer, "", "at least 1; exactly one selector", "",
     "the next this many targets in file order that no earlier wave and no cloudlets took"},
    {"percent", KeyKind::Integer, "", "1 to 100; exactly one selector", "",
     "this share of all targets, rounded up, taken next in file order as count does"},
    {"regions", KeyKind::TextList, "", "each a region of a target; exactly one selector", "",
     "what is left of these regions after the earlier waves, cloudlets named by a later wave excepted"},
    {"pause", KeyKind::Text, "", "manual, or a duration such as 30s, 2m or 1h30m; not on the last wave",
     "none",
     "what follows the wave once it passed: manual ends the run until apply is run again, "
     "a duration waits that long"},
    {"bake", KeyKind::Text, "", "a duration such as 30s, 2m or 1h30m", "none (0s)",
     "how long the wave's new instances must stay healthy before the wave passes"},
}};

// One record of the document: where it stands and its keys.
struct DocumentRecord {
  std::string_view name;  // the name DocumentKey::record refers to; "" for the root
  std::string_view path;  // "spec.infraTemplate[]": where its mappings stand
  std::span<const DocumentKey> keys;
};

// Every record, the root first, each after the record that holds it.
inline constexpr std::array<DocumentRecord, 10> kDocumentRecords{{
    {"", "", kRootKeys},
    {"metadata", "metadata", kMetadataKeys},
    {"spec", "spec", kSpecKeys},
    {"k8sApp", "spec.k8sApp", kK8sAppKeys},
    {"dockerApp", "spec.dockerApp", kDockerAppKeys},
    {"infraTemplate", "spec.infraTemplate[]", kInfraTemplateKeys},
    {"network", "spec.network", kNetworkKeys},
    {"outboundConnections", "spec.network.outboundConnections[]", kOutboundConnectionKeys},
    {"rollout", "spec.rollout", kRolloutKeys},
    {"waves", "spec.rollout.waves[]", kWaveKeys},
}};

// A deployment strategy the document may name.
struct StrategyDoc {
  std::string_view name;
  std::string_view summary;
};

inline constexpr std::array<StrategyDoc, 3> kStrategyDocs{{
    {"recreate",
     "The default. When anything differs, deletes the file's instances that exist, deletes and "
     "re-creates the application when it differs, then creates every instance afresh, up to five at "
     "a time. The cloudlets are without the application meanwhile. A failed run rolls back: what it "
     "created is deleted and, with API version 2, what it deleted is restored."},
    {"blue-green",
     "For a new appVersion without an outage. Creates the new version's application and every "
     "instance beside the running ones, waits until every new instance is Ready, then retires the old "
     "version; until then any failure deletes what the run created and the old version keeps "
     "serving. Refused before the prompt when the application or an instance changed under the same "
     "appVersion."},
    {"rolling",
     "For a new appVersion without an outage, one cloudlet at a time in file order (apply --batch N: N "
     "at once): creates the new instance, waits until it is Ready, deletes the old version's instance "
     "there, and retires the old application at the end. A failure deletes the new instances and "
     "re-creates the old ones the run deleted. Refused before the prompt when the application changed "
     "under the same appVersion."},
}};

// The dotted path of every key of the document ("spec.infraTemplate[].flavorName"), records
// before their keys, in table order.
std::vector<std::string> DocumentKeyPaths();

}  // namespace ulvane::config
