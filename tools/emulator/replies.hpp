#pragma once
// How the emulator's operations write their answers: text replies, the lines of a streamed
// answer and records in the version 2 encoding. Internal to the emulator.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "sdk/codec/json.hpp"
#include "tools/emulator/emulator.hpp"

namespace ulvane::emulator {

inline constexpr auto kV2 = sdk::ApiVersion::V2;

Reply text(int status, std::string body);
Reply badBody(const Error& err);

template <typename T>
std::string encode(const T& record) {
  auto json = sdk::EncodeJSON(record, kV2);
  // Only NaN or infinities fail, and decoded input never holds them.
  return json ? *json : std::string("{}");
}

std::string dataLine(std::string_view recordJSON);
std::string messageLine(std::string_view message);
std::string resultLine(std::string_view message, int code);

Reply stream(std::vector<std::string> lines);

template <typename Store, typename Match>
Reply Emulator::showMatching(const Store& store, Match matches, std::string none) {
  std::vector<std::string> lines, records;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, record] : store) {
      if (!matches(id, record)) continue;
      records.push_back(encode(record));
      lines.push_back(dataLine(records.back()));
    }
  }
  if (records.empty()) return text(404, std::move(none));
  return streamOrArray(std::move(lines), std::move(records));
}

}  // namespace ulvane::emulator
