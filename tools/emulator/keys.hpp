#pragma once
// Record keys as the operations use them: matched against a filter's parts, named in messages,
// and turned into labels for the ids the emulator gives out. Internal to the emulator.
#include <cctype>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "sdk/records.hpp"

namespace ulvane::emulator {

// Matches when the filter's part is empty or equal.
inline bool part(const std::string& filter, const std::string& value) {
  return filter.empty() || filter == value;
}

inline std::string appName(const sdk::AppKey& k) {
  return fmt::format("{}/{} version {}", k.Organization, k.Name, k.Version);
}
inline std::string instanceName(const sdk::AppInstanceKey& k) {
  return fmt::format("{}/{} on cloudlet {}/{}", k.Organization, k.Name, k.CloudletKey.Organization,
                     k.CloudletKey.Name);
}

// Host-name friendly: lower-case letters, digits and '-'.
inline std::string label(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 && c < 0x80) {
      out += static_cast<char>(std::tolower(c));
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? std::string("x") : out;
}

}  // namespace ulvane::emulator
