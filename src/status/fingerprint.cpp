/*
 * Turns platform answers into comparable prints and reports how two sets of them differ.
 * RecordingClient forwards each show call to one of its two clients, then stores the question
 * together with a print of each record that came back. PrintOf fills a record's fields and seals
 * them with a SHA-256 digest. CompareReads pairs saved reads with current ones by what was asked,
 * pairs their records by key, and looks at single fields only where the digests differ. The change
 * calls return one fixed error without reaching either client.
 */
#include "status/fingerprint.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <fmt/format.h>

#include "sdk/errors.hpp"

namespace ulvane::status {
namespace {

std::string rules(const std::optional<std::vector<sdk::SecurityRule>>& list) {
  if (!list) return "";
  std::string out;
  for (const sdk::SecurityRule& r : *list) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}-{} to {}", r.Protocol, r.PortRangeMin, r.PortRangeMax, r.RemoteCIDR);
  }
  return out;
}

// Has to run after the fields are complete, since later edits would leave the digest stale. The
// digest covers names, values and their order: renaming, adding or moving a field in PrintOf makes
// records differ from prints saved earlier, even when the platform did not change.
void seal(RecordPrint& print) {
  std::string text;
  for (const PrintField& f : print.fields) text += fmt::format("{}={}\n", f.name, f.value);
  print.sha256 = Sha256Hex(text);
}

std::string appLabel(const std::string& name, const std::string& version) {
  return fmt::format("app {} {}", name, version);
}

std::string instanceLabel(const std::string& cloudletOrg, const std::string& cloudlet,
                          const std::string& name) {
  return fmt::format("{}:{}: instance {}", cloudletOrg, cloudlet, name);
}

// A read's identity: the same question asked of the same region.
std::string identity(const ReadPrint& r) {
  // Parts that were not asked stay as empty lines, so each value keeps its position and a name
  // cannot be taken for a version. The found flag and the records are left out because they are
  // the answer, which may differ between two reads of the same identity.
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}", r.read, r.region, r.organization, r.name, r.version,
                     r.cloudletOrg, r.cloudlet);
}

std::string recordIdentity(const RecordPrint& r) {
  // Carries no region: it is compared only between two reads whose identities, region included,
  // already match.
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", r.resource, r.organization, r.name, r.version, r.cloudletOrg,
                     r.cloudlet);
}

// Lists what differs as "flavor m4.small -> m4.large", comma separated: first the current fields
// in their order, then those that only the older print has. CompareReads calls it when the digests
// differ, yet there may be no value to show, for example when the fields were only reordered; the
// fallback text then keeps the line from ending in nothing.
std::string fieldChanges(const RecordPrint& was, const RecordPrint& now) {
  std::map<std::string, std::string> before;
  for (const PrintField& f : was.fields) before[f.name] = f.value;
  std::string out;
  auto shown = [](const std::string& v) { return v.empty() ? std::string("(none)") : v; };
  std::set<std::string> seen;
  for (const PrintField& f : now.fields) {
    seen.insert(f.name);
    auto it = before.find(f.name);
    // A field the older print lacks counts as empty, so a new field with an empty value is not
    // listed, and one with a value shows as "(none) -> value".
    const std::string old = it == before.end() ? std::string() : it->second;
    if (old == f.value) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {} -> {}", f.name, shown(old), shown(f.value));
  }
  // Fields dropped since the older print never come up in the loop above, which walks only the
  // current ones.
  for (const PrintField& f : was.fields) {
    if (seen.contains(f.name)) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {} -> (none)", f.name, shown(f.value));
  }
  return out.empty() ? std::string("its fingerprint differs") : out;
}

Error readOnly() {
  return Error("planning only reads");
}

}  // namespace

// Any resource other than "app" is labelled as an instance.
std::string RecordPrint::Label() const {
  return resource == "app" ? appLabel(name, version) : instanceLabel(cloudletOrg, cloudlet, name);
}

std::string ReadPrint::Label() const {
  if (read == "app") return appLabel(name, version);
  if (read == "instance") return instanceLabel(cloudletOrg, cloudlet, name);
  // Both search labels leave out the version and cloudlet that were asked, though identity() tells
  // such searches apart.
  if (read == "apps") return fmt::format("the search for versions of app {} in {}", name, region);
  return fmt::format("the search for instances of app {} in {}", name, region);
}

// Returns an empty string if the digest cannot be computed.
std::string Sha256Hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half of the byte first, then the low half: 0xa7 gives "a7", and the 32 bytes of SHA-256
    // give 64 digits.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

// The cloudlet members stay empty for an app. The key goes into the identity members and not into
// the fields, so the digest covers only what can change while the record remains the same one.
RecordPrint PrintOf(const sdk::App& app) {
  RecordPrint p;
  p.resource = "app";
  p.organization = app.Key.Organization;
  p.name = app.Key.Name;
  p.version = app.Key.Version;
  p.fields = {
      {"deployment", app.Deployment},
      {"image type", app.ImageType},
      {"image", app.ImagePath},
      {"access ports", app.AccessPorts},
      {"default flavor", app.DefaultFlavor.Name},
      {"deployment generator", app.DeploymentGenerator},
      // The manifest may carry what must not be copied anywhere: its digest stands for it.
      {"manifest sha256", Sha256Hex(app.DeploymentManifest)},
      {"outbound connections", rules(app.RequiredOutboundConnections)},
      {"allow serverless", app.AllowServerless ? "true" : "false"},
      {"created at", app.CreatedAt},
      {"updated at", app.UpdatedAt},
  };
  seal(p);
  return p;
}

// State and power state are part of the digest, so an instance that merely moved to another state
// since the plan is reported as changed.
RecordPrint PrintOf(const sdk::AppInstance& instance) {
  RecordPrint p;
  p.resource = "instance";
  p.organization = instance.Key.Organization;
  p.name = instance.Key.Name;
  p.cloudletOrg = instance.Key.CloudletKey.Organization;
  p.cloudlet = instance.Key.CloudletKey.Name;
  p.fields = {
      {"app",
       fmt::format("{}/{}/{}", instance.AppKey.Organization, instance.AppKey.Name, instance.AppKey.Version)},
      {"flavor", instance.Flavor.Name},
      {"state", instance.State},
      {"power state", instance.PowerState},
      {"created at", instance.CreatedAt},
  };
  seal(p);
  return p;
}

std::vector<std::string> CompareReads(const std::vector<ReadPrint>& saved,
                                      const std::vector<ReadPrint>& now) {
  std::vector<std::string> out;
  // Drops a line already present. The same app can be covered by both a single read and a search,
  // and its change would otherwise be listed twice.
  auto add = [&](std::string line) {
    if (std::ranges::find(out, line) == out.end()) out.push_back(std::move(line));
  };
  std::map<std::string, const ReadPrint*> nowByIdentity;
  // The map points into `now`, which must stay unmodified while it is used. If a question was
  // asked more than once, emplace keeps the first answer and ignores the later ones.
  for (const ReadPrint& r : now) nowByIdentity.emplace(identity(r), &r);
  std::set<std::string> savedIdentities;
  for (const ReadPrint& was : saved) {
    savedIdentities.insert(identity(was));
    auto it = nowByIdentity.find(identity(was));
    if (it == nowByIdentity.end()) {
      add(fmt::format("{} was read for the plan, and planning now does not read it", was.Label()));
      continue;
    }
    const ReadPrint& is = *it->second;
    // Only single-record reads are settled by the flag alone. A search that went from two records
    // to none goes on to the loops below, which name each of the two as gone.
    if (was.found != is.found && (was.read == "app" || was.read == "instance")) {
      add(fmt::format("{} {} since the plan", was.Label(), is.found ? "appeared" : "is gone"));
      continue;
    }
    std::map<std::string, const RecordPrint*> records;
    // Keyed by record, so a search that returns the same records in another order shows no
    // difference.
    for (const RecordPrint& r : is.records) records.emplace(recordIdentity(r), &r);
    std::set<std::string> wasRecords;
    for (const RecordPrint& r : was.records) {
      wasRecords.insert(recordIdentity(r));
      auto found = records.find(recordIdentity(r));
      if (found == records.end()) {
        add(fmt::format("{} is gone since the plan", r.Label()));
      } else if (found->second->sha256 != r.sha256) {
        add(fmt::format("{} changed since the plan: {}", r.Label(), fieldChanges(r, *found->second)));
      }
    }
    // The loop above starts from the saved records and cannot notice new ones; this pass finds
    // them.
    for (const RecordPrint& r : is.records) {
      if (!wasRecords.contains(recordIdentity(r))) add(fmt::format("{} appeared since the plan", r.Label()));
    }
  }
  // Reads made only now come last, in the order of `now`, since they have no place among the saved
  // ones.
  for (const ReadPrint& r : now) {
    if (!savedIdentities.contains(identity(r)))
      add(fmt::format("{} is read now, and was not read for the plan", r.Label()));
  }
  return out;
}

void RecordingClient::record(ReadPrint read) {
  // The lock covers just the append. The platform call has already returned by then, so concurrent
  // reads do not wait for one another, and they are stored in the order they finished.
  std::lock_guard lock(mu_);
  reads_.push_back(std::move(read));
}

std::vector<ReadPrint> RecordingClient::Reads() const {
  // Returns a copy made under the lock, so the caller can go through it while further reads are
  // recorded.
  std::lock_guard lock(mu_);
  return reads_;
}

Result<sdk::App> RecordingClient::ShowApp(const Context& ctx, const sdk::AppKey& key,
                                          const std::string& region) {
  Result<sdk::App> answer = apply_->ShowApp(ctx, key, region);
  // Not-found is an answer too: it is stored with found false and no records, which lets
  // CompareReads report that the app appeared later. Other errors leave no print and go back to
  // the caller unchanged.
  if (answer || sdk::IsNotFound(answer.error())) {
    ReadPrint r{.read = "app",
                .region = region,
                .organization = key.Organization,
                .name = key.Name,
                .version = key.Version,
                .cloudletOrg = {},
                .cloudlet = {},
                .found = answer.has_value(),
                .records = {}};
    if (answer) r.records.push_back(PrintOf(*answer));
    record(std::move(r));
  }
  return answer;
}

Result<sdk::AppInstance> RecordingClient::ShowAppInstance(const Context& ctx, const sdk::AppInstanceKey& key,
                                                          const sdk::AppKey& appKey,
                                                          const std::string& region) {
  Result<sdk::AppInstance> answer = apply_->ShowAppInstance(ctx, key, appKey, region);
  // Same rule as ShowApp. `appKey` is passed on but is not part of the question stored; the app of
  // an instance that was found appears in its "app" field.
  if (answer || sdk::IsNotFound(answer.error())) {
    ReadPrint r{.read = "instance",
                .region = region,
                .organization = key.Organization,
                .name = key.Name,
                .version = {},
                .cloudletOrg = key.CloudletKey.Organization,
                .cloudlet = key.CloudletKey.Name,
                .found = answer.has_value(),
                .records = {}};
    if (answer) r.records.push_back(PrintOf(*answer));
    record(std::move(r));
  }
  return answer;
}

Result<std::vector<sdk::App>> RecordingClient::ShowApps(const Context& ctx, const sdk::AppKey& key,
                                                        const std::string& region) {
  auto answer = lineage_->ShowApps(ctx, key, region);
  // An empty result is a successful search, stored with found false. Any error leaves no print.
  if (answer) {
    ReadPrint r{.read = "apps",
                .region = region,
                .organization = key.Organization,
                .name = key.Name,
                .version = key.Version,
                .cloudletOrg = {},
                .cloudlet = {},
                .found = !answer->empty(),
                .records = {}};
    for (const sdk::App& app : *answer) r.records.push_back(PrintOf(app));
    record(std::move(r));
  }
  return answer;
}

Result<std::vector<sdk::AppInstance>> RecordingClient::ShowAppInstances(const Context& ctx,
                                                                        const sdk::AppInstanceKey& key,
                                                                        const sdk::AppKey& appKey,
                                                                        const std::string& region) {
  auto answer = lineage_->ShowAppInstances(ctx, key, appKey, region);
  if (answer) {
    // Filed under the app searched for, with the cloudlet taken from the instance key. The
    // instance key's own organization and name are not stored.
    ReadPrint r{.read = "instances",
                .region = region,
                .organization = appKey.Organization,
                .name = appKey.Name,
                .version = appKey.Version,
                .cloudletOrg = key.CloudletKey.Organization,
                .cloudlet = key.CloudletKey.Name,
                .found = !answer->empty(),
                .records = {}};
    for (const sdk::AppInstance& inst : *answer) r.records.push_back(PrintOf(inst));
    record(std::move(r));
  }
  return answer;
}

// This and the other change calls ignore their arguments and fail at once, so a planner that tried
// to write would get an error and the platform would stay untouched.
Result<void> RecordingClient::CreateApp(const Context&, const sdk::NewAppInput&) {
  return Fail(readOnly());
}
Result<void> RecordingClient::CreateAppInstance(const Context&, const sdk::NewAppInstanceInput&) {
  return Fail(readOnly());
}
Result<void> RecordingClient::DeleteApp(const Context&, const sdk::AppKey&, const std::string&) {
  return Fail(readOnly());
}
Result<void> RecordingClient::DeleteAppInstance(const Context&, const sdk::AppInstanceKey&,
                                                const std::string&) {
  return Fail(readOnly());
}
Result<void> RecordingClient::UpdateApp(const Context&, const sdk::UpdateAppInput&) {
  return Fail(readOnly());
}
Result<void> RecordingClient::UpdateAppInstance(const Context&, const sdk::UpdateAppInstanceInput&) {
  return Fail(readOnly());
}

}  // namespace ulvane::status
