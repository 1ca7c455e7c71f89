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
#ifdef FLOOR_POST
#include <curl/curl.h>
#endif
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <simdjson.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[maybe_unused]] size_t onBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Whole lines parsed once 256 KB have gathered; the bytes of a value cut by the batch's end stay.
struct Lines {
  static constexpr size_t kBatch = size_t{256} << 10;
  static constexpr size_t kBlock = size_t{1} << 20;
  simdjson::dom::parser parser;
  std::string buffer;
  size_t values = 0;
  bool hold = false;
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

  void parse(size_t cut) {
    simdjson::dom::document_stream stream;
    if (parser.parse_many(buffer.data(), cut, std::max(cut, simdjson::dom::MINIMAL_BATCH_SIZE)).get(stream))
      return;
    for (auto doc : stream) {
      if (doc.error()) continue;
      ++values;
      if (hold) keepValue(doc.value_unsafe());
    }
    buffer.erase(0, cut - stream.truncated_bytes());
  }
};

[[maybe_unused]] size_t onLines(char* data, size_t size, size_t count, void* user) {
  auto* lines = static_cast<Lines*>(user);
  if (lines->buffer.capacity() < lines->buffer.size() + size * count + simdjson::SIMDJSON_PADDING)
    lines->buffer.reserve(2 * (lines->buffer.size() + size * count + simdjson::SIMDJSON_PADDING));
  lines->buffer.append(data, size * count);
  if (lines->buffer.size() >= Lines::kBatch) {
    size_t lastBreak = lines->buffer.rfind('\n');
    if (lastBreak != std::string::npos) lines->parse(lastBreak + 1);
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
  const bool hold = argc >= 4 && std::strcmp(argv[1], "hold") == 0;
  const bool parse = hold || (argc >= 4 && std::strcmp(argv[1], "parse") == 0);
  if (argc < 4 || (std::strcmp(argv[1], "post") != 0 && !parse)) {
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
  curl_easy_setopt(h, CURLOPT_URL, argv[2]);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, argv[3]);
  if (parse) {
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L << 10);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onLines);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(&lines));
  } else {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(&body));
  }
  CURLcode code = curl_easy_perform(h);
  if (parse) {
    if (lines.buffer.find_first_not_of(" \t\r\n") != std::string::npos) lines.parse(lines.buffer.size());
    for (const std::string& block : lines.blocks) std::fwrite(block.data(), 1, block.size(), stdout);
    std::printf("%zu values\n", lines.values);
  } else {
    std::fwrite(body.data(), 1, body.size(), stdout);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return code == CURLE_OK ? 0 : 1;
#endif
}
