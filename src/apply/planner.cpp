/*
 * Compares a deployment document with what the platform reports and turns the differences into a
 * plan of actions. PlanWithOptions drives it: one app action per region, then one instance action
 * per target, then, where needed, the lineage, meaning the app's other versions and their
 * instances. Totals, summary and validation come last because they read the filled plan. Manifests
 * are compared by SHA-256, the local file through CalculateManifestHash and the platform's text
 * through hashText. Queries run under their own derived context, and a "not found" answer becomes
 * a Create while another error ends the planning, except for a lineage that only serves a warning.
 */
#include "apply/planner.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "apply/registry.hpp"
#include "base/format.hpp"
#include "sdk/errors.hpp"

namespace ulvane::apply {
namespace {

// Shared by the two ways to a Create, the skipped state check and the "not found" answer, so both
// list the same change.
constexpr std::string_view kCreateAppLine = "Create new application";
constexpr std::string_view kCreateInstanceLine = "Create new instance";

// The system's reason for `code` with a lower-case first letter, as path errors are written
// elsewhere in this program: "open /x/m.yaml: no such file or directory".
Error pathError(std::string_view op, const std::string& path, int code) {
  std::string reason = std::generic_category().message(code);
  // std::tolower is undefined for negative values other than EOF, and a plain char may be
  // negative, hence the detour through unsigned char.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Errorf("{} {}: {}", op, path, reason);
}

std::string hexDigest(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * static_cast<std::size_t>(len));
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, then low half: the byte 0xaf becomes "af", and 0x05 becomes "05" with its
    // leading zero.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

// Owns an EVP digest context set up for SHA-256.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    // A constructor has no return value to report a failure with, so ok_ keeps it. Callers must
    // check Ok() before Update() or Final(), because ctx_ may be null.
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
  }
  // EVP_MD_CTX_free accepts null, so a failed allocation needs no special case.
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  // A copy would hold the same ctx_ and free it a second time.
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  bool Ok() const { return ok_; }
  bool Update(const void* data, std::size_t len) { return EVP_DigestUpdate(ctx_, data, len) == 1; }
  // The digest as 64 lower-case hexadecimal digits; "" when the library fails.
  std::string Final() {
    // The buffer has room for the largest digest the library knows. SHA-256 sets len to 32, and
    // only those bytes are turned into text, giving 64 digits.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, digest.data(), &len) != 1) return {};
    return hexDigest(digest.data(), len);
  }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
};

// SHA-256 of text held in memory (the manifest the platform returns), also of empty text.
std::string hashText(std::string_view text) {
  // A failure of the library comes back as "", not as an error. Empty text still has a digest of
  // 64 digits, so the two can be told apart.
  Sha256 sha;
  if (!sha.Ok() || !sha.Update(text.data(), text.size())) return {};
  return sha.Final();
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  // The descriptor must be open when the guard is built; CalculateManifestHash creates it only
  // after ::open has succeeded.
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Ends a derived query context on every path out of the query.
class CancelOnExit {
 public:
  explicit CancelOnExit(const Context& ctx) : ctx_(ctx) {}
  ~CancelOnExit() { ctx_.Cancel(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  // Only a reference is held, so the context must outlive the guard. Declaring the guard right
  // after its context ensures that, since locals are destroyed in reverse order.
  const Context& ctx_;
};

// Without a network section the list is empty, the same as for a section that lists no
// connections.
std::vector<sdk::SecurityRule> convertNetworkRules(const std::optional<config::NetworkConfig>& network) {
  std::vector<sdk::SecurityRule> rules;
  if (!network) return rules;
  rules.reserve(network->OutboundConnections.size());
  for (const config::OutboundConnection& c : network->OutboundConnections) {
    sdk::SecurityRule rule;
    rule.Protocol = c.Protocol;
    rule.PortRangeMin = c.PortRangeMin;
    rule.PortRangeMax = c.PortRangeMax;
    rule.RemoteCIDR = c.RemoteCIDR;
    rules.push_back(std::move(rule));
  }
  return rules;
}

Result<AppState> getCurrentAppState(UlvaneClientInterface& client, const Context& ctx,
                                    const AppState& desired, Duration timeout) {
  // The time limit applies to this one query; the next query derives a fresh context from ctx and
  // gets the full timeout again.
  const Context queryCtx = ctx.WithTimeout(timeout);
  const CancelOnExit release(queryCtx);
  const sdk::AppKey key{
      .Organization = desired.Organization, .Name = desired.Name, .Version = desired.Version};
  Result<sdk::App> app = client.ShowApp(queryCtx, key, desired.Region);
  // The error goes back unwrapped, so that planAppAction can test it with sdk::IsNotFound before
  // adding its own text.
  if (!app) return Fail(app.error());
  return CurrentAppState(*app, desired.Region);
}

Result<InstanceState> getCurrentInstanceState(UlvaneClientInterface& client, const Context& ctx,
                                              const InstanceState& desired, Duration timeout) {
  const Context queryCtx = ctx.WithTimeout(timeout);
  const CancelOnExit release(queryCtx);
  const sdk::AppInstanceKey key{
      .Organization = desired.Organization,
      .Name = desired.Name,
      .CloudletKey = {.Organization = desired.CloudletOrg, .Name = desired.CloudletName}};
  // Only the app name is given, and the planner leaves it empty: the instance is found by its own key.
  const sdk::AppKey appKey{.Organization = "", .Name = desired.AppName, .Version = ""};
  Result<sdk::AppInstance> inst = client.ShowAppInstance(queryCtx, key, appKey, desired.Region);
  if (!inst) return Fail(inst.error());
  InstanceState current;
  current.Name = inst->Key.Name;
  current.Organization = inst->Key.Organization;
  current.AppName = inst->AppKey.Name;
  current.AppVersion = inst->AppKey.Version;
  // The region is taken from the request, while the name, app, cloudlet, flavor and states come
  // from the platform's answer.
  current.Region = desired.Region;
  current.CloudletOrg = inst->Key.CloudletKey.Organization;
  current.CloudletName = inst->Key.CloudletKey.Name;
  current.FlavorName = inst->Flavor.Name;
  current.State = inst->State;
  current.PowerState = inst->PowerState;
  current.Exists = true;
  current.LastUpdated = WallTime::clock::now();
  return current;
}

// An action together with the warnings found while planning it. PlanWithOptions merges the
// warnings of the regions.
struct AppPlan {
  AppAction action;
  std::vector<std::string> warnings;
};

// Plans the app for one region. The desired state is built from the document first, then compared
// with the platform's. The action starts as None and is raised to Create when the app is missing
// or the check is skipped, or to Update when the comparison lists a change. changesOut may be
// null, in which case the changes are not printed.
Result<AppPlan> planAppAction(UlvaneClientInterface& client, std::ostream* changesOut, const Context& ctx,
                              const config::UlvaneConfig& doc, const PlanOptions& options,
                              const std::string& region, bool multiRegion) {
  // Validation of the document requires a target; a document that skipped it must not crash here.
  if (doc.Spec.InfraTemplate.empty()) return Fail("deployment document has no infrastructure targets");

  AppState desired;
  desired.Name = doc.Metadata.Name;
  desired.Version = doc.Metadata.AppVersion;
  desired.Organization = doc.Metadata.Organization;
  desired.Region = region;
  desired.Exists = false;
  // A K8sApp section takes precedence over a DockerApp section if both are present; the image and
  // manifest path below follow the same order.
  desired.AppType = doc.Spec.K8sApp ? AppType::K8s : AppType::Docker;
  desired.OutboundConnections = convertNetworkRules(doc.Spec.Network);
  if (!doc.Spec.K8sApp && doc.Spec.DockerApp) desired.Image = doc.Spec.DockerApp->Image;

  std::string manifestPath;
  if (doc.Spec.K8sApp) {
    manifestPath = doc.Spec.K8sApp->ManifestFile;
  } else if (doc.Spec.DockerApp) {
    manifestPath = doc.Spec.DockerApp->ManifestFile;
  }
  // The hash is taken before the state check is considered, so an unreadable manifest stops the
  // planning even when SkipStateCheck is set. Without a path the hash is "" and the call succeeds.
  Result<std::string> hash = CalculateManifestHash(manifestPath);
  if (!hash) return Fail(Wrapf(hash.error(), "failed to calculate manifest hash: {}"));
  desired.ManifestHash = *hash;

  AppPlan out;
  AppAction& action = out.action;
  action.Type = ActionType::None;
  action.ManifestHash = desired.ManifestHash;
  action.Reason = "No action needed";

  if (options.SkipStateCheck) {
    action.Type = ActionType::Create;
    action.Reason = "Creating app (state check skipped)";
    action.Changes = {std::string(kCreateAppLine)};
    action.Desired = std::move(desired);
    return out;
  }

  // The lambda bounds the lifetime of the Activity: it ends with the query, before the answer is
  // evaluated. The region is named only when there are several, where the lines would otherwise
  // look alike.
  Result<AppState> current = [&] {
    const Activity query(options.Activities, multiRegion
                                                 ? fmt::format("querying app {} in {}", desired.Name, region)
                                                 : fmt::format("querying app {}", desired.Name));
    return getCurrentAppState(client, ctx, desired, options.Timeout);
  }();
  if (!current) {
    // Only "not found" may lead to a Create. A timeout says nothing about whether the app exists,
    // and treating it as absent would plan the creation of an app that may already be there.
    if (!sdk::IsNotFound(current.error()))
      return Fail(Wrapf(current.error(), "failed to query current app state: {}"));
    action.Type = ActionType::Create;
    action.Reason = "Application does not exist";
    action.Changes = {std::string(kCreateAppLine)};
    action.Desired = std::move(desired);
    return out;
  }

  // Must come before the moves below, as it reads both states. With no differences the action
  // stays None but still carries the current state.
  UlvanePlanner::AppComparison cmp = UlvanePlanner::compareAppStates(*current, desired);
  action.Current = std::move(*current);
  action.ManifestChanged = cmp.ManifestChanged;
  if (!cmp.Changes.empty()) {
    action.Type = ActionType::Update;
    action.Reason = "Application configuration has changed";
    // Printed before the list is moved into the action on the next step, which leaves cmp.Changes
    // unspecified.
    if (changesOut != nullptr) *changesOut << "Changes: " << FormatList(cmp.Changes) << "\n" << std::flush;
    action.Changes = std::move(cmp.Changes);
    if (cmp.ManifestChanged)
      out.warnings.emplace_back("Manifest file has changed - instances may need to be recreated");
  }
  action.Desired = std::move(desired);
  return out;
}

// Plans one action per target, in the order of the targets, including those with nothing to do,
// whose type stays None. The instances share one name and differ by cloudlet and region. The first
// error other than "not found" discards the actions collected so far.
Result<std::vector<InstanceAction>> planInstanceActions(UlvaneClientInterface& client, const Context& ctx,
                                                        const config::UlvaneConfig& doc,
                                                        const PlanOptions& options) {
  const std::string instanceName = GetInstanceName(doc);
  std::vector<InstanceAction> actions;
  actions.reserve(doc.Spec.InfraTemplate.size());
  for (const config::InfraTemplate& target : doc.Spec.InfraTemplate) {
    InstanceState desired;
    desired.Name = instanceName;
    desired.AppVersion = doc.Metadata.AppVersion;
    desired.Organization = doc.Metadata.Organization;
    desired.Region = target.Region;
    desired.CloudletOrg = target.CloudletOrg;
    desired.CloudletName = target.CloudletName;
    desired.FlavorName = target.FlavorName;
    desired.Exists = false;

    InstanceAction action;
    action.Type = ActionType::None;
    action.Target = target;
    action.InstanceName = instanceName;
    action.Reason = "No action needed";

    if (options.SkipStateCheck) {
      action.Type = ActionType::Create;
      action.Reason = "Creating instance (state check skipped)";
      action.Changes = {std::string(kCreateInstanceLine)};
    } else {
      Result<InstanceState> current = [&] {
        // Each earlier target has added exactly one action, so size() + 1 is the position counted
        // from one: the third of five targets reads "querying cloudlet 3 of 5".
        const Activity query(
            options.Activities,
            fmt::format("querying cloudlet {} of {} ({}:{})", actions.size() + 1,
                        doc.Spec.InfraTemplate.size(), target.CloudletOrg, target.CloudletName));
        return getCurrentInstanceState(client, ctx, desired, options.Timeout);
      }();
      if (!current) {
        // As for the app, only "not found" counts as absent; a failed query must not turn into a
        // Create.
        if (!sdk::IsNotFound(current.error()))
          return Fail(Wrapf(current.error(), "failed to query current instance state: {}"));
        action.Type = ActionType::Create;
        action.Reason = "Instance does not exist";
        action.Changes = {std::string(kCreateInstanceLine)};
      } else {
        // Compared before current is moved into the action, and desired is moved only after the
        // branches, since the query and the comparison both read it.
        std::vector<std::string> changes = UlvanePlanner::compareInstanceStates(*current, desired);
        action.Current = std::move(*current);
        if (!changes.empty()) {
          action.Type = ActionType::Update;
          action.Changes = std::move(changes);
          action.Reason = "Instance configuration has changed";
        }
      }
    }
    action.Desired = std::move(desired);
    actions.push_back(std::move(action));
  }
  return actions;
}

// Adds an app part, an instance part and a fixed 30 seconds. An app Create with one instance
// Create and one instance Update gives 30 + max(120, 60) + 30 = 180 seconds; a plan whose actions
// are all None still gives 30. The app part looks at plan.AppAction alone, not at the apps of
// other regions.
Duration estimateDeploymentDuration(const DeploymentPlan& plan) {
  using std::chrono::seconds;
  Duration appPart{};
  if (plan.AppAction.Type == ActionType::Create) appPart = seconds(30);
  if (plan.AppAction.Type == ActionType::Update) appPart = seconds(15);
  // Instances go out in parallel, so their part is that of the slowest kind, not a sum.
  Duration instancePart{};
  for (const InstanceAction& a : plan.InstanceActions) {
    if (a.Type == ActionType::Create) instancePart = std::max<Duration>(instancePart, seconds(120));
    if (a.Type == ActionType::Update) instancePart = std::max<Duration>(instancePart, seconds(60));
  }
  return appPart + instancePart + seconds(30);
}

// Counts the actions that do something and adds the retirements. With apps Create and None and
// instances Create, Update and None, the total is 1 + 2 = 3 plus RetirementCount().
void calculatePlanMetadata(DeploymentPlan& plan) {
  int total = static_cast<int>(std::ranges::count_if(
      plan.AppActions(), [](const AppAction* a) { return a->Type != ActionType::None; }));
  total +=
      static_cast<int>(std::count_if(plan.InstanceActions.begin(), plan.InstanceActions.end(),
                                     [](const InstanceAction& a) { return a.Type != ActionType::None; }));
  plan.TotalActions = total + plan.RetirementCount();
  plan.EstimatedDuration = estimateDeploymentDuration(plan);
}

// Takes two errors because the one inside the result may carry added context while the one beside
// it does not. Most callers pass the same error twice; a plan that fails validation passes
// different ones.
Outcome<PlanResult> failed(const Error& resultError, const Error& returned) {
  return Outcome<PlanResult>{.Value = PlanResult{.Plan = nullptr, .Error = resultError, .Warnings = {}},
                             .Err = returned};
}

}  // namespace

// Converts the platform's record into the form compared with the document. The region comes from
// the caller, and LastUpdated is the time of this conversion, not a time reported by the platform.
AppState CurrentAppState(const sdk::App& app, const std::string& region) {
  AppState current;
  current.Name = app.Key.Name;
  current.Version = app.Key.Version;
  current.Organization = app.Key.Organization;
  current.Region = region;
  current.Exists = true;
  current.LastUpdated = WallTime::clock::now();
  // Hashed in the same way as the local file, over the exact bytes: a single added newline gives a
  // different hash.
  current.ManifestHash = hashText(app.DeploymentManifest);
  current.Image = app.ImagePath;
  current.Manifest = app.DeploymentManifest;
  // A deployment kind other than exactly "kubernetes" is read as Docker.
  current.AppType = app.Deployment == "kubernetes" ? AppType::K8s : AppType::Docker;
  if (app.RequiredOutboundConnections) current.OutboundConnections = *app.RequiredOutboundConnections;
  return current;
}

// A strategy name that FindStrategy does not know gives false rather than an error.
bool RetiresOtherVersions(const std::string& strategy) {
  auto found = FindStrategy(strategy);
  return found && (*found)->RetiresOtherVersions;
}

// Sorts the raw answers of one region into versions and their instances, without any query of its
// own. The result holds the app's versions other than the document's; each lists its instances on
// the document's targets and counts the rest. Both lists are taken by value so that the apps can
// be moved into the result.
VersionLineage BuildLineage(const config::UlvaneConfig& document, const std::string& region,
                            std::vector<sdk::App> apps, std::vector<sdk::AppInstance> instances) {
  const std::string& org = document.Metadata.Organization;
  const std::string& name = document.Metadata.Name;
  const std::string& version = document.Metadata.AppVersion;
  VersionLineage lineage;
  lineage.Read = true;
  for (sdk::App& app : apps) {
    // The search may match more loosely than asked: only this app's other versions count.
    if (app.Key.Organization != org || app.Key.Name != name || app.Key.Version == version) continue;
    // If the answer holds the same version twice, the first entry is kept.
    const bool seen = std::ranges::any_of(
        lineage.Versions, [&](const OtherVersion& v) { return v.App.Key.Version == app.Key.Version; });
    if (seen) continue;
    lineage.Versions.push_back(
        OtherVersion{.App = std::move(app), .Region = region, .Instances = {}, .InstancesElsewhere = 0});
  }
  // The order is that of text, not of numbers: "1.10.0" comes before "1.9.0". It makes the result
  // independent of the order in which the platform answers.
  std::ranges::sort(lineage.Versions, [](const OtherVersion& a, const OtherVersion& b) {
    return a.App.Key.Version < b.App.Key.Version;
  });
  const auto& targets = document.Spec.InfraTemplate;
  // Regions are separate platforms: only this region's targets hold its instances.
  const auto here = [&](const config::InfraTemplate& t) { return t.Region == region; };
  for (OtherVersion& v : lineage.Versions) {
    // Looping over targets on the outside puts the instances in target order. TargetIndex counts
    // over the whole target list, not just this region's: with targets in regions A, B, A, the one
    // in B has index 1. If two targets name the same cloudlet, an instance there is listed once
    // for each.
    for (std::size_t t = 0; t < targets.size(); ++t) {
      if (!here(targets[t])) continue;
      for (const sdk::AppInstance& inst : instances) {
        if (inst.AppKey.Organization != org || inst.AppKey.Name != name ||
            inst.AppKey.Version != v.App.Key.Version)
          continue;
        const sdk::CloudletKey& c = inst.Key.CloudletKey;
        if (c.Organization == targets[t].CloudletOrg && c.Name == targets[t].CloudletName)
          v.Instances.push_back(OtherInstance{.Instance = inst, .Region = region, .TargetIndex = t});
      }
    }
    // A separate pass over the instances, so that one which no target of this region names is
    // counted once, however many targets there are.
    for (const sdk::AppInstance& inst : instances) {
      if (inst.AppKey.Organization != org || inst.AppKey.Name != name ||
          inst.AppKey.Version != v.App.Key.Version)
        continue;
      const sdk::CloudletKey& c = inst.Key.CloudletKey;
      const bool named = std::ranges::any_of(targets, [&](const config::InfraTemplate& t) {
        return here(t) && c.Organization == t.CloudletOrg && c.Name == t.CloudletName;
      });
      if (!named) ++v.InstancesElsewhere;
    }
  }
  return lineage;
}

namespace {

// Reads one region with up to two queries, apps first and then instances, and leaves the sorting
// to BuildLineage. Each query gets the full timeout, so a region may take up to twice that long.
Result<VersionLineage> readLineageIn(sdk::LineageClient& client, const Context& ctx,
                                     const config::UlvaneConfig& document, const std::string& region,
                                     Duration timeout) {
  const std::string& org = document.Metadata.Organization;
  const std::string& name = document.Metadata.Name;
  std::vector<sdk::App> apps;
  {
    // The inner block ends this context as soon as the apps are in, before the instances are
    // queried.
    const Context queryCtx = ctx.WithTimeout(timeout);
    const CancelOnExit release(queryCtx);
    auto found =
        client.ShowApps(queryCtx, sdk::AppKey{.Organization = org, .Name = name, .Version = ""}, region);
    if (!found) return Fail(Wrapf(found.error(), "failed to query other versions of the app: {}"));
    apps = std::move(*found);
  }
  // The same three tests that BuildLineage applies, so apps that it would drop do not cause a
  // second query.
  const bool others = std::ranges::any_of(apps, [&](const sdk::App& a) {
    return a.Key.Organization == org && a.Key.Name == name && a.Key.Version != document.Metadata.AppVersion;
  });
  std::vector<sdk::AppInstance> instances;
  // Without another version there are no instances of one to read.
  if (others) {
    const Context queryCtx = ctx.WithTimeout(timeout);
    const CancelOnExit release(queryCtx);
    auto found = client.ShowAppInstances(
        queryCtx, sdk::AppInstanceKey{.Organization = org, .Name = "", .CloudletKey = {}},
        sdk::AppKey{.Organization = org, .Name = name, .Version = ""}, region);
    if (!found) return Fail(Wrapf(found.error(), "failed to query other versions of the app: {}"));
    instances = std::move(*found);
  }
  return BuildLineage(document, region, std::move(apps), std::move(instances));
}

}  // namespace

// Joins the lineages of the regions into one list. An error in one region fails the whole call,
// and the versions already read from earlier regions are dropped.
Result<VersionLineage> ReadLineage(sdk::LineageClient& client, const Context& ctx,
                                   const config::UlvaneConfig& document, Duration timeout,
                                   const ActivityObserverPtr& activities) {
  // A document without targets has no region to ask. The lineage counts as read and is empty,
  // which differs from one that was not read.
  if (document.Spec.InfraTemplate.empty()) return VersionLineage{.Read = true, .Versions = {}};
  const Activity query(activities, fmt::format("querying other versions of app {}", document.Metadata.Name));
  // Region by region, in the order the regions first appear; each region's versions by version.
  VersionLineage all{.Read = true, .Versions = {}};
  for (const std::string& region : document.Spec.Regions()) {
    Result<VersionLineage> one = readLineageIn(client, ctx, document, region, timeout);
    if (!one) return Fail(one.error());
    // Versions are appended without merging: version "1.0" found in two regions gives two entries,
    // told apart by their Region.
    for (OtherVersion& v : one->Versions) all.Versions.push_back(std::move(v));
  }
  return all;
}

PlanOptions DefaultPlanOptions() {
  return PlanOptions{};
}

// changesOut is kept as a plain pointer and may be null; a stream passed here must outlive the
// planner's use of it.
UlvanePlanner NewPlanner(std::shared_ptr<UlvaneClientInterface> client, std::ostream* changesOut) {
  return UlvanePlanner(std::move(client), changesOut);
}

// No error at all is not "not found": an empty optional gives false.
bool IsNotFound(const std::optional<Error>& err) {
  return err && sdk::IsNotFound(*err);
}

std::string GetInstanceName(const config::UlvaneConfig& document) {
  return document.InstanceName();
}

// Hashes the file piece by piece. An empty path means there is no manifest and succeeds with "",
// while an empty file gives the 64 digits of the digest of no bytes.
Result<std::string> CalculateManifestHash(const std::string& path) {
  if (path.empty()) return std::string();
  // The C library would stop at an embedded NUL and open a different file.
  if (path.find('\0') != std::string::npos)
    return Fail(Wrapf(pathError("open", path, EINVAL), "failed to open manifest file: {}"));
  int fd = -1;
  do {
    // A signal can interrupt the call before the file is open, so EINTR is tried again. O_CLOEXEC
    // keeps the descriptor from leaking into programs started meanwhile.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Wrapf(pathError("open", path, errno), "failed to open manifest file: {}"));
  // From here on the file is closed on each return, including the error paths in the loop.
  const FdCloser closer(fd);

  Sha256 sha;
  if (!sha.Ok()) return Fail(Errorf("failed to hash manifest file: SHA-256 is not available"));
  // A fixed buffer keeps memory use independent of the file size. A file of 150000 bytes may
  // arrive as 65536, 65536 and 18928 bytes, then 0 for the end; shorter reads give the same
  // digest, since only the order of the bytes matters.
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // Interrupted before any byte was read, so nothing is lost by reading again.
      if (errno == EINTR) continue;
      return Fail(Wrapf(pathError("read", path, errno), "failed to hash manifest file: {}"));
    }
    if (n == 0) break;
    if (!sha.Update(buf.data(), static_cast<std::size_t>(n)))
      return Fail(Errorf("failed to hash manifest file: SHA-256 update failed"));
  }
  std::string hex = sha.Final();
  // An empty result must become an error here, because "" with success already stands for a
  // missing path.
  if (hex.empty()) return Fail(Errorf("failed to hash manifest file: SHA-256 finalisation failed"));
  return hex;
}

// Builds the plan in a fixed order: apps, instances, lineage, totals, summary, validation. An
// error returns a result without a plan, even if parts of it were already filled. Differences
// found are not errors; they show up as actions and warnings.
Outcome<PlanResult> UlvanePlanner::PlanWithOptions(const Context& ctx, const config::UlvaneConfig& document,
                                                   const PlanOptions& options) const {
  auto plan = std::make_shared<DeploymentPlan>();
  plan->CreatedAt = WallTime::clock::now();
  plan->ConfigName = document.Metadata.Name;
  plan->DryRun = options.DryRun;

  // The platform keys apps by region: the app is planned in each region the targets name.
  const std::vector<std::string> regions = document.Spec.Regions();
  std::vector<std::string> warnings;
  // Runs at least once. With no regions the single pass uses an empty region, so planAppAction
  // still gets to refuse a document without targets.
  for (std::size_t r = 0; r < std::max<std::size_t>(regions.size(), 1); ++r) {
    const std::string region = r < regions.size() ? regions[r] : std::string();
    Result<AppPlan> app =
        planAppAction(*client_, changesOut_, ctx, document, options, region, regions.size() > 1);
    if (!app) return failed(app.error(), app.error());
    // The first region's app goes into AppAction and the others into OtherRegionApps, in region
    // order.
    if (r == 0) {
      plan->AppAction = std::move(app->action);
    } else {
      plan->OtherRegionApps.push_back(std::move(app->action));
    }
    for (std::string& w : app->warnings) {
      // The warning about a changed manifest does not name a region, so two regions would give the
      // same sentence twice; it is kept once.
      if (std::ranges::find(warnings, w) == warnings.end()) warnings.push_back(std::move(w));
    }
  }

  Result<std::vector<InstanceAction>> instances = planInstanceActions(*client_, ctx, document, options);
  if (!instances) return failed(instances.error(), instances.error());
  plan->InstanceActions = std::move(*instances);

  const bool retires = RetiresOtherVersions(document.Spec.GetDeploymentStrategy());
  plan->RetiresOtherVersions = retires;
  // After the app's and the instances' own queries, so their order stays as it was.
  const bool creates = std::ranges::any_of(plan->AppActions(),
                                           [](const AppAction* a) { return a->Type == ActionType::Create; });
  // The lineage is read only if it is needed: for a strategy that retires other versions, or when
  // an app is to be created. A plan that only updates under another strategy saves these queries,
  // and a skipped state check skips them as well.
  if (lineage_ && !options.SkipStateCheck && (retires || creates)) {
    Result<VersionLineage> lineage =
        ReadLineage(*lineage_, ctx, document, options.Timeout, options.Activities);
    if (lineage) {
      // If the lineage is not read, plan->Lineage keeps its default value.
      plan->Lineage = std::move(*lineage);
    } else if (retires) {
      // What it retires must be known.
      return failed(lineage.error(), lineage.error());
    } else {
      // Only a warning depends on it.
      const Error cause = lineage.error().Cause().value_or(lineage.error());
      warnings.push_back(fmt::format("could not read the other versions of {}: {}", document.Metadata.Name,
                                     cause.Message()));
    }
  }

  // Has to follow the lineage step, so that the retirements are counted on the finished plan. The
  // summary is generated after the totals are set.
  calculatePlanMetadata(*plan);
  plan->Summary = plan->GenerateSummary();

  // Checked last, on the complete plan; a plan that fails is not handed out, and the warnings
  // gathered so far go with it.
  if (Result<void> valid = plan->Validate(); !valid) {
    // The result names the stage; the error returned beside it is the bare validation error.
    return failed(Wrapf(valid.error(), "invalid deployment plan: {}"), valid.error());
  }
  return Outcome<PlanResult>{
      .Value = PlanResult{.Plan = std::move(plan), .Error = std::nullopt, .Warnings = std::move(warnings)},
      .Err = std::nullopt};
}

}  // namespace ulvane::apply
