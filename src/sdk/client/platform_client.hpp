#pragma once
// The platform client of either API version: every operation is one POST to BaseURL + path
// through a transport built for that call, its status judged by one table per operation, its
// body read by the version's Dialect. Built by v1::NewClient / v2::NewClient (and the
// ...WithCredentials forms).
//
// Thread safety: the record and the dialect are fixed at construction; operations may run on
// several threads at once. They share only the HTTP client and the authentication provider,
// both safe for concurrent use.
//
// Errors every operation may return (OP is the operation's name):
//   "OP failed: %w" around a transport failure (Transport::Call's texts, login failures included);
//   an APIError for a refused request (status 400 or above, unless the table says otherwise),
//     not wrapped: StatusCode = the status, Messages = ["OP failed with status N", whole body
//     text (also when empty)], Body = the body, Code empty. A redirect (status 300 to 399) is
//     refused the same way: it is not followed, so the operation did not happen;
//   "OP failed to parse response: %w" around a failure while reading a success body, including
//     an APIError the stream reported.
// Statuses the transport retries until it gives up (408, 429, 5xx by default) arrive as
// transport failures, never as APIErrors.
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "sdk/client/client.hpp"
#include "sdk/client/dialect.hpp"
#include "sdk/codec/api_version.hpp"
#include "sdk/platform.hpp"
#include "sdk/records.hpp"

namespace ulvane::sdk {

// What a deletion the platform accepted did: a 404 answer counts as success, as nothing is left.
enum class Removal { Deleted, WasAbsent };

class PlatformClient final : public ApplyClient, public DeletionClient, public LineageClient {
 public:
  PlatformClient(Client record, std::unique_ptr<const Dialect> dialect);

  // The record as built; never changes.
  const Client& Settings() const { return record_; }
  ApiVersion Version() const { return dialect_->Version(); }

  // "/api/v1/auth/ctrl/CreateApp" with the input as given. Success (status below 300, body not
  // read) logs "CreateApp: ORG/NAME version VERSION created successfully". 404 is a refusal.
  Result<void> CreateApp(const Context& ctx, const NewAppInput& input) override;

  // "/api/v1/auth/ctrl/ShowApp" with an AppFilter holding only the key. The first app of the
  // answer. 404, or an answer without apps: "app ORG/NAME version VERSION in region REGION:
  // resource not found", wrapping ErrResourceNotFound.
  Result<App> ShowApp(const Context& ctx, const AppKey& key, const std::string& region) override;

  // As ShowApp, a search: empty key parts match anything. Every app of the answer, logged as
  // "ShowApps: found N apps matching criteria"; 404 is an empty list (not logged).
  Result<std::vector<App>> ShowApps(const Context& ctx, const AppKey& key,
                                    const std::string& region) override;
  // ShowApps with each app handed to `sink` while the answer is read, instead of gathered (a
  // long list is then never held as records); the number of apps, or the same errors. What
  // the sink took is the answer only when this succeeds.
  Result<std::size_t> ShowApps(const Context& ctx, const AppKey& key, const std::string& region,
                               RecordSink<App>& sink);

  // "/api/v1/auth/ctrl/DeleteApp" with the version's body. 404 counts as deleted. Success (body
  // not read) logs "DeleteApp: ORG/NAME version VERSION deleted successfully".
  Result<void> DeleteApp(const Context& ctx, const AppKey& key, const std::string& region) override;
  // DeleteApp, telling a deletion from a 404 answer (nothing was there).
  Result<Removal> RemoveApp(const Context& ctx, const AppKey& key, const std::string& region);

  // "/api/v1/auth/ctrl/CreateAppInst" with the input as given. The answer stream is read and its
  // records discarded; a failure it reports is an error. Success logs
  // "CreateAppInstance: ORG/NAME created successfully". 404 is a refusal.
  Result<void> CreateAppInstance(const Context& ctx, const NewAppInstanceInput& input) override;

  // "/api/v1/auth/ctrl/ShowAppInst" with the version's filter. The first instance of the answer.
  // 404: "app instance ORG/NAME: resource not found"; an answer without instances: "app instance
  // ORG/NAME in region REGION: resource not found"; both wrap ErrResourceNotFound.
  Result<AppInstance> ShowAppInstance(const Context& ctx, const AppInstanceKey& key, const AppKey& appKey,
                                      const std::string& region) override;

  // "/api/v1/auth/ctrl/ShowAppInst" with an AppInstanceFilter of the instance key and the app
  // key, a search. Every instance of the answer, logged as "ShowAppInstances: found N app
  // instances matching criteria"; 404 is an empty list (not logged).
  Result<std::vector<AppInstance>> ShowAppInstances(const Context& ctx, const AppInstanceKey& key,
                                                    const AppKey& appKey, const std::string& region) override;
  // ShowAppInstances into `sink`, as ShowApps above.
  Result<std::size_t> ShowAppInstances(const Context& ctx, const AppInstanceKey& key, const AppKey& appKey,
                                       const std::string& region, RecordSink<AppInstance>& sink);

  // "/api/v1/auth/ctrl/DeleteAppInst" with the version's body. 404 counts as deleted. Success
  // (body not read) logs "DeleteAppInstance: ORG/NAME deleted successfully".
  Result<void> DeleteAppInstance(const Context& ctx, const AppInstanceKey& key,
                                 const std::string& region) override;
  // DeleteAppInstance, telling a deletion from a 404 answer.
  Result<Removal> RemoveAppInstance(const Context& ctx, const AppInstanceKey& key, const std::string& region);

  // "/api/v1/auth/ctrl/UpdateApp" with the input as given; handled like CreateApp. Success logs
  // "UpdateApp: ORG/NAME version VERSION updated successfully".
  Result<void> UpdateApp(const Context& ctx, const UpdateAppInput& input) override;

  // "/api/v1/auth/ctrl/UpdateAppInst" with the input as given; handled like CreateAppInstance.
  // Success logs "UpdateAppInstance: ORG/NAME updated successfully".
  Result<void> UpdateAppInstance(const Context& ctx, const UpdateAppInstanceInput& input) override;

  // "/api/v1/auth/ctrl/RefreshAppInst" with {"region":..,"appinst":{"key":..}}; handled like
  // CreateAppInstance. Success logs "RefreshAppInstance: ORG/NAME refreshed successfully".
  Result<void> RefreshAppInstance(const Context& ctx, const AppInstanceKey& key, const std::string& region);

 private:
  http::Transport getTransport(http::CallPurpose purpose) const;
  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) const {
    if (record_.Logger) record_.Logger->Printf(format, std::forward<Args>(args)...);
  }
  // One POST of `body` (a record, or a RequestBody of the version) to BaseURL + `path`, the
  // answer's body going to `sink` when it takes it; a transport failure comes back as
  // "OPERATION failed: %w" (OPERATION: purpose.operation). Queries run under the whole-request
  // limit; creations, updates and deletions under the idle limit (their answers carry progress). Defined
  // where it is used.
  template <typename Body>
  Result<http::HttpResponse> post(const Context& ctx, std::string_view path, const Body& body,
                                  const http::CallPurpose& purpose, http::BodySink* sink = nullptr) const;
  // The create, update and refresh of an instance: POST, then a refusal for 400 and above, else
  // the instance stream read and judged; logs "OPERATION: ORG/NAME VERB successfully".
  template <typename Body>
  Result<void> changeInstance(const Context& ctx, std::string_view path, const Body& body,
                              std::string_view operation, const AppInstanceKey& key,
                              std::string_view verb) const;
  // The create and update of an app: POST, a refusal for 400 and above, else success with the
  // body unread; logs "OPERATION: ORG/NAME version VERSION VERB successfully".
  template <typename Body>
  Result<void> changeApp(const Context& ctx, std::string_view path, const Body& body,
                         std::string_view operation, const AppKey& key, std::string_view verb) const;

  const Client record_;
  const std::unique_ptr<const Dialect> dialect_;
};

// A client speaking `dialect`'s version over the record NewClientRecord(baseURL, authProvider,
// options) builds. The v1 and v2 constructors call this with their own dialect.
std::shared_ptr<PlatformClient> NewPlatformClient(std::string_view baseURL,
                                                  http::AuthProviderPtr authProvider,
                                                  const std::vector<Option>& options,
                                                  std::unique_ptr<const Dialect> dialect);

// The APIError of a refused request (see above), as an error carrying it as payload.
Error handleErrorResponse(const http::HttpResponse& response, std::string_view operation);

}  // namespace ulvane::sdk
