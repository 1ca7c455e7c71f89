// The emulator's request handling: a sequence of requests against one fresh emulator (input
// byte 0 chooses its options), or a state document loaded and written back. What the emulator
// stores must survive being written out and read back.
#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "sdk/errors.hpp"
#include "sdk/v2/streaming.hpp"
#include "tools/emulator/emulator.hpp"

namespace {

using namespace ulvane::emulator;

constexpr std::array<std::string_view, 15> kPaths = {
    "/api/v1/login",
    "/api/v1/auth/ctrl/CreateApp",
    "/api/v1/auth/ctrl/ShowApp",
    "/api/v1/auth/ctrl/DeleteApp",
    "/api/v1/auth/ctrl/UpdateApp",
    "/api/v1/auth/ctrl/CreateAppInst",
    "/api/v1/auth/ctrl/ShowAppInst",
    "/api/v1/auth/ctrl/DeleteAppInst",
    "/api/v1/auth/ctrl/UpdateAppInst",
    "/api/v1/auth/ctrl/RefreshAppInst",
    "/state",
    "/counters",
    "/api/v1/auth/ctrl/Unknown",
    "/api/v1/auth/ctrl/",
    "/",
};

// The token of a login answer, or "".
std::string tokenOf(const std::string& body) {
  constexpr std::string_view kKey = "\"token\":\"";
  const auto at = body.find(kKey);
  if (at == std::string::npos) return {};
  const auto end = body.find('"', at + kKey.size());
  return end == std::string::npos ? std::string() : body.substr(at + kKey.size(), end - at - kKey.size());
}

Options optionsFor(std::uint8_t mode) {
  Options options;
  options.seed = 1;
  if (mode & 1) options.users = {{"ops", "pw"}};
  options.arrayFormat = (mode & 2) != 0;
  if (mode & 4) options.terminatingWindow = Millis(2000);
  if (mode & 8) {
    options.createErrors = {{"web", 1}};
    options.refuseCreates = {{"munich", -1}};
  }
  if (mode & 16) {
    options.failFirst = 1;
    options.failRate = 0.2;
    options.dropRate = 0.1;
    options.truncateRate = 0.1;
  }
  options.maxBodyBytes = 2048;
  return options;
}

// A whole answer of an operation that succeeded reads as records for the client, or (for the
// instance streams) as a failure the stream reports; never as an undecodable body.
template <typename T>
void checkClientReads(const Reply& reply, const std::string& body, bool streamMayFail) {
  if (reply.status != 200 || reply.cut != Reply::Cut::None) return;
  ulvane::sdk::http::HttpResponse response;
  response.status = reply.status;
  response.body = body;
  auto records = ulvane::sdk::v2::parseStreamingResponse<T>(response);
  if (records) return;
  const bool reported = streamMayFail && ulvane::As<ulvane::sdk::APIError>(records.error()) != nullptr;
  ULVANE_FUZZ_CHECK(reported,
                    "the client cannot read an answer of the emulator: " + records.error().Message());
}

// The state written out reads back as the same state.
void checkStateRoundTrip(const Emulator& emulator, const Options& options) {
  const std::string state = emulator.StateJSON();
  Emulator again(options);
  auto loaded = again.LoadState(state);
  ULVANE_FUZZ_CHECK(loaded.has_value(), "the written state does not load");
  if (loaded) ULVANE_FUZZ_CHECK(again.StateJSON() == state, "the state changes on its way back");
}

}  // namespace

// Byte 0: options (bits 0-4) and the mode (bit 5: the rest is a state document). Otherwise
// requests follow, each: a path byte (bit 7: GET instead of POST), an authorization byte, a
// clock step in seconds, a length byte, then that many body bytes.
ULVANE_FUZZ_TARGET(emulator) {
  if (size < 1) return 0;
  const Options options = optionsFor(data[0]);
  auto now = WallClock::time_point(std::chrono::hours(24 * 365 * 56));
  Emulator emulator(
      options, [&now] { return now; }, [](Millis) {});

  if (data[0] & 32) {
    auto loaded = emulator.LoadState(ulvane::fuzz::AsText(data + 1, size - 1));
    if (loaded) checkStateRoundTrip(emulator, options);
    return 0;
  }

  std::string token;
  for (std::size_t at = 1; at + 4 <= size;) {
    const std::uint8_t pathByte = data[at];
    const std::uint8_t authByte = data[at + 1];
    now += std::chrono::seconds(data[at + 2]) * 60;
    const std::size_t length = std::min<std::size_t>(data[at + 3], size - at - 4);
    const std::string_view body = ulvane::fuzz::AsText(data + at + 4, length);
    at += 4 + length;

    std::string authorization;
    switch (authByte % 4) {
      case 1:
        authorization = "Bearer " + token;
        break;
      case 2:
        authorization = "Bearer not-a-token";
        break;
      case 3:
        authorization = std::string(body.substr(0, body.size() / 2));
        break;
      default:
        break;
    }
    Request request{(pathByte & 0x80) != 0 ? "GET" : "POST", kPaths[(pathByte & 0x7f) % kPaths.size()],
                    authorization, body};
    Reply reply = emulator.Handle(request);
    ULVANE_FUZZ_CHECK(reply.status >= 100 && reply.status <= 599, "a status outside 100 to 599");
    const std::string text = reply.Body();
    const std::size_t path = (pathByte & 0x7f) % kPaths.size();
    if (path == 0 && reply.status == 200) token = tokenOf(text);
    if (path == 2) checkClientReads<ulvane::sdk::App>(reply, text, false);
    if (path == 6) checkClientReads<ulvane::sdk::AppInstance>(reply, text, false);
    if (path == 5 || path == 8 || path == 9) checkClientReads<ulvane::sdk::AppInstance>(reply, text, true);
  }
  checkStateRoundTrip(emulator, options);
  return 0;
}
