#pragma once
// Printing a list of records: a heading, then each record's detailed form on a line of its own.
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/api_version.hpp"
#include "sdk/codec/describe.hpp"

namespace ulvane::cli {

// The text is gathered in one buffer of about a megabyte and written when full, so a list of
// thousands of records leaves in a few large writes rather than one small write per line.
template <typename T>
void WriteListing(std::ostream& out, std::string_view heading, const std::vector<T>& records,
                  sdk::ApiVersion version) {
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::string chunk;
  chunk.reserve(kChunk + (kChunk >> 2));
  chunk += heading;
  for (const T& record : records) {
    sdk::AppendDescribe(chunk, record, version);
    chunk += '\n';
    if (chunk.size() >= kChunk) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      chunk.clear();
    }
  }
  out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
}

// Hands `records` to the process's exit instead of freeing them one by one: the command ends
// right after printing them, and for tens of thousands of records the frees (touching every
// record again) cost about a tenth of the listing. They stay reachable, so leak checkers do not
// count them.
template <typename T>
void ReleaseAtExit(std::vector<T>&& records) {
  static auto* kept = new std::vector<std::vector<T>>();
  kept->push_back(std::move(records));
}

}  // namespace ulvane::cli
