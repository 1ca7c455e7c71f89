#pragma once
// Text forms shared by every component: durations in the compact unit form ("1m30.5s"), lists
// as "[a b]".
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ulvane {

// "0s", "1.5µs", "150ms", "1m30.5s", "2h0m0s", "-5s": the form a duration prints in everywhere.
std::string FormatDuration(Duration d);

// "20ms", "1.5s", "2m", "1h", "1h30m", "20m0s", "0": a non-negative duration, to the millisecond;
// several parts add up, so what FormatDuration writes reads back.
Result<Duration> ParseDuration(std::string_view text);

// "[a b c]"; "[]" when empty.
std::string FormatList(const std::vector<std::string>& items);
// "[msg1 msg2]" from the errors' messages.
std::string FormatErrors(const std::vector<Error>& errors);

}  // namespace ulvane

// `{}` of a Duration prints its compact unit form.
template <>
struct fmt::formatter<ulvane::Duration> : fmt::formatter<std::string_view> {
  auto format(ulvane::Duration d, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ulvane::FormatDuration(d), ctx);
  }
};
