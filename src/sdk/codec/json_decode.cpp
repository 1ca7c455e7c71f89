// The simdjson side of the decoder: parsing (with the leniencies the platform's decoder has),
// walking DOM values for the generated record code, and the decoding error texts.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "base/ordered_work.hpp"
#include "sdk/codec/describe.hpp"
#include "sdk/codec/json.hpp"
#include "sdk/codec/json_relax.hpp"
#include "sdk/codec/utf8.hpp"

namespace ulvane::sdk::detail {

static_assert(kJSONPadding >= simdjson::SIMDJSON_PADDING);

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

const element& el(JsonValue v) {
  return *static_cast<const element*>(v.Element());
}

// Callers have checked the kind; get() copies the small view out of the result.
simdjson::dom::array asArray(const element& e) {
  simdjson::dom::array a;
  auto code = e.get_array().get(a);
  (void)code;
  return a;
}
simdjson::dom::object asObject(const element& e) {
  simdjson::dom::object o;
  auto code = e.get_object().get(o);
  (void)code;
  return o;
}

// Reusing the thread's parser saves its allocation and page faults, which cost more than the
// parse itself for large answers; inputs above this size get a parser of their own, so one huge
// answer does not keep its buffers alive in every thread that once decoded it.
constexpr std::size_t kReusedParserLimit = 64u << 20;

struct ThreadParser {
  simdjson::dom::parser parser;
  bool busy = false;
};

// Lends the thread's parser, or a fresh one when it is busy (a decode inside a decode) or the
// input is large.
class ParserLease {
 public:
  explicit ParserLease(std::size_t size) {
    thread_local ThreadParser shared;
    if (!shared.busy && size <= kReusedParserLimit) {
      shared_ = &shared;
      shared.busy = true;
    } else {
      own_ = std::make_unique<simdjson::dom::parser>();
    }
  }
  ~ParserLease() {
    if (shared_) shared_->busy = false;
  }
  ParserLease(const ParserLease&) = delete;
  ParserLease& operator=(const ParserLease&) = delete;
  simdjson::dom::parser& Get() { return shared_ ? shared_->parser : *own_; }

 private:
  ThreadParser* shared_ = nullptr;
  std::unique_ptr<simdjson::dom::parser> own_;
};

// Whether the text ends inside a string or with arrays or objects still open.
bool endsInsideValue(std::string_view s) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (inString) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      depth++;
    } else if (c == '}' || c == ']') {
      depth--;
    }
  }
  if (inString || depth > 0) return true;
  // A top-level scalar cut short ("tru", "-") also ends early; simdjson reports those itself.
  return false;
}

::ulvane::Error syntaxError(simdjson::error_code code, std::string_view text) {
  switch (code) {
    case simdjson::EMPTY:
    case simdjson::UNCLOSED_STRING:
      return Error("json: unexpected end of JSON input");
    case simdjson::DEPTH_ERROR:
      return Error("json: exceeded max depth");
    case simdjson::CAPACITY:
    case simdjson::MEMALLOC:
      return Error("json: document too large");
    default:
      break;
  }
  if (endsInsideValue(text)) return Error("json: unexpected end of JSON input");
  return Errorf("json: invalid JSON: {}", simdjson::error_message(code));
}

// Parses `json` into `out`; invalid UTF-8 reads as U+FFFD, and what RelaxedJSONCopy cures is
// accepted.
simdjson::error_code parse(simdjson::dom::parser& parser, std::string_view json, element& out,
                           std::string_view& parsedText, std::string& scratch, bool padded = false) {
  parsedText = json;
  if (!simdjson::validate_utf8(json.data(), json.size())) {
    scratch = ReplaceInvalidUTF8(json);
    parsedText = scratch;
    padded = false;
  }
  auto code = parser.parse(parsedText.data(), parsedText.size(), !padded).get(out);
  if (code == simdjson::NUMBER_ERROR || code == simdjson::STRING_ERROR) {
    std::string relaxed = RelaxedJSONCopy(parsedText, RelaxMode::Values);
    if (relaxed != parsedText) {
      scratch = std::move(relaxed);
      parsedText = scratch;
      code = parser.parse(parsedText.data(), parsedText.size(), true).get(out);
    }
  }
  return code;
}

// What a value is called in a decoding error.
std::string kindText(JsonValue v) {
  switch (el(v).type()) {
    case element_type::OBJECT:
      return "object";
    case element_type::ARRAY:
      return "array";
    case element_type::STRING:
      return "string";
    case element_type::BOOL:
      return "bool";
    case element_type::NULL_VALUE:
      return "null";
    default:
      return "number";
  }
}

std::string numberText(JsonValue v) {
  const element& e = el(v);
  switch (e.type()) {
    case element_type::INT64:
      return "number " + std::to_string(e.get_int64().value_unsafe());
    case element_type::UINT64:
      return "number " + std::to_string(e.get_uint64().value_unsafe());
    default: {
      std::string out = "number ";
      AppendJSONFloat(out, e.get_double().value_unsafe());
      return out;
    }
  }
}

bool numberMismatch(JsonValue v, std::string_view typeName, DecodeState& st) {
  if (!st.failed) {
    st.failed = true;
    st.found = numberText(v);
    st.expected = std::string(typeName);
  }
  return false;
}

// An object's members sorted by key, as Go's maps print and encode; of repeated keys the last
// one counts.
std::vector<std::pair<std::string_view, element>> sortedMembers(const element& e) {
  std::vector<std::pair<std::string_view, element>> members;
  for (auto member : asObject(e)) members.emplace_back(member.key, member.value);
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string_view, element>> unique;
  unique.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); i++) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    unique.push_back(members[i]);
  }
  return unique;
}

// Writes the compact form of a free JSON value (see RawJSON::Parse).
void writeCompact(std::string& out, const element& e) {
  switch (e.type()) {
    case element_type::NULL_VALUE:
      out += "null";
      return;
    case element_type::BOOL:
      out += e.get_bool().value_unsafe() ? "true" : "false";
      return;
    case element_type::INT64:
      out += std::to_string(e.get_int64().value_unsafe());
      return;
    case element_type::UINT64:
      out += std::to_string(e.get_uint64().value_unsafe());
      return;
    case element_type::DOUBLE:
      AppendJSONFloat(out, e.get_double().value_unsafe());
      return;
    case element_type::STRING:
      AppendJSONString(out, e.get_string().value_unsafe());
      return;
    case element_type::ARRAY: {
      out += '[';
      bool first = true;
      for (element item : asArray(e)) {
        if (!first) out += ',';
        first = false;
        writeCompact(out, item);
      }
      out += ']';
      return;
    }
    case element_type::OBJECT: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : sortedMembers(e)) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, key);
        out += ':';
        writeCompact(out, value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

JsonValue::Kind JsonValue::GetKind() const {
  switch (el(*this).type()) {
    case element_type::ARRAY:
      return Kind::Array;
    case element_type::OBJECT:
      return Kind::Object;
    case element_type::INT64:
      return Kind::Int64;
    case element_type::UINT64:
      return Kind::Uint64;
    case element_type::DOUBLE:
      return Kind::Double;
    case element_type::STRING:
      return Kind::String;
    case element_type::BOOL:
      return Kind::Bool;
    case element_type::NULL_VALUE:
      return Kind::Null;
  }
  return Kind::Null;
}

bool Mismatch(JsonValue v, std::string expected, DecodeState& st) {
  if (!st.failed) {
    st.failed = true;
    st.found = kindText(v);
    st.expected = std::move(expected);
  }
  return false;
}

bool DecodeString(JsonValue v, std::string& out, DecodeState& st) {
  const element& e = el(v);
  if (e.is_string()) {
    // clear and append: assign's general replace (it allows overlapping texts) costs about
    // twice as much, and records are read into reused strings by the ten thousand.
    std::string_view text = e.get_string().value_unsafe();
    out.clear();
    out.append(text.data(), text.size());
    return true;
  }
  if (e.is_null()) return true;
  return Mismatch(v, "string", st);
}

bool DecodeBool(JsonValue v, bool& out, DecodeState& st) {
  const element& e = el(v);
  if (e.is_bool()) {
    out = e.get_bool().value_unsafe();
    return true;
  }
  if (e.is_null()) return true;
  return Mismatch(v, "bool", st);
}

bool DecodeInt(JsonValue v, std::int64_t lo, std::int64_t hi, std::string_view typeName, std::int64_t& out,
               DecodeState& st) {
  const element& e = el(v);
  switch (e.type()) {
    case element_type::INT64: {
      int64_t n = e.get_int64().value_unsafe();
      if (n < lo || n > hi) return numberMismatch(v, typeName, st);
      out = n;
      return true;
    }
    case element_type::UINT64:
    case element_type::DOUBLE:
      // Fractions, exponents and values beyond int64 do not fit an integer member.
      return numberMismatch(v, typeName, st);
    case element_type::NULL_VALUE:
      return true;
    default:
      return Mismatch(v, std::string(typeName), st);
  }
}

bool DecodeUint(JsonValue v, std::uint64_t hi, std::string_view typeName, std::uint64_t& out,
                DecodeState& st) {
  const element& e = el(v);
  switch (e.type()) {
    case element_type::INT64: {
      int64_t n = e.get_int64().value_unsafe();
      if (n < 0 || static_cast<uint64_t>(n) > hi) return numberMismatch(v, typeName, st);
      out = static_cast<uint64_t>(n);
      return true;
    }
    case element_type::UINT64: {
      uint64_t n = e.get_uint64().value_unsafe();
      if (n > hi) return numberMismatch(v, typeName, st);
      out = n;
      return true;
    }
    case element_type::DOUBLE:
      return numberMismatch(v, typeName, st);
    case element_type::NULL_VALUE:
      return true;
    default:
      return Mismatch(v, std::string(typeName), st);
  }
}

bool DecodeDouble(JsonValue v, double& out, DecodeState& st) {
  const element& e = el(v);
  switch (e.type()) {
    case element_type::INT64:
      out = static_cast<double>(e.get_int64().value_unsafe());
      return true;
    case element_type::UINT64:
      out = static_cast<double>(e.get_uint64().value_unsafe());
      return true;
    case element_type::DOUBLE:
      out = e.get_double().value_unsafe();
      return true;
    case element_type::NULL_VALUE:
      return true;
    default:
      return Mismatch(v, "float64", st);
  }
}

bool DecodeRaw(JsonValue v, std::optional<RawJSON>& out, DecodeState&) {
  const element& e = el(v);
  if (e.is_null()) {
    out.reset();
    return true;
  }
  std::string text;
  writeCompact(text, e);
  out = RawJSONAccess::FromCompact(std::move(text));
  return true;
}

bool ForEachMember(JsonValue object, FunctionRef<bool(std::string_view, JsonValue)> fn) {
  for (auto member : asObject(el(object))) {
    element value = member.value;
    if (!fn(member.key, JsonValue(&value))) return false;
  }
  return true;
}

std::size_t ArraySize(JsonValue array) {
  return asArray(el(array)).size();
}

bool ForEachElement(JsonValue array, FunctionRef<bool(std::size_t, JsonValue)> fn) {
  std::size_t index = 0;
  for (element item : asArray(el(array))) {
    if (!fn(index++, JsonValue(&item))) return false;
  }
  return true;
}

bool KeyFoldEquals(std::string_view jsonKey, std::string_view fieldKey) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  std::size_t i = 0;
  for (char fc : fieldKey) {
    unsigned char f = lower(static_cast<unsigned char>(fc));
    if (i >= jsonKey.size()) return false;
    auto j = static_cast<unsigned char>(jsonKey[i]);
    if (j < 0x80) {
      if (lower(j) != f) return false;
      i++;
      continue;
    }
    // The two non-ASCII letters whose simple case folding is an ASCII letter.
    if (f == 'k' && jsonKey.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (f == 's' && jsonKey.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == jsonKey.size();
}

Result<void> DecodeDocument(std::string_view json, ApiVersion version, std::string_view rootType,
                            FunctionRef<bool(JsonValue, DecodeState&)> root, bool padded) {
  ParserLease lease(json.size());
  element top;
  std::string_view parsedText;
  std::string scratch;
  auto code = parse(lease.Get(), json, top, parsedText, scratch, padded);
  if (code != simdjson::SUCCESS) return Fail(syntaxError(code, parsedText));
  return DecodeParsed(JsonValue(&top), version, rootType, root);
}

namespace {

// A parser for elements: one level less deep than a whole document, the array itself being the
// first.
struct ElementParser {
  simdjson::dom::parser parser;
  bool ready = false;

  // Parses `size` bytes at `text` (padding readable after them).
  bool Parse(const char* text, size_t size, element& parsed) {
    if (!ready) {
      if (parser.allocate(4096, kMaxJSONDepth - 1)) return false;
      ready = true;
    }
    return !parser.parse(text, size, false).get(parsed);
  }
};

}  // namespace

// Whole elements read by a worker thread.
struct ArrayObjectStream::Batch {
  explicit Batch(ApiVersion version) : st(version) {}

  std::string bytes;  // [start, end of the last element): the text after the elements before them
  size_t start = 0;
  std::vector<std::pair<size_t, size_t>> elements;  // where each lies in `bytes`
  std::unique_ptr<Parts::Part> part;
  DecodeState st;
  size_t taken = 0;  // elements handed over; fewer than all: the next one failed

  void Run(ElementParser& parser) {
    for (auto [from, to] : elements) {
      element parsed;
      if (!parser.Parse(bytes.data() + from, to - from, parsed) || !part->Take(JsonValue(&parsed), st))
        return;
      ++taken;
    }
  }
  bool Whole() const { return taken == elements.size(); }
  // The text after the last element handed over, or all of it.
  std::string_view Text(bool all) const {
    const size_t from = all || taken == 0 ? start : elements[taken - 1].second;
    return std::string_view(bytes).substr(from, elements.back().second - from);
  }
};

struct ArrayObjectStream::State {
  State(ApiVersion version, Parts& parts, unsigned threads, size_t batch)
      : st(version), parts(parts), threads(std::max(threads, 1u)), batch(std::max<size_t>(batch, 1)) {}

  enum class Expect { Open, FirstElementOrClose, Element, CommaOrClose, OnlySpace };

  DecodeState st;
  Parts& parts;
  std::unique_ptr<Parts::Part> part;  // the part of what this thread reads itself
  const unsigned threads;
  const size_t batch;
  ElementParser parser;
  std::string buffer;   // the text not yet dropped, with kJSONPadding spare after it
  size_t scanned = 0;   // bytes of `buffer` looked at
  size_t consumed = 0;  // end of the last element handed over or given to a worker (in `buffer`), or 0
  Expect expect = Expect::Open;
  bool inElement = false;
  bool inString = false;
  size_t depth = 0;
  size_t elementStart = 0;
  size_t delivered = 0;
  bool refused = false;
  bool closed = false;
  // Complete elements not read yet: while it is open whether workers will read them (threads
  // start with the first batch), or while they gather into the next worker's batch.
  std::vector<std::pair<size_t, size_t>> pending;
  bool decided = threads == 1;  // whether workers read the batches is settled
  std::unique_ptr<OrderedWork<Batch, ElementParser>> workers;
  BatchBuffers buffers;

  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  Parts::Part& ownPart() {
    if (!part) part = parts.NewPart();
    return *part;
  }

  // Parses the element buffer[from, to) where it lies and hands it over.
  bool element(size_t from, size_t to) {
    simdjson::dom::element parsed;
    if (!parser.Parse(buffer.data() + from, to - from, parsed)) return false;
    if (!ownPart().Take(JsonValue(&parsed), st)) return false;
    ++delivered;
    consumed = to;
    return true;
  }

  // The element buffer[elementStart, end) is complete: read now, or gathered for a worker.
  bool completed(size_t end) {
    if (decided && !workers) return element(elementStart, end);
    pending.emplace_back(elementStart, end);
    if (end - consumed < batch) return true;
    if (!decided) {
      decided = true;
      workers = std::make_unique<OrderedWork<Batch, ElementParser>>(threads);
    }
    queue();
    return true;
  }

  // Reads the pending elements here; false at the first that fails.
  bool readPending() {
    auto elements = std::move(pending);
    pending.clear();
    for (auto [from, to] : elements) {
      if (!element(from, to)) return false;
    }
    return true;
  }

  // The pending elements go to a worker, with the text before them back to the last one given;
  // what follows stays, for the next batch.
  void queue() {
    const size_t end = pending.back().second;
    auto job = std::make_unique<Batch>(st.version);
    job->bytes = buffers.Cut(buffer, end, 2 * batch + kJSONPadding);
    job->start = consumed;
    job->elements = std::move(pending);
    pending.clear();
    job->part = parts.NewPart();
    workers->Add(std::move(job));
    scanned -= end;
    if (inElement) elementStart -= end;
    consumed = 0;
    // No more batches in memory than the workers can use: a fast sender waits for them.
    collect(workers->Queued() > threads + 1);
  }

  // Takes back the batches read so far, in order (waiting for the oldest when `wait`, for all
  // when `all`), and joins their parts. At the first batch that failed, the rest is held: the
  // text after its last element handed over, that of the later batches (dropped unread) and
  // what has not been given yet.
  void collect(bool wait, bool all = false) {
    while (workers) {
      std::unique_ptr<Batch> job;
      try {
        job = workers->TakeOldest(wait || all);
      } catch (...) {
        workers.reset();
        throw;
      }
      if (!job) return;
      parts.Join(std::move(job->part));
      delivered += job->taken;
      if (!job->Whole()) {
        std::string rest(job->Text(false));
        // What a later batch handed over or threw is dropped with its part: read alone, it would
        // not have been read.
        for (std::unique_ptr<Batch> later; (later = workers->TakeOldest(true, true));)
          rest += later->Text(true);
        rest.reserve(rest.size() + buffer.size() + kJSONPadding);
        rest += buffer;
        buffer.swap(rest);
        workers.reset();
        buffers.Clear();
        pending.clear();
        refused = true;
        return;
      }
      buffers.GiveBack(std::move(job->bytes));
      wait = false;
    }
  }

  // Looks at the bytes not yet scanned; false at a fault, or when an element is refused.
  bool scan() {
    for (; scanned < buffer.size(); ++scanned) {
      const char c = buffer[scanned];
      if (inElement) {
        if (inString) {
          // Most of a record's text is in its strings: jump to the next quote, which ends the
          // string unless an odd number of backslashes stands before it.
          const char* text = buffer.data();
          const void* quote = std::memchr(text + scanned, '"', buffer.size() - scanned);
          if (!quote) {
            scanned = buffer.size();
            break;
          }
          scanned = static_cast<size_t>(static_cast<const char*>(quote) - text);
          size_t backslashes = 0;
          while (text[scanned - 1 - backslashes] == '\\') ++backslashes;
          if (backslashes % 2 == 0) inString = false;
        } else if (c == '"') {
          inString = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          inElement = false;
          expect = Expect::CommaOrClose;
          if (!completed(scanned + 1) || refused) return false;
        }
        continue;
      }
      if (space(c)) continue;
      switch (expect) {
        case Expect::Open:
          if (c != '[') return false;
          expect = Expect::FirstElementOrClose;
          break;
        case Expect::FirstElementOrClose:
        case Expect::Element:
          if (c == ']' && expect == Expect::FirstElementOrClose) {
            closed = true;
            expect = Expect::OnlySpace;
            break;
          }
          if (c != '{') return false;
          inElement = true;
          depth = 1;
          elementStart = scanned;
          break;
        case Expect::CommaOrClose:
          if (c == ',') {
            expect = Expect::Element;
          } else if (c == ']') {
            closed = true;
            expect = Expect::OnlySpace;
          } else {
            return false;
          }
          break;
        case Expect::OnlySpace:
          return false;
      }
    }
    return true;
  }

  // Every element given to a worker is taken back and every pending one read; false when one
  // of them failed.
  bool settle() {
    collect(true, true);
    if (refused) return false;
    return readPending();
  }

  // Drops the text of elements handed over once it is worth the move (none is pending then:
  // elements are read here only when no worker will be).
  void compact() {
    if (consumed < (size_t{64} << 10) || consumed < buffer.size() / 2) return;
    buffer.erase(0, consumed);
    scanned -= consumed;
    if (inElement) elementStart -= consumed;
    consumed = 0;
  }
};

ArrayObjectStream::ArrayObjectStream(ApiVersion version, Parts& parts, unsigned threads, std::size_t batch)
    : state_(std::make_unique<State>(version, parts, threads, batch)) {}

ArrayObjectStream::~ArrayObjectStream() = default;

void ArrayObjectStream::Write(std::string_view bytes) {
  State& s = *state_;
  const size_t need = s.buffer.size() + bytes.size() + kJSONPadding;
  if (s.buffer.capacity() < need) s.buffer.reserve(std::max(need, 2 * s.buffer.capacity()));
  s.buffer.append(bytes);
  if (s.refused) return;
  if (s.workers) s.collect(false);
  if (!s.refused && !s.scan()) {
    // Elements before a fault are handed over, as they would have been one at a time.
    if (!s.refused) s.settle();
    s.refused = true;
    return;
  }
  s.compact();
}

bool ArrayObjectStream::Finish() {
  State& s = *state_;
  const bool read = !s.refused && s.settle();
  if (!read) s.refused = true;
  if (s.part) s.parts.Join(std::move(s.part));
  return read && s.closed;
}

std::size_t ArrayObjectStream::Delivered() const {
  return state_->delivered;
}

std::string ArrayObjectStream::Remainder() && {
  State& s = *state_;
  if (s.delivered == 0) return std::move(s.buffer);
  std::string out = "[{}";
  for (size_t i = 1; i < s.delivered; ++i) out += ",{}";
  out.append(s.buffer, s.consumed);
  s.buffer = std::string();
  return out;
}

Result<void> DecodeParsed(JsonValue top, ApiVersion version, std::string_view rootType,
                          FunctionRef<bool(JsonValue, DecodeState&)> root) {
  DecodeState st(version);
  if (root(top, st)) return Ok();
  if (st.path.empty())
    return Fail(Errorf("json: cannot unmarshal {} into value of type {}", st.found, st.expected));
  std::string path;
  for (auto it = st.path.rbegin(); it != st.path.rend(); ++it) {
    if (!path.empty() && (*it)[0] != '[') path += '.';
    path += *it;
  }
  return Fail(
      Errorf("json: cannot unmarshal {} into {} field {} of type {}", st.found, rootType, path, st.expected));
}

namespace {

// A free JSON value as the detailed record form prints a decoded value of unknown type: objects
// as map[k:v ...] sorted by key, arrays as [a b], numbers as floats, null as <nil>.
void writeText(std::string& out, const element& e) {
  switch (e.type()) {
    case element_type::NULL_VALUE:
      out += "<nil>";
      return;
    case element_type::BOOL:
      out += e.get_bool().value_unsafe() ? "true" : "false";
      return;
    case element_type::INT64:
      AppendFloatText(out, static_cast<double>(e.get_int64().value_unsafe()));
      return;
    case element_type::UINT64:
      AppendFloatText(out, static_cast<double>(e.get_uint64().value_unsafe()));
      return;
    case element_type::DOUBLE:
      AppendFloatText(out, e.get_double().value_unsafe());
      return;
    case element_type::STRING:
      out += e.get_string().value_unsafe();
      return;
    case element_type::ARRAY: {
      out += '[';
      bool first = true;
      for (element item : asArray(e)) {
        if (!first) out += ' ';
        first = false;
        writeText(out, item);
      }
      out += ']';
      return;
    }
    case element_type::OBJECT: {
      out += "map[";
      bool first = true;
      for (const auto& [key, value] : sortedMembers(e)) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        writeText(out, value);
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

void AppendRawJSONText(std::string& out, const RawJSON& value) {
  ParserLease lease(value.Text().size());
  element top;
  std::string_view parsedText;
  std::string scratch;
  if (parse(lease.Get(), value.Text(), top, parsedText, scratch) != simdjson::SUCCESS) {
    // Cannot happen for a RawJSON, which always holds valid JSON; show the text rather than nothing.
    out += value.Text();
    return;
  }
  writeText(out, top);
}

}  // namespace ulvane::sdk::detail
