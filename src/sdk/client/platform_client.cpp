/*
 * Carries out app and app instance operations as POST requests. A body, built by the dialect where
 * the versions differ, goes through post, which sends it on a transport made for that call; the
 * method then judges the status and only after that asks the reader for its result. Lists pass
 * their records through a counting sink into the caller's sink. A 404 is a not-found error for a
 * single lookup, zero records for a list, success for a deletion, and an ordinary failure for
 * creations, updates and refreshes.
 */
#include "sdk/client/platform_client.hpp"

#include <concepts>
#include <utility>
#include <variant>

#include "sdk/codec/json.hpp"
#include "sdk/errors.hpp"

namespace ulvane::sdk {

namespace {

constexpr std::string_view kCreateAppPath = "/api/v1/auth/ctrl/CreateApp";
// Serves both ShowApp and ShowApps; the operation name in the log lines and errors tells the two
// apart.
constexpr std::string_view kShowAppPath = "/api/v1/auth/ctrl/ShowApp";
constexpr std::string_view kDeleteAppPath = "/api/v1/auth/ctrl/DeleteApp";
constexpr std::string_view kUpdateAppPath = "/api/v1/auth/ctrl/UpdateApp";
constexpr std::string_view kCreateAppInstPath = "/api/v1/auth/ctrl/CreateAppInst";
constexpr std::string_view kShowAppInstPath = "/api/v1/auth/ctrl/ShowAppInst";
constexpr std::string_view kDeleteAppInstPath = "/api/v1/auth/ctrl/DeleteAppInst";
constexpr std::string_view kUpdateAppInstPath = "/api/v1/auth/ctrl/UpdateAppInst";
constexpr std::string_view kRefreshAppInstPath = "/api/v1/auth/ctrl/RefreshAppInst";

// A redirect counts as refused too: the HTTP client does not follow it, so nothing was done,
// and calling it a success would report a deletion or creation that never happened.
bool refused(const http::HttpResponse& response) {
  return response.status >= 300;
}
// A 404 is also refused, so a caller that treats absence differently must test this first or
// exclude it from the refusal.
bool absent(const http::HttpResponse& response) {
  return response.status == 404;
}

http::CallPurpose queryOf(std::string_view operation) {
  return {
      .answer = http::AnswerKind::Query, .operation = std::string(operation), .where = {}, .traceBody = {}};
}

// Creations, updates and deletions: the answer carries the platform's progress while it works.
http::CallPurpose progressOf(std::string_view operation) {
  return {.answer = http::AnswerKind::Progress,
          .operation = std::string(operation),
          .where = {},
          .traceBody = {}};
}
// Instances can share one name, so the purpose also carries the cloudlet, in the form "org:name".
http::CallPurpose progressOf(std::string_view operation, const AppInstanceKey& key) {
  http::CallPurpose purpose = progressOf(operation);
  purpose.where = fmt::format("{}:{}", key.CloudletKey.Organization, key.CloudletKey.Name);
  return purpose;
}

// The format has one more "{}" than there are arguments: the last one takes the text of the cause.
Error parseFailure(const Error& cause, std::string_view operation) {
  return Wrapf(cause, "{} failed to parse response: {}", operation);
}

// ShowApp returns this both for a 404 and for a success without records, so its callers see one
// kind of absence.
Error appNotFound(const AppKey& key, const std::string& region) {
  return Wrapf(ErrResourceNotFound, "app {}/{} version {} in region {}: {}", key.Organization, key.Name,
               key.Version, region);
}

// Passes the records on and counts those of the last answer.
template <typename T>
struct Counted final : RecordSink<T> {
  explicit Counted(RecordSink<T>& next) : next(next) {}
  // For a part made by Fork. `owned` is declared before `next` and so is initialised first; with
  // the two members swapped, `next` would be bound through a pointer not yet set.
  explicit Counted(std::unique_ptr<RecordSink<T>> part) : owned(std::move(part)), next(*owned) {}
  // RecordReader calls this when an answer begins, so records of an attempt that broke off are not
  // counted again with those of the next.
  void Restart() override {
    count = 0;
    next.Restart();
  }
  void Add(T& record) override {
    ++count;
    next.Add(record);
  }
  // Each part gets a counter of its own over a fork of the next sink, so parts read on different
  // threads share no count.
  std::unique_ptr<RecordSink<T>> Fork() override { return std::make_unique<Counted>(next.Fork()); }
  void Join(std::unique_ptr<RecordSink<T>> part) override {
    // The cast holds because parts come from Fork, which makes nothing but Counted. With 2 records
    // counted here and 3 in the part, the count becomes 5; the inner sink goes to `next`, which
    // forked it.
    auto& counted = static_cast<Counted&>(*part);
    count += counted.count;
    next.Join(std::move(counted.owned));
  }
  std::unique_ptr<RecordSink<T>> owned;  // a part's own sink
  RecordSink<T>& next;
  std::size_t count = 0;
};

AppFilter appFilter(const AppKey& key, const std::string& region) {
  AppFilter filter;
  filter.App.Key = key;
  filter.Region = region;
  return filter;
}

}  // namespace

// Does not look at whether the status is a failure; callers test that first. The body is whole
// even when a reader was the call's sink, because RecordReader::Begin turns down a status of 300
// or more. A DeleteApp answered with 500 gives the messages "DeleteApp failed with status 500" and
// the body.
Error handleErrorResponse(const http::HttpResponse& response, std::string_view operation) {
  APIError err;
  err.StatusCode = response.status;
  err.Messages = {fmt::format("{} failed with status {}", operation, response.status), response.body};
  err.Body = response.body;
  err.UnansweredAttempts = response.unansweredAttempts;
  return ToError(std::move(err));
}

std::shared_ptr<PlatformClient> NewPlatformClient(std::string_view baseURL,
                                                  http::AuthProviderPtr authProvider,
                                                  const std::vector<Option>& options,
                                                  std::unique_ptr<const Dialect> dialect) {
  return std::make_shared<PlatformClient>(NewClientRecord(baseURL, std::move(authProvider), options),
                                          std::move(dialect));
}

// `dialect` must not be null: the operations use it without a check.
PlatformClient::PlatformClient(Client record, std::unique_ptr<const Dialect> dialect)
    : record_(std::move(record)), dialect_(std::move(dialect)) {}

// A new transport for each call, since the purpose is set on the transport itself: operations
// running at the same time on one client would otherwise overwrite each other's.
http::Transport PlatformClient::getTransport(http::CallPurpose purpose) const {
  auto transport = http::NewTransport(record_.RetryOpts, record_.HTTPClient, record_.AuthProvider,
                                      record_.Logger, record_.Hooks);
  transport.SetPurpose(std::move(purpose));
  return transport;
}

// Returns the response with its status unjudged, so every caller has to check for refusal itself.
// An error from here means that the call gave no response to judge.
template <typename Body>
Result<http::HttpResponse> PlatformClient::post(const Context& ctx, std::string_view path, const Body& body,
                                                const http::CallPurpose& purpose,
                                                http::BodySink* sink) const {
  // A view into `purpose`. getTransport receives a copy, so the view is still valid for the error
  // text at the end.
  const std::string_view operation = purpose.operation;
  auto transport = getTransport(purpose);
  const std::string url = record_.BaseURL + std::string(path);
  auto send = [&](const auto& record) { return transport.Call(ctx, "POST", url, record, Version(), sink); };
  Result<http::HttpResponse> response = [&] {
    // A body that depends on the API version arrives as a variant and is visited, so that Call
    // gets the concrete record; other bodies go to it directly.
    if constexpr (std::same_as<Body, RequestBody>) {
      return std::visit(send, body);
    } else {
      return send(body);
    }
  }();
  if (!response) return Fail(Wrapf(response.error(), "{} failed: {}", operation));
  return response;
}

// Shared by CreateApp and UpdateApp. No reader goes with the call: the status alone decides
// between success and failure, unlike in changeInstance.
template <typename Body>
Result<void> PlatformClient::changeApp(const Context& ctx, std::string_view path, const Body& body,
                                       std::string_view operation, const AppKey& key,
                                       std::string_view verb) const {
  http::CallPurpose purpose = progressOf(operation);
  // The trace body is set up only when there is a logger to write it, a function to change the
  // manifest, and a manifest to change.
  if (record_.Logger && record_.TracedManifest && !body.App.DeploymentManifest.empty()) {
    // The trace shows the same body with the manifest as the record's function shows it.
    purpose.traceBody = [&](std::string_view sent) {
      // A copy, because `body` itself is what post sends. The lambda holds references to this
      // call's arguments, which stay valid while post runs below.
      Body shown = body;
      shown.App.DeploymentManifest = record_.TracedManifest(body.App.DeploymentManifest);
      auto encoded = EncodeJSON(shown, Version());
      return encoded ? std::move(*encoded) : std::string(sent);
    };
  }
  auto response = post(ctx, path, body, purpose);
  if (!response) return Fail(response.error());
  if (refused(*response)) return Fail(handleErrorResponse(*response, operation));
  logf("{}: {}/{} version {} {} successfully", operation, key.Organization, key.Name, key.Version, verb);
  return Ok();
}

// Shared by the creation, update and refresh of an instance. The reader is the call's sink, so it
// takes the progress stream while the platform is still working.
template <typename Body>
Result<void> PlatformClient::changeInstance(const Context& ctx, std::string_view path, const Body& body,
                                            std::string_view operation, const AppInstanceKey& key,
                                            std::string_view verb) const {
  auto reader = dialect_->AppInstanceReader();
  auto response = post(ctx, path, body, progressOf(operation, key), reader.get());
  if (!response) return Fail(response.error());
  if (refused(*response)) return Fail(handleErrorResponse(*response, operation));
  // A status below 300 does not settle the outcome: a failure reported inside the stream comes out
  // here as an error. The records themselves are not used.
  if (auto parsed = reader->Records(*response); !parsed) {
    return Fail(parseFailure(parsed.error(), operation));
  }
  logf("{}: {}/{} {} successfully", operation, key.Organization, key.Name, verb);
  return Ok();
}

// The verb serves only the success log line, as in "CreateApp: org/app version 1.0 created
// successfully".
Result<void> PlatformClient::CreateApp(const Context& ctx, const NewAppInput& input) {
  return changeApp(ctx, kCreateAppPath, input, "CreateApp", input.App.Key, "created");
}

Result<void> PlatformClient::UpdateApp(const Context& ctx, const UpdateAppInput& input) {
  return changeApp(ctx, kUpdateAppPath, input, "UpdateApp", input.App.Key, "updated");
}

Result<App> PlatformClient::ShowApp(const Context& ctx, const AppKey& key, const std::string& region) {
  constexpr std::string_view op = "ShowApp";
  auto reader = dialect_->AppReader();
  auto response = post(ctx, kShowAppPath, appFilter(key, region), queryOf(op), reader.get());
  if (!response) return Fail(response.error());
  // Must come before the refusal check, which also matches 404 and would turn absence into an
  // APIError.
  if (absent(*response)) return Fail(appNotFound(key, region));
  if (refused(*response)) return Fail(handleErrorResponse(*response, op));
  auto apps = reader->Records(*response);
  if (!apps) return Fail(parseFailure(apps.error(), op));
  // A filter that matches nothing can also be answered with a success and no records. This check
  // also guards front() below, which needs at least one; when several match, the first is
  // returned.
  if (apps->empty()) return Fail(appNotFound(key, region));
  return std::move(apps->front());
}

// The sink form below with a gatherer as its sink. On failure the records gathered so far are
// dropped.
Result<std::vector<App>> PlatformClient::ShowApps(const Context& ctx, const AppKey& key,
                                                  const std::string& region) {
  RecordGatherer<App> apps;
  if (auto found = ShowApps(ctx, key, region, apps); !found) return Fail(found.error());
  return std::move(apps).Take();
}

// Returns the number of records passed to `sink`. On an error the sink may already hold some of
// them, so the caller must not take its content as a full list.
Result<std::size_t> PlatformClient::ShowApps(const Context& ctx, const AppKey& key, const std::string& region,
                                             RecordSink<App>& sink) {
  constexpr std::string_view op = "ShowApps";
  // Declared before the reader, which keeps a pointer to it, so that the reader is destroyed
  // first.
  Counted<App> counted(sink);
  auto reader = dialect_->AppReader();
  reader->SendTo(counted);
  auto response = post(ctx, kShowAppPath, appFilter(key, region), queryOf(op), reader.get());
  if (!response) return Fail(response.error());
  if (absent(*response)) {
    // The reader turns down a 404 without restarting the sink, so records left by an earlier
    // attempt would otherwise stay in a list reported as empty.
    counted.Restart();
    return 0;
  }
  if (refused(*response)) return Fail(handleErrorResponse(*response, op));
  // The count is complete only after this: Read finishes the stream, and a body that was not
  // streamed passes through the sink only here.
  if (auto read = reader->Read(*response); !read) return Fail(parseFailure(read.error(), op));
  logf("ShowApps: found {} apps matching criteria", counted.count);
  return counted.count;
}

// Drops the difference between deleted and already absent: both are success here. RemoveApp keeps
// it.
Result<void> PlatformClient::DeleteApp(const Context& ctx, const AppKey& key, const std::string& region) {
  if (auto r = RemoveApp(ctx, key, region); !r) return Fail(r.error());
  return Ok();
}

Result<Removal> PlatformClient::RemoveApp(const Context& ctx, const AppKey& key, const std::string& region) {
  constexpr std::string_view op = "DeleteApp";
  auto response = post(ctx, kDeleteAppPath, dialect_->DeleteAppBody(key, region), progressOf(op));
  if (!response) return Fail(response.error());
  // Absence is what a deletion wants, so 404 passes: 200 gives Deleted, 404 gives WasAbsent, and
  // 500 is an error. Repeating a deletion that already took effect therefore does not fail.
  if (refused(*response) && !absent(*response)) return Fail(handleErrorResponse(*response, op));
  logf("DeleteApp: {}/{} version {} deleted successfully", key.Organization, key.Name, key.Version);
  return absent(*response) ? Removal::WasAbsent : Removal::Deleted;
}

Result<void> PlatformClient::CreateAppInstance(const Context& ctx, const NewAppInstanceInput& input) {
  return changeInstance(ctx, kCreateAppInstPath, input, "CreateAppInstance", input.AppInst.Key, "created");
}

Result<void> PlatformClient::UpdateAppInstance(const Context& ctx, const UpdateAppInstanceInput& input) {
  return changeInstance(ctx, kUpdateAppInstPath, input, "UpdateAppInstance", input.AppInst.Key, "updated");
}

// Reuses the deletion's record type, with region and key set; the path, not the body, makes this a
// refresh.
Result<void> PlatformClient::RefreshAppInstance(const Context& ctx, const AppInstanceKey& key,
                                                const std::string& region) {
  DeleteAppInstanceInput body;
  body.Region = region;
  body.AppInst.Key = key;
  return changeInstance(ctx, kRefreshAppInstPath, body, "RefreshAppInstance", key, "refreshed");
}

// The dialect builds this body because the versions differ in it. As in ShowApp, a 404 and an
// empty success both wrap ErrResourceNotFound, and the first of several matches is returned.
Result<AppInstance> PlatformClient::ShowAppInstance(const Context& ctx, const AppInstanceKey& key,
                                                    const AppKey& appKey, const std::string& region) {
  constexpr std::string_view op = "ShowAppInstance";
  auto reader = dialect_->AppInstanceReader();
  auto response = post(ctx, kShowAppInstPath, dialect_->ShowAppInstanceBody(key, appKey, region), queryOf(op),
                       reader.get());
  if (!response) return Fail(response.error());
  if (absent(*response)) {
    return Fail(Wrapf(ErrResourceNotFound, "app instance {}/{}: {}", key.Organization, key.Name));
  }
  if (refused(*response)) return Fail(handleErrorResponse(*response, op));
  auto instances = reader->Records(*response);
  if (!instances) return Fail(parseFailure(instances.error(), op));
  if (instances->empty()) {
    return Fail(Wrapf(ErrResourceNotFound, "app instance {}/{} in region {}: {}", key.Organization, key.Name,
                      region));
  }
  return std::move(instances->front());
}

Result<std::vector<AppInstance>> PlatformClient::ShowAppInstances(const Context& ctx,
                                                                  const AppInstanceKey& key,
                                                                  const AppKey& appKey,
                                                                  const std::string& region) {
  RecordGatherer<AppInstance> instances;
  if (auto found = ShowAppInstances(ctx, key, appKey, region, instances); !found) return Fail(found.error());
  return std::move(instances).Take();
}

Result<std::size_t> PlatformClient::ShowAppInstances(const Context& ctx, const AppInstanceKey& key,
                                                     const AppKey& appKey, const std::string& region,
                                                     RecordSink<AppInstance>& sink) {
  constexpr std::string_view op = "ShowAppInstances";
  // Unlike the single lookup, the list uses one filter record for both versions; post still
  // encodes it for the version in use.
  AppInstanceFilter filter;
  filter.AppInstance.Key = key;
  filter.AppInstance.AppKey = appKey;
  filter.Region = region;
  Counted<AppInstance> counted(sink);
  auto reader = dialect_->AppInstanceReader();
  reader->SendTo(counted);
  auto response = post(ctx, kShowAppInstPath, filter, queryOf(op), reader.get());
  if (!response) return Fail(response.error());
  if (absent(*response)) {
    // As in ShowApps, clears what an earlier attempt may have passed on, so that the sink agrees
    // with the zero returned.
    counted.Restart();
    return 0;
  }
  if (refused(*response)) return Fail(handleErrorResponse(*response, op));
  if (auto read = reader->Read(*response); !read) return Fail(parseFailure(read.error(), op));
  logf("ShowAppInstances: found {} app instances matching criteria", counted.count);
  return counted.count;
}

Result<void> PlatformClient::DeleteAppInstance(const Context& ctx, const AppInstanceKey& key,
                                               const std::string& region) {
  if (auto r = RemoveAppInstance(ctx, key, region); !r) return Fail(r.error());
  return Ok();
}

// The instance counterpart of RemoveApp, with the same reading of 404. Its purpose also names the
// cloudlet, since several deletions of equally named instances may be in flight together.
Result<Removal> PlatformClient::RemoveAppInstance(const Context& ctx, const AppInstanceKey& key,
                                                  const std::string& region) {
  constexpr std::string_view op = "DeleteAppInstance";
  auto response =
      post(ctx, kDeleteAppInstPath, dialect_->DeleteAppInstanceBody(key, region), progressOf(op, key));
  if (!response) return Fail(response.error());
  if (refused(*response) && !absent(*response)) return Fail(handleErrorResponse(*response, op));
  logf("DeleteAppInstance: {}/{} deleted successfully", key.Organization, key.Name);
  return absent(*response) ? Removal::WasAbsent : Removal::Deleted;
}

}  // namespace ulvane::sdk
