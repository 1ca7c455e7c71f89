// Answers of the platform read by a client of API version 1.
#include "fuzz/platform_answer.hpp"
#include "sdk/v1/client.hpp"

ULVANE_FUZZ_TARGET(client_v1) {
  static auto http = std::make_shared<ulvane::fuzz::CannedHttpClient>();
  static auto client =
      ulvane::sdk::v1::NewClient("http://127.0.0.1:9", ulvane::fuzz::CannedClientOptions(http));
  ulvane::fuzz::RunPlatformAnswer(*client, *http, data, size);
  return 0;
}
