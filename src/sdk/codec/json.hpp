#pragma once
// The wire codec of every record (sdk/codec/fields.hpp): compact JSON exactly as the platform's own
// encoder writes it, and a lenient, fast decoder. Both follow the record's field list for the
// given ApiVersion. All functions are thread-safe.
//
// Encoding: members in field-list order; "omit" members left out when empty; nested records
// always written; an absent "always" list is null, a present empty one []; texts escaped with
// \u003c \u003e \u0026 for < > &, \u2028 \u2029, \n \r \t, \u00XX for other control characters,
// \ufffd for each byte that is not valid UTF-8; numbers in their shortest round-trip form
// (1e-7, 0.000001, 1e+21, 100000000000000000000). NaN and infinities fail with
// "json: unsupported value: NaN" ("+Inf", "-Inf").
//
// Decoding: unknown keys are ignored; a missing key or null leaves the member empty; a key
// matches its member exactly or, failing that, ignoring letter case. Bytes that are not valid
// UTF-8 read as U+FFFD. Errors (the whole decoding fails, nothing partial is returned):
//   "json: cannot unmarshal <kind> into <Type> field <path> of type <type>" for a value of the
//     wrong JSON kind, e.g. "json: cannot unmarshal number into App field key.organization of
//     type string", where <kind> is string, number, number <value> (a number that does not fit
//     the member), bool, array or object, <Type> is the decoded top type and <path> lists the
//     keys (and [index] of list elements) down from the top;
//   "json: cannot unmarshal <kind> into value of type <type>" when the top value is wrong;
//   "json: unexpected end of JSON input" for empty or truncated input;
//   "json: invalid JSON: <reason>" for other syntax errors;
//   "json: exceeded max depth" for nesting deeper than kMaxJSONDepth.
// Error texts name kinds, keys and types, never the texts of the input, so a decoded secret
// cannot leak through them. Each thread keeps one parser (and its buffers, sized by the largest
// input up to 64 MB it decoded) for reuse; records are built straight from the parsed
// document, with no intermediate tree.
//
// Also usable for the small records of other components: declare their kFields (fields.hpp).
#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "sdk/codec/api_version.hpp"
#include "sdk/codec/fields.hpp"
#include "sdk/codec/raw_json.hpp"
#include "sdk/codec/record_sink.hpp"

namespace ulvane::sdk {

// Deepest nesting of arrays and objects the decoder accepts.
inline constexpr std::size_t kMaxJSONDepth = 1024;

// `text` as one quoted JSON string literal, escaped as described above.
std::string EncodeJSONString(std::string_view text);

template <typename T>
Result<std::string> EncodeJSON(const T& value, ApiVersion version);
// EncodeJSON's text appended to `out` (on failure, `out` may hold part of it).
template <typename T>
Result<void> AppendJSON(std::string& out, const T& value, ApiVersion version);

template <typename T>
Result<T> DecodeJSON(std::string_view json, ApiVersion version);

// Bytes the parser may read past the end of its input. A text whose buffer has this much room
// after it is parsed where it lies; any other text is first copied into a padded buffer.
inline constexpr std::size_t kJSONPadding = 64;

// DecodeJSON of a string whose spare capacity (capacity() - size()) is at least kJSONPadding:
// parsed in place, without the copy. Same results and errors as DecodeJSON.
template <typename T>
Result<T> DecodePaddedJSON(const std::string& json, ApiVersion version);

namespace detail {
class JsonValue;
}

// Decodes a value of a document parsed already (see http::ReadJSONValues); the results and
// errors are those DecodeJSON gives for the value's text.
template <typename T>
Result<T> DecodeParsedJSON(detail::JsonValue value, ApiVersion version);

// DecodeJSON and DecodeParsedJSON into a value the caller holds (default-constructed), so a
// record read from a list can go where it is kept without moving through a Result.
template <typename T>
Result<void> DecodeJSONInto(std::string_view json, ApiVersion version, T& value);
template <typename T>
Result<void> DecodeParsedJSONInto(detail::JsonValue value, ApiVersion version, T& out);

// ---------------------------------------------------------------------------------------------
// Machinery shared by the codec and the describer.
namespace detail {

template <typename T>
inline constexpr bool kIsVector = false;
template <typename E, typename A>
inline constexpr bool kIsVector<std::vector<E, A>> = true;

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename E>
inline constexpr bool kIsOptional<std::optional<E>> = true;

template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// A non-owning callable reference; the callee must outlive the call.
template <typename Sig>
class FunctionRef;
template <typename R, typename... A>
class FunctionRef<R(A...)> {
 public:
  template <typename F>
  requires(!std::same_as<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, A...>)
      FunctionRef(F&& f)  // NOLINT: implicit by design, like std::function_ref
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))), call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// ---- encoding ----

void AppendJSONString(std::string& out, std::string_view text);
// Appends the shortest round-trip form; false (and nothing appended) for NaN and infinities.
bool AppendJSONFloat(std::string& out, double value);

struct EncodeState {
  EncodeState(std::string& o, ApiVersion v) : out(o), version(v) {}
  std::string& out;
  ApiVersion version;
  double unsupported = 0;  // the first NaN/Inf met
  bool failed = false;
};

template <typename M>
bool isEmptyForOmit(const M& m) {
  if constexpr (std::same_as<M, std::string>) {
    return m.empty();
  } else if constexpr (std::same_as<M, bool>) {
    return !m;
  } else if constexpr (Integer<M> || std::floating_point<M>) {
    return m == 0;
  } else if constexpr (kIsVector<M>) {
    return m.empty();
  } else if constexpr (kIsOptional<M>) {
    if (!m) return true;
    if constexpr (kIsVector<typename M::value_type>) return m->empty();
    return false;
  } else {
    return false;  // records are always written
  }
}

template <typename M>
void encodeValue(EncodeState& s, const M& v);

template <Record T>
void encodeMembers(EncodeState& s, const T& obj, bool& first) {
  ForEachFieldIndex<T>([&](auto i) {
    constexpr auto& spec = std::get<decltype(i)::value>(kFields<T>.fields);
    if (!spec.PresentIn(s.version)) return false;
    const auto& m = obj.*(spec.member);
    if constexpr (spec.inlined) {
      static_assert(Record<std::remove_cvref_t<decltype(m)>>, "only a record can be inline");
      encodeMembers(s, m, first);
    } else {
      if (spec.omitEmpty && isEmptyForOmit(m)) return false;
      if (!first) s.out += ',';
      first = false;
      s.out += '"';
      s.out += spec.key;  // keys are plain ASCII identifiers: nothing to escape
      s.out += "\":";
      encodeValue(s, m);
    }
    return false;
  });
}

template <typename M>
void encodeValue(EncodeState& s, const M& v) {
  if constexpr (std::same_as<M, std::string> || std::same_as<M, std::string_view>) {
    AppendJSONString(s.out, v);
  } else if constexpr (std::same_as<M, bool>) {
    s.out += v ? "true" : "false";
  } else if constexpr (Integer<M>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    s.out.append(buf, r.ptr);
  } else if constexpr (std::floating_point<M>) {
    if (!AppendJSONFloat(s.out, static_cast<double>(v)) && !s.failed) {
      s.failed = true;
      s.unsupported = static_cast<double>(v);
    }
  } else if constexpr (std::same_as<M, RawJSON>) {
    s.out += v.Text();
  } else if constexpr (Record<M>) {
    s.out += '{';
    bool first = true;
    encodeMembers(s, v, first);
    s.out += '}';
  } else if constexpr (kIsVector<M>) {
    s.out += '[';
    for (std::size_t i = 0; i < v.size(); i++) {
      if (i > 0) s.out += ',';
      encodeValue(s, v[i]);
    }
    s.out += ']';
  } else if constexpr (kIsOptional<M>) {
    if (!v) {
      s.out += "null";
    } else {
      encodeValue(s, *v);
    }
  } else {
    static_assert(sizeof(M) == 0, "type has no JSON form; give it a kFields list");
  }
}

::ulvane::Error UnsupportedValueError(double value);

// ---- decoding ----

// One value of a parsed document; valid only inside the callback it was handed to.
class JsonValue {
 public:
  enum class Kind { Null, Bool, Int64, Uint64, Double, String, Array, Object };
  explicit JsonValue(const void* element) : element_(element) {}
  Kind GetKind() const;
  const void* Element() const { return element_; }

 private:
  const void* element_;
};

// Decoding progress; on the first failure it records what was wrong, and the path is filled
// while the failure travels back up.
struct DecodeState {
  explicit DecodeState(ApiVersion v) : version(v) {}
  ApiVersion version;
  bool failed = false;
  std::string found;              // "string", "number 1.5", ...
  std::string expected;           // "int64", "AppKey", "[]SecurityRule"
  std::vector<std::string> path;  // innermost first
};

// Each returns false after recording a failure in `st`.
bool DecodeString(JsonValue v, std::string& out, DecodeState& st);
bool DecodeBool(JsonValue v, bool& out, DecodeState& st);
bool DecodeInt(JsonValue v, std::int64_t lo, std::int64_t hi, std::string_view typeName, std::int64_t& out,
               DecodeState& st);
bool DecodeUint(JsonValue v, std::uint64_t hi, std::string_view typeName, std::uint64_t& out,
                DecodeState& st);
bool DecodeDouble(JsonValue v, double& out, DecodeState& st);
bool DecodeRaw(JsonValue v, std::optional<RawJSON>& out, DecodeState& st);
// Records the failure of a value whose kind is not `expected`; returns false.
bool Mismatch(JsonValue v, std::string expected, DecodeState& st);

bool ForEachMember(JsonValue object, FunctionRef<bool(std::string_view, JsonValue)> fn);
std::size_t ArraySize(JsonValue array);
bool ForEachElement(JsonValue array, FunctionRef<bool(std::size_t, JsonValue)> fn);

// Whether a JSON key equals a field key, ignoring letter case (as the platform's decoder does,
// including the Kelvin sign for k and the long s for s).
bool KeyFoldEquals(std::string_view jsonKey, std::string_view fieldKey);

// Parses `json` (a thread-local parser) and runs `root` on its top value; turns a failure into
// the decoding error. `rootType` names the target type in messages. `padded`: kJSONPadding
// readable bytes follow `json`, so it is parsed in place.
Result<void> DecodeDocument(std::string_view json, ApiVersion version, std::string_view rootType,
                            FunctionRef<bool(JsonValue, DecodeState&)> root, bool padded = false);
// The bytes of whole elements an ArrayObjectStream gathers before a worker thread reads them.
inline constexpr std::size_t kJSONArrayBatch = std::size_t{256} << 10;

// The elements of a JSON array of objects whose text arrives in pieces: each element is parsed
// on its own and handed to a part (below) once it is complete, and only the text not yet read
// is held. Anything else (an element that is not an object, bytes that are not UTF-8, any syntax
// fault) stops the handing over: see Remainder.
//
// With more than one thread, once `batch` bytes of whole elements have gathered, each such batch
// is read by a worker thread into a part of its own while the caller's thread goes on scanning
// the text; the parts are joined in order, so the elements come out in array order and the
// outcome is the one of reading alone. A short array never starts a thread.
class ArrayObjectStream {
 public:
  class Parts {
   public:
    class Part {
     public:
      virtual ~Part() = default;
      // The next element of the part; false refuses it, which stops the handing over.
      virtual bool Take(JsonValue element, DecodeState& st) = 0;
    };
    virtual ~Parts() = default;
    // A part for the next elements; called on the caller's thread.
    virtual std::unique_ptr<Part> NewPart() = 0;
    // The next part in array order, after its last element (the refused one, if it refused).
    virtual void Join(std::unique_ptr<Part> part) = 0;
  };

  // `parts` must outlive the stream.
  ArrayObjectStream(ApiVersion version, Parts& parts, unsigned threads = 1,
                    std::size_t batch = kJSONArrayBatch);
  ~ArrayObjectStream();
  ArrayObjectStream(const ArrayObjectStream&) = delete;
  ArrayObjectStream& operator=(const ArrayObjectStream&) = delete;

  // The next bytes of the text (the first is '['). After a fault, or a refusal, nothing more is
  // handed over and the rest is only held.
  void Write(std::string_view bytes);
  // The end of the text: every element is handed over and every part joined. Whether the text
  // was a whole array every element of which was handed over.
  bool Finish();
  // After a refusal or an unfinished array: an array text that decodes as the whole text would,
  // the elements handed over (Delivered() of them) standing as {} before the text not yet read.
  std::string Remainder() &&;
  std::size_t Delivered() const;

 private:
  struct State;
  struct Batch;
  std::unique_ptr<State> state_;
};

// Runs `root` on the parsed value `top`, with DecodeDocument's errors.
Result<void> DecodeParsed(JsonValue top, ApiVersion version, std::string_view rootType,
                          FunctionRef<bool(JsonValue, DecodeState&)> root);

template <typename M>
std::string TypeName() {
  if constexpr (std::same_as<M, std::string>) {
    return "string";
  } else if constexpr (std::same_as<M, bool>) {
    return "bool";
  } else if constexpr (Integer<M>) {
    return std::string(std::is_signed_v<M> ? "int" : "uint") + std::to_string(sizeof(M) * 8);
  } else if constexpr (std::floating_point<M>) {
    return "float64";
  } else if constexpr (Record<M>) {
    return std::string(kFields<M>.typeName);
  } else if constexpr (kIsVector<M>) {
    return "[]" + TypeName<typename M::value_type>();
  } else if constexpr (std::same_as<M, std::optional<RawJSON>>) {
    return "interface {}";
  } else if constexpr (kIsOptional<M>) {
    return TypeName<typename M::value_type>();
  } else {
    static_assert(sizeof(M) == 0, "type has no JSON form; give it a kFields list");
  }
}

template <typename M>
bool decodeValue(JsonValue v, M& out, DecodeState& st);

enum class Match { None, Done, Failed };

// Whether `key` is the N-byte `field`: with N known when compiling, the comparison is a few
// instructions instead of a call, which counts for records read by the ten thousand.
template <std::size_t N>
bool sameKey(std::string_view key, const char* field) {
  return key.size() == N && std::memcmp(key.data(), field, N) == 0;
}

// Field I of T against `key`, exactly; an inline record tries its own fields.
template <Record T, std::size_t I>
Match decodeFieldAt(T& obj, std::string_view key, JsonValue v, DecodeState& st);

// `matched`, when given, receives the position of the field that took the member.
template <Record T>
Match decodeMember(T& obj, std::string_view key, JsonValue v, DecodeState& st, bool fold,
                   std::size_t* matched = nullptr) {
  Match result = Match::None;
  ForEachFieldIndex<T>([&](auto i) {
    constexpr auto& spec = std::get<decltype(i)::value>(kFields<T>.fields);
    if (!fold) {
      result = decodeFieldAt<T, decltype(i)::value>(obj, key, v, st);
    } else if (!spec.PresentIn(st.version)) {
      return false;
    } else if constexpr (spec.inlined) {
      result = decodeMember(obj.*(spec.member), key, v, st, true);
    } else if (KeyFoldEquals(key, spec.key)) {
      if (decodeValue(v, obj.*(spec.member), st)) {
        result = Match::Done;
      } else {
        st.path.emplace_back(spec.key);
        result = Match::Failed;
      }
    }
    if (result == Match::None) return false;
    if (matched) *matched = decltype(i)::value;
    return true;
  });
  return result;
}

template <Record T, std::size_t I>
Match decodeFieldAt(T& obj, std::string_view key, JsonValue v, DecodeState& st) {
  constexpr auto& spec = std::get<I>(kFields<T>.fields);
  if (!spec.PresentIn(st.version)) return Match::None;
  if constexpr (spec.inlined) {
    return decodeMember(obj.*(spec.member), key, v, st, false);
  } else {
    if (!sameKey<spec.key.size()>(key, spec.key.data())) return Match::None;
    if (decodeValue(v, obj.*(spec.member), st)) return Match::Done;
    st.path.emplace_back(spec.key);
    return Match::Failed;
  }
}

// The keys T reads in `version`, inline records' keys included.
template <Record T>
constexpr void collectKeys(std::vector<std::string_view>& keys, ApiVersion version) {
  ForEachFieldIndex<T>([&](auto i) {
    constexpr auto& spec = std::get<decltype(i)::value>(kFields<T>.fields);
    if (!spec.PresentIn(version)) return false;
    if constexpr (spec.inlined) {
      collectKeys<typename std::remove_cvref_t<decltype(spec)>::MemberType>(keys, version);
    } else {
      keys.push_back(spec.key);
    }
    return false;
  });
}

// Whether no two fields of T share a key in either version: then the one field a key matches
// exactly can be tried first without changing which field takes the member.
template <Record T>
constexpr bool keysDistinct() {
  for (ApiVersion version : {ApiVersion::V1, ApiVersion::V2}) {
    std::vector<std::string_view> keys;
    collectKeys<T>(keys, version);
    for (std::size_t a = 0; a < keys.size(); a++)
      for (std::size_t b = a + 1; b < keys.size(); b++)
        if (keys[a] == keys[b]) return false;
  }
  return true;
}

template <Record T>
inline constexpr auto kDecodeAt = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<Match (*)(T&, std::string_view, JsonValue, DecodeState&), sizeof...(I)>{
      &decodeFieldAt<T, I>...};
}
(std::make_index_sequence<kFieldCount<T>>{});

template <typename M>
bool decodeValue(JsonValue v, M& out, DecodeState& st) {
  if constexpr (std::same_as<M, std::string>) {
    return DecodeString(v, out, st);
  } else if constexpr (std::same_as<M, bool>) {
    return DecodeBool(v, out, st);
  } else if constexpr (Integer<M> && std::is_signed_v<M>) {
    static const std::string kName = TypeName<M>();  // built once: records hold numbers by the thousand
    std::int64_t n = out;
    if (!DecodeInt(v, std::numeric_limits<M>::min(), std::numeric_limits<M>::max(), kName, n, st))
      return false;
    out = static_cast<M>(n);
    return true;
  } else if constexpr (Integer<M>) {
    static const std::string kName = TypeName<M>();
    std::uint64_t n = out;
    if (!DecodeUint(v, std::numeric_limits<M>::max(), kName, n, st)) return false;
    out = static_cast<M>(n);
    return true;
  } else if constexpr (std::floating_point<M>) {
    double d = out;
    if (!DecodeDouble(v, d, st)) return false;
    out = static_cast<M>(d);
    return true;
  } else if constexpr (std::same_as<M, std::optional<RawJSON>>) {
    return DecodeRaw(v, out, st);
  } else if constexpr (Record<M>) {
    auto kind = v.GetKind();
    if (kind == JsonValue::Kind::Null) return true;
    if (kind != JsonValue::Kind::Object) return Mismatch(v, TypeName<M>(), st);
    if constexpr (keysDistinct<M>()) {
      // Members mostly come in field-list order: the fields are tried from the one after the
      // last that took a member, sparing the comparison of each key with every field before it.
      std::size_t next = 0;
      return ForEachMember(v, [&](std::string_view key, JsonValue member) {
        Match m = Match::None;
        for (std::size_t tried = 0; tried < kFieldCount<M> && m == Match::None; tried++) {
          if (next == kFieldCount<M>) next = 0;
          m = kDecodeAt<M>[next](out, key, member, st);
          if (m == Match::None) next++;
        }
        if (m == Match::None) m = decodeMember(out, key, member, st, true, &next);
        if (m == Match::None) return true;
        ++next;
        return m != Match::Failed;
      });
    } else {
      return ForEachMember(v, [&](std::string_view key, JsonValue member) {
        Match m = decodeMember(out, key, member, st, false);
        if (m == Match::None) m = decodeMember(out, key, member, st, true);
        return m != Match::Failed;
      });
    }
  } else if constexpr (kIsVector<M>) {
    auto kind = v.GetKind();
    if (kind == JsonValue::Kind::Null) {
      out.clear();
      return true;
    }
    if (kind != JsonValue::Kind::Array) return Mismatch(v, TypeName<M>(), st);
    out.clear();
    out.reserve(ArraySize(v));
    return ForEachElement(v, [&](std::size_t index, JsonValue element) {
      if (decodeValue(element, out.emplace_back(), st)) return true;
      st.path.push_back("[" + std::to_string(index) + "]");
      return false;
    });
  } else if constexpr (kIsOptional<M>) {
    if (v.GetKind() == JsonValue::Kind::Null) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return decodeValue(v, *out, st);
  } else {
    static_assert(sizeof(M) == 0, "type has no JSON form; give it a kFields list");
  }
}

template <typename M>
void resetValue(M& value) {
  if constexpr (std::same_as<M, std::string> || kIsVector<M>) {
    value.clear();
  } else if constexpr (Record<M>) {
    ForEachFieldIndex<M>([&](auto i) {
      constexpr auto& spec = std::get<decltype(i)::value>(kFields<M>.fields);
      resetValue(value.*(spec.member));
      return false;
    });
  } else {
    value = M{};
  }
}

}  // namespace detail

// Gives `record` the values of a default-built one while keeping the memory its texts hold, so
// that records decoded one after another into the same object (DecodeInto expects a record in
// that state) allocate only when a text outgrows the longest one before it.
template <Record T>
void ResetRecord(T& record) {
  detail::resetValue(record);
}

// DecodeJSON<std::vector<T>> of a JSON array of objects whose text arrives in pieces: each
// element is decoded once it is complete and handed to `sink`, so neither the text nor a parse of
// it is held whole; with more than one thread, long arrays are decoded side by side (see
// detail::ArrayObjectStream). Same records and errors as the whole text gives: after a fault,
// what was not read yet is decoded with the whole-text decoder.
template <typename T>
class JSONArrayReader {
 public:
  // `sink` must outlive the reader; it may move from the records it takes.
  JSONArrayReader(ApiVersion version, RecordSink<T>& sink, unsigned threads = 1,
                  std::size_t batch = detail::kJSONArrayBatch)
      : version_(version), parts_(sink), elements_(version, parts_, threads, batch) {}

  // The next bytes of the text, whose first byte is '['.
  void Write(std::string_view bytes) { elements_.Write(bytes); }
  // The end of the text: the records not handed to the sink yet go to it now, or the error of
  // the whole text is returned.
  Result<void> Finish() &&;

 private:
  struct Parts final : detail::ArrayObjectStream::Parts {
    struct OnePart final : Part {
      explicit OnePart(std::unique_ptr<RecordSink<T>> sink) : sink(std::move(sink)) {}
      bool Take(detail::JsonValue element, detail::DecodeState& st) override {
        ResetRecord(record);
        if (!detail::decodeValue(element, record, st)) return false;
        sink->Add(record);
        return true;
      }
      std::unique_ptr<RecordSink<T>> sink;
      T record;  // each element is decoded into it, reusing its texts' memory
    };
    explicit Parts(RecordSink<T>& sink) : sink(sink) {}
    std::unique_ptr<Part> NewPart() override { return std::make_unique<OnePart>(sink.Fork()); }
    void Join(std::unique_ptr<Part> part) override {
      sink.Join(std::move(static_cast<OnePart&>(*part).sink));
    }
    RecordSink<T>& sink;
  };

  ApiVersion version_;
  Parts parts_;
  detail::ArrayObjectStream elements_;  // after parts_: stopped before they go
};

template <typename T>
Result<void> AppendJSON(std::string& out, const T& value, ApiVersion version) {
  detail::EncodeState state(out, version);
  detail::encodeValue(state, value);
  if (state.failed) return Fail(detail::UnsupportedValueError(state.unsupported));
  return Ok();
}

template <typename T>
Result<std::string> EncodeJSON(const T& value, ApiVersion version) {
  std::string out;
  if (auto done = AppendJSON(out, value, version); !done) return Fail(done.error());
  return out;
}

template <typename T>
Result<T> DecodeJSON(std::string_view json, ApiVersion version) {
  T value{};
  auto done = detail::DecodeDocument(
      json, version, detail::TypeName<T>(),
      [&](detail::JsonValue v, detail::DecodeState& st) { return detail::decodeValue(v, value, st); });
  if (!done) return Fail(done.error());
  return value;
}

template <typename T>
Result<T> DecodePaddedJSON(const std::string& json, ApiVersion version) {
  T value{};
  auto done = detail::DecodeDocument(
      json, version, detail::TypeName<T>(),
      [&](detail::JsonValue v, detail::DecodeState& st) { return detail::decodeValue(v, value, st); },
      json.capacity() - json.size() >= kJSONPadding);
  if (!done) return Fail(done.error());
  return value;
}

template <typename T>
Result<void> JSONArrayReader<T>::Finish() && {
  if (elements_.Finish()) return Ok();
  // The elements read already stand as {} in the text decoded whole, so that positions in
  // errors stay what they are in the whole text.
  const std::size_t read = elements_.Delivered();
  std::string rest = std::move(elements_).Remainder();
  rest.reserve(rest.size() + kJSONPadding);
  auto whole = DecodePaddedJSON<std::vector<T>>(rest, version_);
  if (!whole) return Fail(whole.error());
  for (std::size_t i = read; i < whole->size(); ++i) parts_.sink.Add((*whole)[i]);
  return Ok();
}

template <typename T>
Result<void> DecodeJSONInto(std::string_view json, ApiVersion version, T& value) {
  return detail::DecodeDocument(
      json, version, detail::TypeName<T>(),
      [&](detail::JsonValue v, detail::DecodeState& st) { return detail::decodeValue(v, value, st); });
}

template <typename T>
Result<void> DecodeParsedJSONInto(detail::JsonValue parsed, ApiVersion version, T& value) {
  return detail::DecodeParsed(
      parsed, version, detail::TypeName<T>(),
      [&](detail::JsonValue v, detail::DecodeState& st) { return detail::decodeValue(v, value, st); });
}

template <typename T>
Result<T> DecodeParsedJSON(detail::JsonValue parsed, ApiVersion version) {
  T value{};
  if (auto done = DecodeParsedJSONInto(parsed, version, value); !done) return Fail(done.error());
  return value;
}

}  // namespace ulvane::sdk
