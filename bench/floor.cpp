// The start-up floor of the benchmarks: a program that loads exactly the libraries ulvane loads
// and does nothing else, or one POST with libcurl. Its time over curl's shows what loading those
// libraries costs on this machine, which no change inside ulvane can remove. Built twice: with
// FLOOR_POST for B2 (libcurl, OpenSSL, yaml-cpp, fmt, simdjson and the C++ runtime), and without
// it for B1 (the same but libcurl, which ulvane loads only once a request is to be sent).
//
//   floor                   print one line
//   floor post URL BODY     POST BODY to URL (JSON headers), write the answer to standard output
//   floor parse URL BODY    the same POST, its answer of concatenated JSON values parsed as it
//                           arrives (simdjson, batches of 256 KB, as ulvane reads a list) and the
//                           number of values printed: the least a client that reads the whole
//                           answer can cost, before any record is built or printed
//   floor hold URL BODY     the same parse, each value's keys and texts copied into held blocks
//                           of a megabyte, written to standard output once the answer ended:
//                           the least a client that prints a list only after all of it arrived
//                           (a failure at the end must leave nothing printed) can cost
//   floor split URL BODY    the hold, read side by side: batches of whole lines go from libcurl's
//                           thread to 4 worker threads, each parsing with a parser of its own
//                           into blocks of its own; the blocks are written in stream order once
//                           the answer ended: the least a client built like ulvane can cost
#ifdef FLOOR_POST
#include <curl/curl.h>
#endif
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <simdjson.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

[[maybe_unused]] size_t onBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

constexpr size_t kBatch = size_t{256} << 10;
constexpr size_t kBlock = size_t{1} << 20;

// Held text: every key and text of a value, in blocks of about a megabyte.
struct Held {
  std::vector<std::string> blocks;

  void keep(simdjson::dom::element e) {
    std::string& block = blocks.back();
    if (e.is_string()) {
      block += std::string_view(e);
    } else if (e.is_object()) {
      for (auto field : simdjson::dom::object(e)) {
        block += field.key;
        block += ':';
        keep(field.value);
        block += ' ';
      }
    } else if (e.is_array()) {
      for (auto item : simdjson::dom::array(e)) keep(item);
    }
  }

  void keepValue(simdjson::dom::element e) {
    if (blocks.empty() || blocks.back().size() >= kBlock) blocks.emplace_back().reserve(kBlock + kBlock / 4);
    keep(e);
    blocks.back() += '\n';
  }
};

// Whole lines parsed once 256 KB have gathered; the bytes of a value cut by the batch's end stay.
// A value in error ends the batch: the iteration does not get past it (an array answer is not
// values a line each, and the floors read only the stream forms).
struct Lines {
  simdjson::dom::parser parser;
  std::string buffer;
  size_t values = 0;
  bool hold = false;
  Held held;

  void parse(size_t cut) {
    simdjson::dom::document_stream stream;
    if (parser.parse_many(buffer.data(), cut, std::max(cut, simdjson::dom::MINIMAL_BATCH_SIZE)).get(stream))
      return;
    for (auto doc : stream) {
      if (doc.error()) break;
      ++values;
      if (hold) held.keepValue(doc.value_unsafe());
    }
    buffer.erase(0, cut - stream.truncated_bytes());
  }
};

[[maybe_unused]] size_t onLines(char* data, size_t size, size_t count, void* user) {
  auto* lines = static_cast<Lines*>(user);
  if (lines->buffer.capacity() < lines->buffer.size() + size * count + simdjson::SIMDJSON_PADDING)
    lines->buffer.reserve(2 * (lines->buffer.size() + size * count + simdjson::SIMDJSON_PADDING));
  lines->buffer.append(data, size * count);
  if (lines->buffer.size() >= kBatch) {
    size_t lastBreak = lines->buffer.rfind('\n');
    if (lastBreak != std::string::npos) lines->parse(lastBreak + 1);
  }
  return size * count;
}

// A batch of whole lines, and what a worker made of it.
struct Batch {
  std::string bytes;  // whole lines, with the parser's padding after them
  Held held;
  size_t values = 0;
  bool done = false;  // guarded by Split::mutex
};

// The hold read side by side: libcurl's thread cuts batches of whole lines and queues them; each
// worker parses a batch into blocks of its own; the batches stay in stream order until the end.
// A batch's bytes go back to libcurl's thread for the next batch once they are read.
struct Split {
  static constexpr unsigned kThreads = 4;
  std::string buffer;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::unique_ptr<Batch>> batches;  // every batch, in stream order
  std::deque<Batch*> waiting;                  // not started yet
  std::vector<std::string> spare;              // bytes of batches read, for later batches
  bool stopping = false;
  std::vector<std::thread> threads;

  Split() {
    for (unsigned i = 0; i < kThreads; ++i) threads.emplace_back([this] { run(); });
  }

  void run() {
    simdjson::dom::parser parser;
    for (;;) {
      Batch* batch = nullptr;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !waiting.empty(); });
        if (waiting.empty()) return;
        batch = waiting.front();
        waiting.pop_front();
      }
      simdjson::dom::document_stream stream;
      const size_t size = batch->bytes.size();
      if (!parser.parse_many(batch->bytes.data(), size, std::max(size, simdjson::dom::MINIMAL_BATCH_SIZE))
               .get(stream)) {
        for (auto doc : stream) {
          if (doc.error()) break;
          ++batch->values;
          batch->held.keepValue(doc.value_unsafe());
        }
      }
      std::lock_guard lock(mutex);
      batch->done = true;
      batch->bytes.clear();
      spare.push_back(std::move(batch->bytes));
    }
  }

  // Queues the buffer's first `cut` bytes; the rest stays for the next batch.
  void queue(size_t cut) {
    auto batch = std::make_unique<Batch>();
    std::string rest;
    {
      std::lock_guard lock(mutex);
      if (!spare.empty()) {
        rest = std::move(spare.back());
        spare.pop_back();
      }
    }
    rest.reserve(2 * kBatch + simdjson::SIMDJSON_PADDING);
    rest.assign(buffer, cut);
    buffer.resize(cut);
    batch->bytes = std::exchange(buffer, std::move(rest));
    {
      std::lock_guard lock(mutex);
      waiting.push_back(batch.get());
      batches.push_back(std::move(batch));
    }
    wake.notify_one();
  }

  // Queues what is left, lets the workers finish and writes every block in stream order.
  size_t finish() {
    if (buffer.find_first_not_of(" \t\r\n") != std::string::npos) queue(buffer.size());
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    for (std::thread& t : threads) t.join();
    size_t values = 0;
    for (const auto& batch : batches) {
      for (const std::string& block : batch->held.blocks) std::fwrite(block.data(), 1, block.size(), stdout);
      values += batch->values;
    }
    return values;
  }
};

[[maybe_unused]] size_t onSplit(char* data, size_t size, size_t count, void* user) {
  auto* split = static_cast<Split*>(user);
  std::string& buffer = split->buffer;
  if (buffer.capacity() < buffer.size() + size * count + simdjson::SIMDJSON_PADDING)
    buffer.reserve(2 * (buffer.size() + size * count + simdjson::SIMDJSON_PADDING));
  buffer.append(data, size * count);
  if (buffer.size() >= kBatch) {
    size_t lastBreak = buffer.rfind('\n');
    if (lastBreak != std::string::npos) split->queue(lastBreak + 1);
  }
  return size * count;
}

// Keeps every library a real dependency without running any of it.
void touchLibraries() {
  simdjson::dom::parser parser;
  (void)YAML::Load("a: 1");
  (void)fmt::format("{}", 1);
  OPENSSL_init();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "touch") == 0) touchLibraries();
  const bool request = argc >= 4;
  const std::string_view mode = request ? argv[1] : "";
  const bool hold = mode == "hold";
  const bool split = mode == "split";
  const bool parse = hold || mode == "parse";
  if (!request || (mode != "post" && !parse && !split)) {
    std::puts("floor");
    return 0;
  }
#ifndef FLOOR_POST
  return 2;
#else
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  std::string body;
  Lines lines;
  lines.hold = hold;
  std::unique_ptr<Split> sideBySide;
  curl_easy_setopt(h, CURLOPT_URL, argv[2]);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, argv[3]);
  if (parse || split) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L << 10);
  if (split) {
    sideBySide = std::make_unique<Split>();
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onSplit);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(sideBySide.get()));
  } else if (parse) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onLines);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(&lines));
  } else {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(&body));
  }
  CURLcode code = curl_easy_perform(h);
  if (split) {
    std::printf("%zu values\n", sideBySide->finish());
  } else if (parse) {
    if (lines.buffer.find_first_not_of(" \t\r\n") != std::string::npos) lines.parse(lines.buffer.size());
    for (const std::string& block : lines.held.blocks) std::fwrite(block.data(), 1, block.size(), stdout);
    std::printf("%zu values\n", lines.values);
  } else {
    std::fwrite(body.data(), 1, body.size(), stdout);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return code == CURLE_OK ? 0 : 1;
#endif
}
