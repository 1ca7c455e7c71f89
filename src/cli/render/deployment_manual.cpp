/*
 * Builds a manual page from two sources: the config tables of records, keys and strategies, walked
 * at each call, and fixed prose held in string constants. DeploymentManualPage puts both into an
 * ordered list of sections and hands it to WrittenPage for the finished page. A key or strategy
 * added to the tables appears by itself, while the prose has to be edited by hand. The helpers
 * produce plain text in which a tab separates a term from its explanation and two leading spaces
 * set off text shown as typed.
 */
#include "cli/render/deployment_manual.hpp"

#include <sstream>
#include <string_view>

#include "config/document_keys.hpp"

namespace ulvane::cli {
namespace {

using config::DocumentKey;
using config::DocumentRecord;
using config::KeyKind;

// Turns the record name a key refers to into the path used as that record's heading, so a reader
// can find the group the type points at. A name that is not in the table comes back unchanged. The
// result is a view of the table's text or of `name`, so it must not outlive either.
std::string_view recordPath(std::string_view name) {
  for (const DocumentRecord& r : config::kDocumentRecords) {
    if (r.name == name) return r.path;
  }
  return name;
}

// The wording is lower case because keysOf raises the first letter. The switch has no default,
// which lets a compiler warn when a new KeyKind is not handled here.
std::string typeOf(const DocumentKey& key) {
  switch (key.kind) {
    case KeyKind::Text:
      return "text";
    case KeyKind::Integer:
      return "integer";
    case KeyKind::Record:
      return "mapping (" + std::string(recordPath(key.record)) + ")";
    case KeyKind::OptionalRecord:
      return "optional mapping (" + std::string(recordPath(key.record)) + ")";
    case KeyKind::RecordList:
      return "list of mappings (" + std::string(recordPath(key.record)) + ")";
    case KeyKind::TextList:
      return "list of texts";
  }
  // Reached only by a value outside the cases above; the key's paragraph would then show no type.
  return "";
}

// Changes a leading ASCII letter only, whatever the locale: 'l' (108) becomes 108 - 97 + 65 = 76,
// 'L'. Empty text and text that starts with anything else come back as they were.
std::string capitalised(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// One tagged paragraph per key: "key<TAB>Type. Meaning. Rule: ... Default: ...".
std::string keysOf(const DocumentRecord& record) {
  std::string text;
  for (const DocumentKey& key : record.keys) {
    // A TextList key k with meaning M and rule R gives "k<TAB>List of texts: M. Rule: R." The full
    // stops are added here, so a table text that ends in its own would show two.
    text += std::string(key.key) + "\t" + capitalised(typeOf(key)) + ": " + std::string(key.meaning) +
            ". Rule: " + std::string(key.rule) + ".";
    // An empty fallback means there is no default to state, and the sentence is left out.
    if (!key.fallback.empty()) text += " Default: " + std::string(key.fallback) + ".";
    text += "\n";
  }
  return text;
}

// A file shown as typed: every line indented by two spaces, blank lines kept inside the block.
std::string literal(std::string_view file) {
  std::string out;
  std::istringstream lines{std::string(file)};
  // A blank line becomes two spaces, not an empty line, which keeps it part of the indented block:
  // "a\n\nb" gives "  a\n  \n  b\n". The last line gets its newline even when the file has none,
  // and DeploymentManualPage counts on that when it separates examples.
  for (std::string line; std::getline(lines, line);) out += "  " + line + "\n";
  return out;
}

// The text starts right after the parenthesis with its own two spaces, so the first line is
// indented at least as far as the others.
constexpr const char* kSynopsis = R"txt(  kind: ulvane-deployment
  metadata: {name, appVersion, organization}
  spec: {k8sApp | dockerApp, infraTemplate, network, deploymentStrategy, rollout})txt";

// Each paragraph is one long source line, with an empty line between paragraphs. Raw strings keep
// every line break, so wrapping a paragraph here would put breaks into the page's text.
constexpr const char* kDescription =
    R"txt(A deployment file describes one application: its name, version and owning organization, how it is packaged (a Kubernetes manifest, or a container image), the cloudlets it is to run on with the flavor of each instance, its outbound network rules and the strategy that carries out a change. ulvane apply creates or updates what the file describes, ulvane status compares the platform with it, ulvane delete removes it; ulvane init writes a first one.

The file is YAML; only its first document is read. Keys are matched exactly, letter case included. A key not listed below is ignored, with a warning on standard error that gives its line and the known key it is closest to. A value of the wrong kind (a text where an integer belongs, a list where a mapping belongs) fails with its line and column. Texts are taken as written: quote a version such as "1.10", which YAML would otherwise read as a number.

Validation stops at the first broken rule and names where it is, for example "spec validation failed: infraTemplate[1] validation failed: flavorName is required". A relative manifestFile is taken from the deployment file's folder, whatever the working directory.

Every instance of the deployment is named NAME-APPVERSION-instance (metadata.name and metadata.appVersion), on every cloudlet alike. The platform keys applications by region: the app is read, compared, created and retired in each region the targets name, and each instance in its own region. The plan groups its lines per region when the targets are in several; without rollout, each region is a wave, in the order the regions first appear.)txt";

// The txt delimiter is needed: the prose contains a closing parenthesis followed by a quote, after
// "(...)", which would end a plain raw string there. As the text words the rounding, percent: 25
// of 40 targets selects 10, and of 41 targets 11 (10.25 rounded up). The messages quoted here are
// copies, so a change to the program's wording has to be repeated in this text.
constexpr const char* kWaves =
    R"txt(spec.rollout divides the targets into waves, which a change reaches one after the other. Each wave selects its targets with one of four keys: cloudlets (the targets of those cloudlet names; a name selects the targets of that name in every region), count (the next N targets in file order), percent (that share of all targets, rounded up, taken next in file order) or regions (what is left of those regions). The cloudlets a wave names belong to that wave wherever it stands: count, percent and regions pass over them. A wave given more than is left takes what is left; a wave left with nothing fails validation. The targets no wave selects form a last wave. Without waves, each region is a wave, in the order the regions first appear in infraTemplate; a file whose targets are all in one region is one wave.

A wave passes when its instances of the file's version are healthy, and are still healthy when read again after its bake: DURATION. After a wave, pause: DURATION waits that long; pause: manual ends the run with exit status 3 and "Paused after wave 1 of 3: 1 of 40 cloudlets on 1.1.0; run apply again to continue", every cloudlet serving one version. Nothing is kept on disk: apply run again plans from what the platform holds, counts a wave whose cloudlets already run the file's version as done ("waves 1-1 done; continuing with wave 2") and goes on. status -f FILE shows how far the rollout has come: the waves done, where it paused, the wave that comes next. ulvane rollout abort -f FILE takes it back: on the cloudlets that run the file's version, the version the rest of its cloudlets run is started beside it, waited for until Ready, and then the file's version is retired there; at the end the file's app is retired (ulvane-rollout(1)). onFailure: stop undoes the failed wave and keeps the earlier waves on the new version; rollback undoes every wave. The new app is created in a region before its first wave there, and the old app of a region retired after its last wave there. Blue-green runs each wave as a blue-green of its cloudlets; rolling runs its batches (--batch) inside each wave; recreate recreates wave by wave, and refuses waves when the app itself is re-created (that takes every instance down at once). The plan lists the waves before the prompt; its estimate includes each wave's health waits, its bake and the timed pauses, whatever the strategy. While a wave runs, the live progress line starts with it ("wave 2 of 3: creating ..."). The report after the run lists each wave with its cloudlets, how it ended (passed, failed, stopped, not run, done before this run; "rolled back" when the rollback undid it) and the version its cloudlets serve now, then which cloudlets serve which version ("Now serving: 1.1.0 on 1 cloudlet(s) (munich-1); 1.0.0 on 39 cloudlet(s) (...)"); it goes to standard output after a run that succeeded or paused, to standard error after one that failed. apply --output table adds a WAVE column; the JSON document, --events and --summary-file name the wave too.

Example: a canary, a quarter of the fleet after two healthy minutes, the rest of EU, then everything else:

  rollout:
    waves:
      - cloudlets: [munich-1]
        pause: manual
      - percent: 25
        bake: 2m
      - regions: [EU]
    onFailure: stop)txt";

// By the set rule stated here, outbound connections A, B and B, A, A count as equal, so neither
// reordering nor repeating an entry makes the application differ.
constexpr const char* kChanges =
    R"txt(apply and status compare what the platform holds with the file. The application differs when its manifest differs from the file's, byte for byte (the platform keeps the text it was sent); when the image of a dockerApp differs from the platform's image path ("Image changed: A -> B"); when its kind (k8sApp or dockerApp) differs; or when its outbound connections differ as a set (order, duplicates and the protocol's letter case do not count). An instance differs when its flavor, cloudlet or cloudlet organization differs. When anything differs, the recreate strategy deletes the file's existing instances and creates them afresh, and deletes and re-creates the application in between when the application differs.

The platform keys an application by organization, name and version: a file with another appVersion or organization describes another application, which apply creates beside the old one.

apply --diff and status --diff show, on standard error, a unified diff of the platform's manifest against the file's and of the other fields that differ. In both manifests, each value under data and stringData of a document of kind Secret is shown as (secret, sha256:DIGEST), the first 12 hex digits of its SHA-256: a changed value shows as a changed digest, and the value itself never appears; the platform receives the manifest as written.)txt";

// The path and its explanation are separated by a real tab character, the same shape keysOf
// produces. In a raw string \t would stay a backslash and a letter, so an editor must not turn
// this tab into spaces.
constexpr const char* kFiles =
    R"txt(/usr/share/doc/ulvane/examples/	the examples above, with the Kubernetes manifest the first one names. Copy the folder, edit the copy, and try it with ulvane apply -f FILE --dry-run, or against ulvane-emulator(1).)txt";

constexpr const char* kSeeAlso =
    R"txt(ulvane(1), ulvane-init(1), ulvane-apply(1), ulvane-status(1), ulvane-delete(1), ulvane-rollout(1), ulvane-emulator(1))txt";

}  // namespace

// The order of the pushes is the order of the sections handed over. The page's name and one-line
// summary are not sections here; they go to WrittenPage as arguments of their own.
ManualPage DeploymentManualPage(const ManualInfo& info, const std::vector<ManualExample>& examples) {
  std::vector<ManualSection> sections{
      {"SYNOPSIS", kSynopsis},
      {"DESCRIPTION", kDescription},
      {"KEYS",
       "Each key with its type, what it is for, its rule and, for a key that may be left out, what "
       "that means. The path above each group of keys says where its mapping stands; [] marks the "
       "entries of a list."},
  };
  // These groups have to come straight after KEYS, whose introduction speaks of the path above
  // each group. They follow the table's order, and they alone set the third field of
  // ManualSection.
  for (const DocumentRecord& record : config::kDocumentRecords) {
    // The record with an empty path would otherwise have an empty heading.
    sections.push_back(
        ManualSection{record.path.empty() ? "the document" : std::string(record.path), keysOf(record), true});
  }
  // The empty line ends the introduction, so that the first strategy starts a tagged paragraph of
  // its own instead of running on from it.
  std::string strategies = "spec.deploymentStrategy names how apply carries out a change:\n\n";
  for (const config::StrategyDoc& strategy : config::kStrategyDocs) {
    strategies += std::string(strategy.name) + "\t" + std::string(strategy.summary) + "\n";
  }
  sections.push_back(ManualSection{"STRATEGIES", strategies});
  sections.push_back(ManualSection{"WAVES", kWaves});
  sections.push_back(ManualSection{"CHANGES", kChanges});
  std::string shown;
  for (const ManualExample& example : examples) {
    // literal() already ends with a newline, so one more leaves an empty line between examples and
    // none before the first. Without examples the section is still added, with empty text.
    if (!shown.empty()) shown += "\n";
    shown += example.title + "\n\n" + literal(example.text);
  }
  sections.push_back(ManualSection{"EXAMPLES", shown});
  sections.push_back(ManualSection{"FILES", kFiles});
  sections.push_back(ManualSection{"SEE ALSO", kSeeAlso});
  // 5 is the manual section for file formats, as in ulvane-deployment(5).
  return WrittenPage(kDeploymentPageName, 5, "the deployment file of ulvane apply, status and delete",
                     sections, info);
}

}  // namespace ulvane::cli
