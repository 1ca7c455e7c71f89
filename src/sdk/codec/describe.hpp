#pragma once
// The detailed record form ("%+v"): "{Name:value Name:value ...}" with the fields of the record's
// field list for the given ApiVersion, in order. Values: texts raw (line breaks included), whole
// numbers in decimal, floats in their shortest round-trip form with exponents as 1e+06 or
// 2.5e-05 (zero is "0"), flags true/false, nested records recursively (an inline record under
// its own name, e.g. "msg:{Message:...}"), lists "[a b]" (absent or empty "[]"), an absent free
// JSON value "<nil>", a present one as map[k:v ...] sorted by key, [..] for arrays, <nil> for
// null. Thread-safe.
#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "sdk/codec/api_version.hpp"
#include "sdk/codec/fields.hpp"
#include "sdk/codec/json.hpp"
#include "sdk/codec/raw_json.hpp"

namespace ulvane::sdk {

template <typename T>
std::string Describe(const T& value, ApiVersion version);

// Appends Describe(value, version) to `out`; lets a long listing reuse one buffer.
template <typename T>
void AppendDescribe(std::string& out, const T& value, ApiVersion version);

namespace detail {

// Appends a float as the detailed record form prints it (1e+06, 123456.789, 5e-324, NaN, +Inf).
void AppendFloatText(std::string& out, double value);
// Appends a free JSON value in the map[...] form.
void AppendRawJSONText(std::string& out, const RawJSON& value);

template <typename M>
void describeValue(std::string& out, const M& v, ApiVersion version);

// " Name:", the text before a field's value; the first field goes without the space.
template <std::size_t N>
constexpr std::array<char, N + 2> fieldLabel(std::string_view name) {
  std::array<char, N + 2> label{};
  label[0] = ' ';
  for (std::size_t i = 0; i < N; ++i) label[i + 1] = name[i];
  label[N + 1] = ':';
  return label;
}

template <Record T>
void describeRecord(std::string& out, const T& obj, ApiVersion version) {
  out += '{';
  std::size_t skip = 1;  // the space before the first field
  ForEachFieldIndex<T>([&](auto i) {
    constexpr auto& spec = std::get<decltype(i)::value>(kFields<T>.fields);
    if (!spec.PresentIn(version)) return false;
    // Listings describe thousands of records: one append per label, not three.
    static constexpr auto label = fieldLabel<spec.name.size()>(spec.name);
    out.append(label.data() + skip, label.size() - skip);
    skip = 0;
    describeValue(out, obj.*(spec.member), version);
    return false;
  });
  out += '}';
}

template <typename M>
void describeValue(std::string& out, const M& v, ApiVersion version) {
  if constexpr (std::same_as<M, std::string> || std::same_as<M, std::string_view>) {
    out += v;
  } else if constexpr (std::same_as<M, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (Integer<M>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::floating_point<M>) {
    AppendFloatText(out, static_cast<double>(v));
  } else if constexpr (std::same_as<M, RawJSON>) {
    AppendRawJSONText(out, v);
  } else if constexpr (std::same_as<M, std::optional<RawJSON>>) {
    if (v) {
      AppendRawJSONText(out, *v);
    } else {
      out += "<nil>";
    }
  } else if constexpr (Record<M>) {
    describeRecord(out, v, version);
  } else if constexpr (kIsVector<M>) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); i++) {
      if (i > 0) out += ' ';
      describeValue(out, v[i], version);
    }
    out += ']';
  } else if constexpr (kIsOptional<M>) {
    if (v) {
      describeValue(out, *v, version);
    } else if constexpr (kIsVector<typename M::value_type>) {
      out += "[]";
    } else {
      out += "<nil>";
    }
  } else {
    static_assert(sizeof(M) == 0, "type has no detailed form; give it a kFields list");
  }
}

}  // namespace detail

template <typename T>
std::string Describe(const T& value, ApiVersion version) {
  std::string out;
  detail::describeValue(out, value, version);
  return out;
}

template <typename T>
void AppendDescribe(std::string& out, const T& value, ApiVersion version) {
  detail::describeValue(out, value, version);
}

}  // namespace ulvane::sdk
