// Which errors read as "the resource does not exist": the engines plan a creation, or nothing to
// delete, on it, so a refusal or a fault read as absence would make them act on a guess.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/errors.hpp"

namespace ulvane::sdk {
namespace {

Error apiError(int status, std::vector<std::string> messages) {
  return ToError(APIError{.StatusCode = status, .Code = {}, .Messages = std::move(messages), .Body = {}});
}

TEST(IsNotFound, OnlyTheSentinelA404OrA400SayingSo) {
  const Error sentinel = Wrapf(ErrResourceNotFound, "app {}/{}: {}", "acme", "web");
  struct Case {
    const char* name;
    Error err;
    bool absent;
  };
  const std::vector<Case> cases = {
      {"sentinel", sentinel, true},
      {"wrapped sentinel", Wrap(sentinel, "ShowApp failed"), true},
      {"the sentinel's words alone", Error("resource not found"), false},
      {"404 without message", apiError(404, {}), true},
      {"404 with any message", apiError(404, {"page missing"}), true},
      {"wrapped 404", Wrap(apiError(404, {}), "ShowApp failed"), true},
      {"400 not found", apiError(400, {"App key {\"name\":\"web\"} not found"}), true},
      {"400 does not exist", apiError(400, {"AppInst does NOT exist"}), true},
      {"400 other refusal", apiError(400, {"invalid region"}), false},
      {"401 token not found", apiError(401, {"token not found"}), false},
      {"403 user not found", apiError(403, {"user not found"}), false},
      {"409 not found", apiError(409, {"cloudlet not found"}), false},
      {"500 row not found", apiError(500, {"database row not found"}), false},
      {"503 does not exist", apiError(503, {"backend does not exist"}), false},
      {"words around a 500", Wrap(apiError(500, {}), "not found"), false},
      {"404 in a URL", Error("POST \"http://h/404\": connection refused"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsNotFound(c.err), c.absent) << c.name << ": " << c.err.Message();
}

}  // namespace
}  // namespace ulvane::sdk
