#include <simdjson.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cpu_allowance.hpp"
#include "base/ordered_work.hpp"
#include "sdk/codec/json_relax.hpp"
#include "sdk/http/transport.hpp"

namespace ulvane::sdk::http {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its first byte does not
// begin one (overlong forms, surrogates and values past U+10FFFF are invalid).
size_t validSequence(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// A copy in which every byte that is not part of valid UTF-8 becomes '?'. Byte offsets stay the
// same, so values found in the copy are sliced from the original: bad bytes pass through to the
// callback the way a lenient decoder would keep them, instead of failing the whole body.
simdjson::padded_string sanitized(std::string_view body) {
  simdjson::padded_string copy(body);
  char* out = copy.data();
  for (size_t i = 0; i < body.size();) {
    size_t n = validSequence(body.substr(i));
    if (n == 0) {
      out[i] = '?';
      n = 1;
    }
    i += n;
  }
  return copy;
}

bool isWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// End (one past) of the scalar value starting at `start` of an already validated document.
// The decoder's own slice of a scalar is not exact, so scalars are measured here.
size_t scalarEnd(std::string_view text, size_t start) {
  size_t i = start;
  if (text[i] == '"') {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return text.size();
  }
  static constexpr std::string_view kScalarChars = "0123456789+-.eEtruefalsn";
  while (i < text.size() && kScalarChars.find(text[i]) != std::string_view::npos) ++i;
  return i;
}

using Callback = std::function<Result<void>(std::string_view)>;
// Receives a value: parsed (or null when only its text is handed over) and its bytes in `body`.
using Sink = detail::FunctionRef<Result<void>(const simdjson::dom::element*, std::string_view)>;

Result<void> decodeFailure(std::string_view why) {
  return Fail(Wrap(Error(std::string(why)), "failed to decode JSON line"));
}

// The end of one pass over the values.
struct Pass {
  Result<void> result = Ok();
  // The decoder stopped at something a relaxed copy may cure (see json_relax.hpp).
  bool relaxable = false;
  // The decoder stopped at a value larger than the batch.
  bool tooLarge = false;
  // The sink refused a value (`result` is its error).
  bool refused = false;
  // The text ended inside a value: its last `truncated` bytes (`result` reads "unexpected EOF").
  size_t truncated = 0;
};

// Hands the values of `text` (`size` bytes followed by the parser's padding) after the first
// `skip` to `sink`, sliced from `body` (which `text` is aligned with byte for byte), parsed when
// `parsed`; `delivered` counts the values handed over. `batch` bounds the bytes parsed at once
// (and so the parser's memory); no value may be larger.
Pass readValues(simdjson::dom::parser& parser, const char* text, size_t size, std::string_view body,
                size_t skip, size_t& delivered, size_t batch, bool parsed, Sink sink) {
  simdjson::dom::document_stream stream;
  batch = std::max<size_t>(batch, simdjson::dom::MINIMAL_BATCH_SIZE);
  if (auto err = parser.parse_many(text, size, batch).get(stream)) {
    return {decodeFailure(simdjson::error_message(err))};
  }
  std::string_view view(text, size);
  size_t index = 0;
  for (auto it = stream.begin(); it != stream.end(); ++it, ++index) {
    auto doc = *it;
    if (auto err = doc.error()) {
      return {decodeFailure(simdjson::error_message(err)),
              err == simdjson::NUMBER_ERROR || err == simdjson::STRING_ERROR, err == simdjson::CAPACITY};
    }
    if (index < skip) continue;
    size_t start = it.current_index();
    size_t end = 0;
    if (view[start] == '{' || view[start] == '[') {
      end = start + it.source().size();
    } else {
      end = scalarEnd(view, start);
    }
    simdjson::dom::element value = doc.value_unsafe();
    if (auto r = sink(parsed ? &value : nullptr, body.substr(start, end - start)); !r) {
      Pass refusal{r};
      refusal.refused = true;
      return refusal;
    }
    ++delivered;
  }
  if (size_t truncated = stream.truncated_bytes(); truncated != 0) {
    Pass cut{decodeFailure("unexpected EOF")};
    cut.truncated = std::min(truncated, size);
    return cut;
  }
  return {};
}

Pass readValues(const char* text, size_t size, std::string_view body, size_t skip, size_t& delivered,
                size_t batch, bool parsed, Sink sink) {
  simdjson::dom::parser parser;
  return readValues(parser, text, size, body, skip, delivered, batch, parsed, sink);
}

// The lenient road over the values after the first `skip`: the body's text (or a copy in which
// bytes that are not UTF-8 read as '?') in one batch, then, when the decoder meets what a relaxed
// copy cures, that copy from the first value not yet handed over. Hands over texts only.
Result<void> readLeniently(std::string_view body, size_t skip, Sink sink) {
  simdjson::padded_string text =
      simdjson::validate_utf8(body.data(), body.size()) ? simdjson::padded_string(body) : sanitized(body);
  size_t delivered = skip;
  Pass pass = readValues(text.data(), text.size(), body, skip, delivered, text.size(), false, sink);
  if (!pass.relaxable) return pass.result;

  // Valid JSON the decoder refuses (a number beyond 64 bits, a lone surrogate escape): go on
  // after the values already handed over, in a copy that keeps every offset.
  std::string_view view(text.data(), text.size());
  std::string relaxed = detail::RelaxedJSONCopy(view, detail::RelaxMode::SameLength);
  if (relaxed == view) return pass.result;
  simdjson::padded_string relaxedText(relaxed);
  return readValues(relaxedText.data(), relaxedText.size(), body, delivered, delivered, relaxedText.size(),
                    false, sink)
      .result;
}

}  // namespace

Result<void> ParseJSONLines(std::string_view body, const Callback& callback) {
  if (std::all_of(body.begin(), body.end(), isWhiteSpace)) return Ok();
  return readLeniently(
      body, 0, [&](const simdjson::dom::element*, std::string_view value) { return callback(value); });
}

bool JSONLineValue::IsArray() const {
  if (parsed_) return static_cast<const simdjson::dom::element*>(parsed_)->is_array();
  return !text_.empty() && text_.front() == '[';
}

Result<void> ReadJSONValues(const std::string& body,
                            detail::FunctionRef<Result<void>(const JSONLineValue&)> callback) {
  if (std::all_of(body.begin(), body.end(), isWhiteSpace)) return Ok();
  auto sink = [&](const simdjson::dom::element* parsed, std::string_view value) {
    return callback(JSONLineValue(parsed, value));
  };
  if (!simdjson::validate_utf8(body.data(), body.size())) return readLeniently(body, 0, sink);

  // The body is read where it lies when its buffer has the padding; otherwise from one copy.
  simdjson::padded_string copy;
  const char* text = body.data();
  if (body.capacity() - body.size() < simdjson::SIMDJSON_PADDING) {
    copy = simdjson::padded_string(body);
    text = copy.data();
  }
  size_t delivered = 0;
  Pass pass = readValues(text, body.size(), body, 0, delivered, kJSONLinesBatch, true, sink);
  if (pass.result || (!pass.relaxable && !pass.tooLarge)) return pass.result;
  return readLeniently(body, delivered, sink);
}

namespace {

// The one-callback form: every value goes to the callback, whatever part it is read into.
struct CallbackParts final : JSONValueParts {
  struct Forward final : Part {
    explicit Forward(const JSONValueReader::Callback& callback) : callback(callback) {}
    Result<void> Take(const JSONLineValue& value) override { return callback(value); }
    const JSONValueReader::Callback& callback;
  };
  explicit CallbackParts(JSONValueReader::Callback callback) : callback(std::move(callback)) {}
  std::unique_ptr<Part> NewPart() override { return std::make_unique<Forward>(callback); }
  void Join(std::unique_ptr<Part>) override {}
  JSONValueReader::Callback callback;
};

// Hands the values of the whole lines `text[0, cut)` to `part`; `done` becomes the end of the
// last value handed over.
Pass readBatch(simdjson::dom::parser& parser, const char* text, size_t cut, JSONValueParts::Part& part,
               size_t& done) {
  size_t delivered = 0;
  done = 0;
  return readValues(parser, text, cut, std::string_view(text, cut), 0, delivered, cut, true,
                    [&](const simdjson::dom::element* parsed, std::string_view value) {
                      done = static_cast<size_t>(value.data() + value.size() - text);
                      return part.Take(JSONLineValue(parsed, value));
                    });
}

// A batch of whole lines read on a worker thread.
struct Job {
  std::string bytes;  // the batch: `cut` bytes of whole lines, with the parser's padding after them
  size_t cut = 0;
  std::unique_ptr<JSONValueParts::Part> part;
  Pass pass;        // how its reading ended
  size_t done = 0;  // the end of the last value handed over

  void Run(simdjson::dom::parser& parser) { pass = readBatch(parser, bytes.data(), cut, *part, done); }
};

}  // namespace

unsigned JSONReadThreads() {
  // More readers than the processors this process may run on only take turns on them.
  return std::clamp(ProcessCPUs(), 1u, 4u);
}

// Threads that read queued batches, each with a parser of its own (its buffers reused from
// batch to batch), handed back in the order they were queued.
struct JSONValueReader::Workers : OrderedWork<Job, simdjson::dom::parser> {
  using OrderedWork::OrderedWork;
};

struct JSONValueReader::State {
  JSONValueParts* parts = nullptr;
  std::unique_ptr<CallbackParts> callbackParts;  // the parts of the one-callback form
  std::unique_ptr<JSONValueParts::Part> part;    // the part of what this thread reads itself
  size_t batch = 0;
  unsigned threads = 1;
  simdjson::dom::parser parser;  // kept from batch to batch: its buffers are reused
  std::string buffer;            // bytes not yet handed over, with kJSONPadding spare after them
  size_t nextPass = 0;           // the buffer size at which whole lines are read next
  bool whole = false;            // the rest is read by Finish, in one piece
  std::optional<Error> refusal;  // the callback's error; later bytes are dropped
  // While batches are read side by side: the workers, and spare buffers for the next batches.
  std::unique_ptr<Workers> workers;
  bool sideBySide = false;
  bool sideBySideTried = false;  // never again once it stopped
  BatchBuffers buffers;

  JSONValueParts::Part& ownPart() {
    if (!part) part = parts->NewPart();
    return *part;
  }

  // Hands over the complete values among the buffer's whole lines and drops their bytes.
  void readLines() {
    const size_t lastBreak = buffer.rfind('\n');
    if (lastBreak != std::string::npos) {
      if (sideBySide) {
        queue(lastBreak + 1);
      } else {
        readPrefix(lastBreak + 1);
      }
    }
    // A value longer than the batch is not read again until the buffer has doubled. A worker
    // takes a few batches at once: fewer parts to make and join, fewer wake-ups.
    nextPass = std::max(batch, 2 * buffer.size());
  }

  void readPrefix(size_t cut) {
    size_t done = 0;
    Pass pass = readBatch(parser, buffer.data(), cut, ownPart(), done);
    settle(pass, cut, done);
  }

  // What is left of the buffer after a pass over its first `cut` bytes that handed over the
  // values up to `done`.
  void settle(const Pass& pass, size_t cut, size_t done) {
    if (pass.refused) {
      refusal = pass.result.error();
      buffer = std::string();
      return;
    }
    if (pass.result) {
      done = cut;
    } else if (pass.truncated != 0) {
      // The last value goes on after the cut: keep it for the next pass.
      done = cut - pass.truncated;
    } else {
      // A fault, or what only the lenient road reads (bytes that are not UTF-8 among them):
      // Finish goes on from the first value not handed over, and reports what the whole body
      // would.
      whole = true;
    }
    buffer.erase(0, done);
  }

  // The first `cut` bytes of the buffer go to a worker; the rest stays, for the next batch.
  void queue(size_t cut) {
    auto job = std::make_unique<Job>();
    job->bytes = buffers.Cut(buffer, cut, 2 * batch + kJSONPadding);
    job->cut = cut;
    job->part = parts->NewPart();
    workers->Add(std::move(job));
    // No more batches in memory than the workers can use: a fast sender waits for them.
    collect(workers->Queued() > threads + 1);
  }

  // Takes back the batches read so far, in order (waiting for the oldest when `wait`, or for
  // all when `all`): joins their parts, and stops reading side by side at the first batch that
  // was not whole values.
  void collect(bool wait, bool all = false) {
    while (sideBySide) {
      std::unique_ptr<Job> job;
      try {
        job = workers->TakeOldest(wait || all);
      } catch (...) {
        stopSideBySide();
        throw;
      }
      if (!job) return;
      const bool clean = static_cast<bool>(job->pass.result);
      if (clean || job->pass.refused) parts->Join(std::move(job->part));
      if (job->pass.refused) {
        refusal = job->pass.result.error();
        stopSideBySide();
        buffer = std::string();
        return;
      }
      if (!clean) {
        // From the first value not handed over, the rest is read here, as with one thread:
        // that batch, every later one (their parts are dropped) and what has not been queued.
        parts->Join(std::move(job->part));
        std::string rest = job->bytes.substr(job->done, job->cut - job->done);
        // What a later one threw is dropped with its part: read alone, it would not have run.
        for (std::unique_ptr<Job> later; (later = workers->TakeOldest(true, true));) {
          rest.append(later->bytes, 0, later->cut);
        }
        rest.reserve(rest.size() + buffer.size() + kJSONPadding);
        rest += buffer;
        buffer.swap(rest);
        whole = job->pass.truncated == 0;
        stopSideBySide();
        if (!whole && buffer.size() >= nextPass) readLines();
        return;
      }
      buffers.GiveBack(std::move(job->bytes));
      wait = false;
    }
  }

  void stopSideBySide() {
    sideBySide = false;
    workers.reset();
    buffers.Clear();
  }
};

JSONValueReader::JSONValueReader(Callback callback, std::size_t batch) : state_(std::make_unique<State>()) {
  state_->callbackParts = std::make_unique<CallbackParts>(std::move(callback));
  state_->parts = state_->callbackParts.get();
  state_->batch = std::max<size_t>(batch, 1);
  state_->nextPass = state_->batch;
}

JSONValueReader::JSONValueReader(JSONValueParts& parts, unsigned threads, std::size_t batch)
    : state_(std::make_unique<State>()) {
  state_->parts = &parts;
  state_->threads = std::max(threads, 1u);
  state_->batch = std::max<size_t>(batch, 1);
  state_->nextPass = state_->batch;
}

JSONValueReader::~JSONValueReader() = default;

void JSONValueReader::Write(std::string_view bytes) {
  State& st = *state_;
  if (st.refusal || bytes.empty()) return;
  const size_t need = st.buffer.size() + bytes.size() + kJSONPadding;
  if (st.buffer.capacity() < need) st.buffer.reserve(std::max(need, 2 * st.buffer.capacity()));
  st.buffer.append(bytes);
  if (st.sideBySide) st.collect(false);
  if (st.refusal || st.whole || st.buffer.size() < st.nextPass) return;
  // The first batch starts the workers: a short answer is read without them.
  if (st.threads > 1 && !st.sideBySideTried && !st.part) {
    st.workers = std::make_unique<Workers>(st.threads);
    st.sideBySide = st.sideBySideTried = true;
  }
  st.readLines();
}

Result<void> JSONValueReader::Finish() {
  State& st = *state_;
  st.collect(true, true);
  // The last lines, with the parser already sized for them.
  if (!st.refusal && !st.whole && !st.buffer.empty()) st.readPrefix(st.buffer.size());
  Result<void> read = Ok();
  if (st.refusal) {
    read = Fail(*st.refusal);
  } else {
    std::string rest = std::move(st.buffer);
    st.buffer = std::string();
    if (rest.capacity() - rest.size() < kJSONPadding) rest.reserve(rest.size() + kJSONPadding);
    read = ReadJSONValues(rest, [&](const JSONLineValue& value) { return st.ownPart().Take(value); });
  }
  if (st.part) st.parts->Join(std::move(st.part));
  return read;
}

}  // namespace ulvane::sdk::http
