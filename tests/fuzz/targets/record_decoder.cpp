// The record decoder, for every record read from the platform in either API version. What
// decodes must encode, and the encoding must read back as the same record.
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "sdk/codec/describe.hpp"
#include "sdk/codec/json.hpp"
#include "sdk/codec/raw_json.hpp"
#include "sdk/records.hpp"

namespace {

using namespace ulvane::sdk;

// `described` with each number -0 written as 0.
std::string withoutNegativeZero(std::string described) {
  auto numberChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.'; };
  for (std::size_t at = described.find("-0"); at != std::string::npos; at = described.find("-0", at + 1)) {
    const bool alone = (at == 0 || !numberChar(described[at - 1])) &&
                       (at + 2 == described.size() || !numberChar(described[at + 2]));
    if (alone) described.erase(at, 1);
  }
  return described;
}

template <typename T>
void roundTrip(std::string_view json, ApiVersion version) {
  auto decoded = DecodeJSON<T>(json, version);
  if (!decoded) {
    (void)decoded.error().Message();
    return;
  }
  (void)Describe(*decoded, version);
  auto encoded = EncodeJSON(*decoded, version);
  ULVANE_FUZZ_CHECK(encoded.has_value(), "a decoded record does not encode");
  if (!encoded) return;
  auto again = DecodeJSON<T>(*encoded, version);
  ULVANE_FUZZ_CHECK(again.has_value(), "an encoded record does not decode");
  if (!again) return;
  // What is sent reads back as the same record, except that the number -0 reads as 0 (the
  // decoder cannot see the sign of an integer zero): a -0.0 received goes out as -0 and comes
  // back as 0. From then on the record is a fixed point.
  ULVANE_FUZZ_CHECK(
      withoutNegativeZero(Describe(*again, version)) == withoutNegativeZero(Describe(*decoded, version)),
      "a record changes on its way back");
  auto twice = EncodeJSON(*again, version);
  ULVANE_FUZZ_CHECK(twice.has_value(), "a re-read record does not encode");
  if (!twice) return;
  auto thrice = DecodeJSON<T>(*twice, version);
  ULVANE_FUZZ_CHECK(thrice.has_value() && Describe(*thrice, version) == Describe(*again, version),
                    "a re-read record changes on its way back");
  auto fourth = EncodeJSON(*thrice, version);
  ULVANE_FUZZ_CHECK(fourth.has_value() && *fourth == *twice, "the encoding of a record is not stable");
}

}  // namespace

// First byte: the record type and the API version; the rest is the JSON text.
ULVANE_FUZZ_TARGET(record_decoder) {
  if (size < 1) return 0;
  const ApiVersion version = (data[0] & 1) != 0 ? ApiVersion::V1 : ApiVersion::V2;
  std::string_view json = ulvane::fuzz::AsText(data + 1, size - 1);
  switch ((data[0] >> 1) % 7) {
    case 0:
      roundTrip<App>(json, version);
      break;
    case 1:
      roundTrip<AppInstance>(json, version);
      break;
    case 2:
      roundTrip<Response<App>>(json, version);
      break;
    case 3:
      roundTrip<Response<AppInstance>>(json, version);
      break;
    case 4:
      roundTrip<ResultResponse>(json, version);
      break;
    case 5:
      roundTrip<std::vector<App>>(json, version);
      break;
    default:
      roundTrip<std::vector<AppInstance>>(json, version);
      break;
  }
  return 0;
}
