#pragma once
// Fingerprints of what the planner read: each read it made (what it asked, where) and, of each
// record the answer held, the fields that planning and the strategies depend on, the manifest as
// its SHA-256 digest only. The planner is deterministic given the file and these reads, so a plan
// made again over reads whose fingerprints all match is the plan made before.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "sdk/platform.hpp"
#include "sdk/records.hpp"

namespace ulvane::status {

struct PrintField {
  std::string name;  // "flavor", "manifest sha256", ...
  std::string value;
};

// One platform record.
struct RecordPrint {
  std::string resource;  // "app" or "instance"
  std::string organization;
  std::string name;
  std::string version;      // an app's
  std::string cloudletOrg;  // an instance's
  std::string cloudlet;
  std::vector<PrintField> fields;
  std::string sha256;  // of the fields, in order

  // "app NAME VERSION" or "ORG:CLOUDLET: instance NAME".
  std::string Label() const;
};

// One read: what was asked and the records of its answer.
struct ReadPrint {
  std::string read;  // "app", "instance" (one record or none), "apps", "instances" (searches)
  std::string region;
  std::string organization;
  std::string name;
  std::string version;
  std::string cloudletOrg;
  std::string cloudlet;
  bool found = false;  // one record's read: it exists (false: a fingerprint of its absence)
  std::vector<RecordPrint> records;

  // What was asked, as the differences name it.
  std::string Label() const;
};

RecordPrint PrintOf(const sdk::App& app);
RecordPrint PrintOf(const sdk::AppInstance& instance);

// SHA-256 of `text` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view text);

// The differences between the reads made for a plan and the same reads made now, one line each:
// "ORG:CLOUDLET: instance NAME changed since the plan: flavor m4.small -> m4.large", "... appeared
// since the plan", "... is gone since the plan", and reads made only once of the two. Each line
// once, in the order of the saved reads.
std::vector<std::string> CompareReads(const std::vector<ReadPrint>& saved, const std::vector<ReadPrint>& now);

// The planner's view of the platform that fingerprints every read it passes on; every change is
// refused (planning only reads). Thread-safe.
class RecordingClient final : public sdk::ApplyClient, public sdk::LineageClient {
 public:
  RecordingClient(std::shared_ptr<sdk::ApplyClient> apply, std::shared_ptr<sdk::LineageClient> lineage)
      : apply_(std::move(apply)), lineage_(std::move(lineage)) {}

  // The reads made so far, in the order they were made. A read that failed (other than
  // not-found) is not among them: planning fails with it.
  std::vector<ReadPrint> Reads() const;

  Result<sdk::App> ShowApp(const Context& ctx, const sdk::AppKey& key, const std::string& region) override;
  Result<sdk::AppInstance> ShowAppInstance(const Context& ctx, const sdk::AppInstanceKey& key,
                                           const sdk::AppKey& appKey, const std::string& region) override;
  Result<std::vector<sdk::App>> ShowApps(const Context& ctx, const sdk::AppKey& key,
                                         const std::string& region) override;
  Result<std::vector<sdk::AppInstance>> ShowAppInstances(const Context& ctx, const sdk::AppInstanceKey& key,
                                                         const sdk::AppKey& appKey,
                                                         const std::string& region) override;

  Result<void> CreateApp(const Context&, const sdk::NewAppInput&) override;
  Result<void> CreateAppInstance(const Context&, const sdk::NewAppInstanceInput&) override;
  Result<void> DeleteApp(const Context&, const sdk::AppKey&, const std::string&) override;
  Result<void> DeleteAppInstance(const Context&, const sdk::AppInstanceKey&, const std::string&) override;
  Result<void> UpdateApp(const Context&, const sdk::UpdateAppInput&) override;
  Result<void> UpdateAppInstance(const Context&, const sdk::UpdateAppInstanceInput&) override;

 private:
  void record(ReadPrint read);

  std::shared_ptr<sdk::ApplyClient> apply_;
  std::shared_ptr<sdk::LineageClient> lineage_;
  mutable std::mutex mu_;
  std::vector<ReadPrint> reads_;
};

}  // namespace ulvane::status

namespace ulvane::sdk {

template <>
inline constexpr auto kFields<status::PrintField> =
    RecordFields("PrintField", Field("Name", "name", &status::PrintField::name),
                 Field("Value", "value", &status::PrintField::value));

template <>
inline constexpr auto kFields<status::RecordPrint> =
    RecordFields("RecordPrint", Field("Resource", "resource", &status::RecordPrint::resource),
                 Field("Organization", "organization", &status::RecordPrint::organization),
                 Field("Name", "name", &status::RecordPrint::name),
                 Field("Version", "version", &status::RecordPrint::version).Omit(),
                 Field("CloudletOrg", "cloudlet_org", &status::RecordPrint::cloudletOrg).Omit(),
                 Field("Cloudlet", "cloudlet", &status::RecordPrint::cloudlet).Omit(),
                 Field("Fields", "fields", &status::RecordPrint::fields),
                 Field("Sha256", "sha256", &status::RecordPrint::sha256));

template <>
inline constexpr auto kFields<status::ReadPrint> =
    RecordFields("ReadPrint", Field("Read", "read", &status::ReadPrint::read),
                 Field("Region", "region", &status::ReadPrint::region),
                 Field("Organization", "organization", &status::ReadPrint::organization),
                 Field("Name", "name", &status::ReadPrint::name).Omit(),
                 Field("Version", "version", &status::ReadPrint::version).Omit(),
                 Field("CloudletOrg", "cloudlet_org", &status::ReadPrint::cloudletOrg).Omit(),
                 Field("Cloudlet", "cloudlet", &status::ReadPrint::cloudlet).Omit(),
                 Field("Found", "found", &status::ReadPrint::found),
                 Field("Records", "records", &status::ReadPrint::records));

}  // namespace ulvane::sdk
