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
#include <cstring>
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

// Where a record's detailed form goes when its length is bounded beforehand: straight into
// memory already set aside, without a string's checks and calls for each of its small pieces.
struct RawText {
  char* at;
  void append(const char* data, std::size_t n) {
    std::memcpy(at, data, n);
    at += n;
  }
  void append(const char* first, const char* last) { append(first, static_cast<std::size_t>(last - first)); }
  RawText& operator+=(char c) {
    *at++ = c;
    return *this;
  }
  RawText& operator+=(std::string_view text) {
    append(text.data(), text.size());
    return *this;
  }
};

template <typename Out, typename M>
void describeValue(Out& out, const M& v, ApiVersion version);

// " Name:", the text before a field's value; the first field goes without the space.
template <std::size_t N>
constexpr std::array<char, N + 2> fieldLabel(std::string_view name) {
  std::array<char, N + 2> label{};
  label[0] = ' ';
  for (std::size_t i = 0; i < N; ++i) label[i + 1] = name[i];
  label[N + 1] = ':';
  return label;
}

template <typename Out, Record T>
void describeRecord(Out& out, const T& obj, ApiVersion version) {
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

// Texts made by a function that writes to a string, copied on when writing raw.
template <typename Out, typename Write>
void appendMade(Out& out, Write&& write) {
  if constexpr (std::same_as<Out, std::string>) {
    write(out);
  } else {
    std::string made;
    write(made);
    out += made;
  }
}

template <typename Out, typename M>
void describeValue(Out& out, const M& v, ApiVersion version) {
  if constexpr (std::same_as<M, std::string> || std::same_as<M, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (std::same_as<M, bool>) {
    out += std::string_view(v ? "true" : "false");
  } else if constexpr (Integer<M>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::floating_point<M>) {
    appendMade(out, [&](std::string& text) { AppendFloatText(text, static_cast<double>(v)); });
  } else if constexpr (std::same_as<M, RawJSON>) {
    appendMade(out, [&](std::string& text) { AppendRawJSONText(text, v); });
  } else if constexpr (std::same_as<M, std::optional<RawJSON>>) {
    if (v) {
      appendMade(out, [&](std::string& text) { AppendRawJSONText(text, *v); });
    } else {
      out += std::string_view("<nil>");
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
      out += std::string_view("[]");
    } else {
      out += std::string_view("<nil>");
    }
  } else {
    static_assert(sizeof(M) == 0, "type has no detailed form; give it a kFields list");
  }
}

// Adds to `n` at least the length of the detailed form of `v`; clears `known` where that length
// is not known without making the text (a free JSON value).
template <typename M>
void describeBound(std::size_t& n, bool& known, const M& v, ApiVersion version) {
  if constexpr (std::same_as<M, std::string> || std::same_as<M, std::string_view>) {
    n += v.size();
  } else if constexpr (std::same_as<M, bool>) {
    n += 5;
  } else if constexpr (Integer<M>) {
    n += 24;
  } else if constexpr (std::floating_point<M>) {
    n += 32;  // the longest shortest round-trip form is 24 bytes
  } else if constexpr (std::same_as<M, RawJSON>) {
    known = false;
  } else if constexpr (std::same_as<M, std::optional<RawJSON>>) {
    if (v) known = false;
    n += 5;
  } else if constexpr (Record<M>) {
    n += 2;
    ForEachFieldIndex<M>([&](auto i) {
      constexpr auto& spec = std::get<decltype(i)::value>(kFields<M>.fields);
      if (!spec.PresentIn(version)) return false;
      n += spec.name.size() + 2;
      describeBound(n, known, v.*(spec.member), version);
      return !known;
    });
  } else if constexpr (kIsVector<M>) {
    n += 2 + v.size();
    for (const auto& item : v) describeBound(n, known, item, version);
  } else if constexpr (kIsOptional<M>) {
    n += 5;
    if (v) describeBound(n, known, *v, version);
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
  std::size_t bound = 0;
  bool known = true;
  detail::describeBound(bound, known, value, version);
  if (!known) {
    detail::describeValue(out, value, version);
    return;
  }
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + bound, [&](char* text, std::size_t) {
    detail::RawText raw{text + start};
    detail::describeValue(raw, value, version);
    return static_cast<std::size_t>(raw.at - text);
  });
}

}  // namespace ulvane::sdk
