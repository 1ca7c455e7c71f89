/*
 * Gives the shared platform client its version-2 request bodies and readers. Both factories hand a
 * new V2Dialect to NewPlatformClient, one without authentication and one with a user name and
 * password. Showing an instance sends a filter, while the two deletions send input records of
 * their own holding just region and key.
 */
#include "sdk/v2/client.hpp"

#include <memory>
#include <utility>

#include "sdk/http/auth.hpp"
#include "sdk/v2/streaming.hpp"

namespace ulvane::sdk::v2 {

namespace {

class V2Dialect final : public Dialect {
 public:
  ApiVersion Version() const override { return ApiVersion::V2; }

  // The app key is deliberately not part of the filter in this version.
  RequestBody ShowAppInstanceBody(const AppInstanceKey& key, const AppKey&,
                                  const std::string& region) const override {
    AppInstanceFilter filter;
    filter.AppInstance.Key = key;
    filter.Region = region;
    return filter;
  }

  // Only the region and the app's key are set; the other fields of the record keep their defaults.
  RequestBody DeleteAppBody(const AppKey& key, const std::string& region) const override {
    DeleteAppInput input;
    input.Region = region;
    input.App.Key = key;
    return input;
  }

  RequestBody DeleteAppInstanceBody(const AppInstanceKey& key, const std::string& region) const override {
    DeleteAppInstanceInput input;
    input.Region = region;
    input.AppInst.Key = key;
    return input;
  }

  // One reader template serves both record types. It is instantiated in the streaming source for
  // App and AppInstance alone, so another type would not link.
  std::unique_ptr<RecordReader<App>> AppReader() const override { return NewReader<App>(); }
  std::unique_ptr<RecordReader<AppInstance>> AppInstanceReader() const override {
    return NewReader<AppInstance>();
  }
};

}  // namespace

std::shared_ptr<PlatformClient> NewClient(std::string_view baseURL, std::vector<Option> options) {
  return NewPlatformClient(baseURL, std::make_shared<http::NoAuthProvider>(), options,
                           std::make_unique<V2Dialect>());
}

std::shared_ptr<PlatformClient> NewClientWithCredentials(std::string_view baseURL, std::string username,
                                                         std::string password, std::vector<Option> options) {
  return NewPlatformClient(
      baseURL, http::NewUsernamePasswordProvider(baseURL, std::move(username), std::move(password)), options,
      std::make_unique<V2Dialect>());
}

}  // namespace ulvane::sdk::v2
