#pragma once
// The narrow views of the platform client that the engines depend on. They live here, below the
// engines, so that sdk/ never includes an engine header; each engine names its view with a
// `using` of its own. Both API-version clients implement both views. The records are the shared
// record set; which fields travel on the wire is decided by the client's API version.
//
// Every operation takes the caller's context first (deadline and cancellation) and may be called
// from several threads at once on the same object.
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "sdk/records.hpp"

namespace ulvane::sdk {

// What the apply engine uses: planning (the two queries) and execution (the rest). Operations
// are listed in the engine's slot order.
class ApplyClient {
 public:
  virtual ~ApplyClient() = default;

  virtual Result<void> CreateApp(const Context& ctx, const NewAppInput& input) = 0;
  virtual Result<void> CreateAppInstance(const Context& ctx, const NewAppInstanceInput& input) = 0;
  // Succeeds when the app is already gone.
  virtual Result<void> DeleteApp(const Context& ctx, const AppKey& key, const std::string& region) = 0;
  // Succeeds when the instance is already gone.
  virtual Result<void> DeleteAppInstance(const Context& ctx, const AppInstanceKey& key,
                                         const std::string& region) = 0;
  // The first matching app; an error wrapping ErrResourceNotFound when there is none.
  virtual Result<App> ShowApp(const Context& ctx, const AppKey& key, const std::string& region) = 0;
  // The first matching instance; an error wrapping ErrResourceNotFound when there is none.
  virtual Result<AppInstance> ShowAppInstance(const Context& ctx, const AppInstanceKey& key,
                                              const AppKey& appKey, const std::string& region) = 0;
  virtual Result<void> UpdateApp(const Context& ctx, const UpdateAppInput& input) = 0;
  virtual Result<void> UpdateAppInstance(const Context& ctx, const UpdateAppInstanceInput& input) = 0;
};

// What the deletion engine uses: two queries for planning, two deletions for execution.
class DeletionClient {
 public:
  virtual ~DeletionClient() = default;

  // Succeeds when the app is already gone.
  virtual Result<void> DeleteApp(const Context& ctx, const AppKey& key, const std::string& region) = 0;
  // Succeeds when the instance is already gone.
  virtual Result<void> DeleteAppInstance(const Context& ctx, const AppInstanceKey& key,
                                         const std::string& region) = 0;
  // The first matching app; an error wrapping ErrResourceNotFound when there is none.
  virtual Result<App> ShowApp(const Context& ctx, const AppKey& key, const std::string& region) = 0;
  // Every matching instance (empty parts of the keys match anything); an empty list when the
  // platform answers 404.
  virtual Result<std::vector<AppInstance>> ShowAppInstances(const Context& ctx, const AppInstanceKey& key,
                                                            const AppKey& appKey,
                                                            const std::string& region) = 0;
};

// What the planner and status read about the app's other versions: two searches, in which empty
// key parts match anything.
class LineageClient {
 public:
  virtual ~LineageClient() = default;

  // Every matching app; an empty list when the platform answers 404.
  virtual Result<std::vector<App>> ShowApps(const Context& ctx, const AppKey& key,
                                            const std::string& region) = 0;
  // Every matching instance; an empty list when the platform answers 404.
  virtual Result<std::vector<AppInstance>> ShowAppInstances(const Context& ctx, const AppInstanceKey& key,
                                                            const AppKey& appKey,
                                                            const std::string& region) = 0;
};

}  // namespace ulvane::sdk
