#pragma once
// What one API version does its own way: three request bodies and the reading of response
// streams. Everything else about an operation (path, transport, status table, log lines, error
// texts) is shared by PlatformClient.
#include <optional>  // base/error.hpp uses std::optional without including it
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "sdk/api_version.hpp"
#include "sdk/http/http_client.hpp"
#include "sdk/records.hpp"

namespace ulvane::sdk {

// A request body whose record kind depends on the API version.
using RequestBody = std::variant<AppFilter, AppInstanceFilter, DeleteAppInput, DeleteAppInstanceInput>;

// Implementations hold no mutable state and are safe for concurrent use.
class Dialect {
 public:
  virtual ~Dialect() = default;

  // How records are encoded and decoded on the wire.
  virtual ApiVersion Version() const = 0;

  virtual RequestBody ShowAppInstanceBody(const AppInstanceKey& key, const AppKey& appKey,
                                          const std::string& region) const = 0;
  virtual RequestBody DeleteAppBody(const AppKey& key, const std::string& region) const = 0;
  virtual RequestBody DeleteAppInstanceBody(const AppInstanceKey& key, const std::string& region) const = 0;

  // Read the body of a response whose status is below 300. Errors are returned unwrapped; the
  // caller adds the operation's parse-failure text. A platform failure reported inside the
  // stream is an APIError (As<APIError> finds it on the returned error itself).
  virtual Result<std::vector<App>> ParseApps(const http::HttpResponse& response) const = 0;
  virtual Result<std::vector<AppInstance>> ParseAppInstances(const http::HttpResponse& response) const = 0;
};

}  // namespace ulvane::sdk
