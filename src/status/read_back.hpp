#pragma once
// The planner's view of the platform during `status`: the answers read before, replayed, so that
// the planner decides "in sync" over exactly what was read, as it decides for `apply`.
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "sdk/platform.hpp"
#include "sdk/records.hpp"

namespace ulvane::status {

// One read of an instance: what was asked and what came back.
struct InstanceRead {
  sdk::AppInstanceKey key;
  std::string region;
  Result<sdk::AppInstance> answer;
};

struct AppRead {
  sdk::AppKey key;
  std::string region;
  Result<sdk::App> answer;
};

// Answers the planner's two queries from the reads made before, and nothing else: a query for
// anything not read fails, and every change is refused. A failed read shows as absent (its entry
// in the report says it failed), so one failure does not hide the comparison of the rest. Holds
// references: `apps` and `instances` must outlive it.
class ReadBack final : public sdk::ApplyClient {
 public:
  // One read of the app per region the file names.
  ReadBack(const std::vector<AppRead>& apps, const std::vector<InstanceRead>& instances)
      : apps_(apps), instances_(instances) {}

  Result<sdk::App> ShowApp(const Context&, const sdk::AppKey& key, const std::string& region) override;
  Result<sdk::AppInstance> ShowAppInstance(const Context&, const sdk::AppInstanceKey& key, const sdk::AppKey&,
                                           const std::string& region) override;

  Result<void> CreateApp(const Context&, const sdk::NewAppInput&) override;
  Result<void> CreateAppInstance(const Context&, const sdk::NewAppInstanceInput&) override;
  Result<void> DeleteApp(const Context&, const sdk::AppKey&, const std::string&) override;
  Result<void> DeleteAppInstance(const Context&, const sdk::AppInstanceKey&, const std::string&) override;
  Result<void> UpdateApp(const Context&, const sdk::UpdateAppInput&) override;
  Result<void> UpdateAppInstance(const Context&, const sdk::UpdateAppInstanceInput&) override;

 private:
  const std::vector<AppRead>& apps_;
  const std::vector<InstanceRead>& instances_;
};

}  // namespace ulvane::status
