#pragma once
// The field list: each wire record says once, in one place, which members it has, in which order,
// under which JSON key and Go-style field name, whether an empty value is left out, and whether
// API version 1 lacks the member. The JSON encoder, the JSON decoder and the detailed record form
// (Describe) are all driven by this one list; no record has a hand-written codec or printer.
//
// Declaring a record (any component may do this for its own small wire records):
//
//   struct LoginAnswer {
//     std::string Token;
//   };
//   template <>
//   inline constexpr auto kFields<LoginAnswer> =
//       RecordFields("LoginAnswer", Field("Token", "token", &LoginAnswer::Token));
//
// The specialisation lives in namespace ulvane::sdk and must be visible wherever
// EncodeJSON/DecodeJSON/Describe is used on the record, so put it right after the struct. Modifiers chain on
// a Field:
//   .Omit()    leave the member out when its text is empty, its flag false, its number zero,
//              its list absent or empty, or its free JSON value absent;
//   .OnlyV2()  the member does not exist in API version 1 (neither written, read nor printed).
// Inline("msg", &App::Msg) embeds a record whose own members stand at the top level of the
// enclosing JSON object; Describe still shows it as one field "msg:{...}".
//
// Supported member types: std::string, bool, integers, double, another record, std::vector of
// any supported type, std::optional<std::vector<...>> (an "always" list that tells null from []),
// and std::optional<RawJSON> (a free JSON value).
#include <concepts>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "sdk/codec/api_version.hpp"

namespace ulvane::sdk {

template <typename Owner, typename Member>
struct FieldSpec {
  using OwnerType = Owner;
  using MemberType = Member;

  std::string_view name;  // Go-style field name, shown by Describe
  std::string_view key;   // JSON key; empty for an inline record
  Member Owner::*member;
  bool omitEmpty = false;
  bool v2Only = false;
  bool inlined = false;

  constexpr FieldSpec Omit() const {
    FieldSpec f = *this;
    f.omitEmpty = true;
    return f;
  }
  constexpr FieldSpec OnlyV2() const {
    FieldSpec f = *this;
    f.v2Only = true;
    return f;
  }
  constexpr bool PresentIn(ApiVersion v) const { return !v2Only || v == ApiVersion::V2; }
};

// A member written under `key`; "always" unless .Omit() is added.
template <typename Owner, typename Member>
constexpr FieldSpec<Owner, Member> Field(std::string_view name, std::string_view key, Member Owner::*member) {
  return FieldSpec<Owner, Member>{name, key, member};
}

// An embedded record whose members are written at the enclosing object's level.
template <typename Owner, typename Member>
constexpr FieldSpec<Owner, Member> Inline(std::string_view name, Member Owner::*member) {
  FieldSpec<Owner, Member> f{name, {}, member};
  f.inlined = true;
  return f;
}

template <typename... Specs>
struct FieldListOf {
  std::string_view typeName;  // used in decoding errors
  std::tuple<Specs...> fields;
};

// The list of one record: its type name and its fields in wire order.
template <typename... Specs>
constexpr FieldListOf<Specs...> RecordFields(std::string_view typeName, Specs... specs) {
  return FieldListOf<Specs...>{typeName, std::tuple<Specs...>{specs...}};
}

// Not a record unless specialised.
struct NotARecord {};
template <typename T>
inline constexpr auto kFields = NotARecord{};

template <typename T>
concept Record = !std::same_as<std::remove_cvref_t<decltype(kFields<T>)>, NotARecord>;

template <Record T>
inline constexpr std::size_t kFieldCount =
    std::tuple_size_v<std::remove_cvref_t<decltype(kFields<T>.fields)>>;

// Calls fn(std::integral_constant<std::size_t, I>{}) for the fields of T in order, stopping at the
// first call that returns true; returns whether one did. Inside fn the field is a constant:
//   constexpr auto& spec = std::get<decltype(i)::value>(kFields<T>.fields);
template <Record T, typename Fn>
constexpr bool ForEachFieldIndex(Fn&& fn) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (static_cast<bool>(fn(std::integral_constant<std::size_t, I>{})) || ...);
  }
  (std::make_index_sequence<kFieldCount<T>>{});
}

}  // namespace ulvane::sdk
