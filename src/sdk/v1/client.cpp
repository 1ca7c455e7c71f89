/*
 * Gives the shared platform client its version-1 request bodies and readers. Both factories pass a
 * new V1Dialect to NewPlatformClient and differ only in how requests are authenticated. The
 * dialect adds no fields of its own; each body is a filter built from the arguments alone, and the
 * readers come from the version-1 streaming code.
 */
#include "sdk/v1/client.hpp"

#include <memory>
#include <utility>

#include "sdk/http/auth.hpp"
#include "sdk/v1/streaming.hpp"

namespace ulvane::sdk::v1 {

namespace {

class V1Dialect final : public Dialect {
 public:
  ApiVersion Version() const override { return ApiVersion::V1; }

  // Unlike version 2, the instance filter carries the app key too.
  RequestBody ShowAppInstanceBody(const AppInstanceKey& key, const AppKey& appKey,
                                  const std::string& region) const override {
    AppInstanceFilter filter;
    filter.AppInstance.Key = key;
    filter.AppInstance.AppKey = appKey;
    filter.Region = region;
    return filter;
  }

  // Version 1 deletes with the search filters: the whole record of the key, then the region.
  RequestBody DeleteAppBody(const AppKey& key, const std::string& region) const override {
    AppFilter filter;
    filter.App.Key = key;
    filter.Region = region;
    return filter;
  }

  // The app key stays unset here, since the caller gives only the instance key; a show request
  // sets both.
  RequestBody DeleteAppInstanceBody(const AppInstanceKey& key, const std::string& region) const override {
    AppInstanceFilter filter;
    filter.AppInstance.Key = key;
    filter.Region = region;
    return filter;
  }

  std::unique_ptr<RecordReader<App>> AppReader() const override { return NewAppReader(); }
  std::unique_ptr<RecordReader<AppInstance>> AppInstanceReader() const override {
    return NewAppInstanceReader();
  }
};

}  // namespace

std::shared_ptr<PlatformClient> NewClient(std::string_view baseURL, std::vector<Option> options) {
  return NewPlatformClient(baseURL, std::make_shared<http::NoAuthProvider>(), options,
                           std::make_unique<V1Dialect>());
}

std::shared_ptr<PlatformClient> NewClientWithCredentials(std::string_view baseURL, std::string username,
                                                         std::string password, std::vector<Option> options) {
  // The same base URL goes to the login provider and to the client. User name and password are
  // moved into the provider, so they must not be used here afterwards.
  return NewPlatformClient(
      baseURL, http::NewUsernamePasswordProvider(baseURL, std::move(username), std::move(password)), options,
      std::make_unique<V1Dialect>());
}

}  // namespace ulvane::sdk::v1
