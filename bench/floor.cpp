// The start-up floor of the benchmarks: a program that loads exactly the libraries ulvane loads
// and does nothing else, or one POST with libcurl. Its time over curl's shows what loading those
// libraries costs on this machine, which no change inside ulvane can remove. Built twice: with
// FLOOR_POST for B2 (libcurl, OpenSSL, yaml-cpp, fmt, simdjson and the C++ runtime), and without
// it for B1 (the same but libcurl, which ulvane loads only once a request is to be sent).
//
//   floor                   print one line
//   floor post URL BODY     POST BODY to URL (JSON headers), write the answer to standard output
#ifdef FLOOR_POST
#include <curl/curl.h>
#endif
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <simdjson.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

[[maybe_unused]] size_t onBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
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
  if (argc < 4 || std::strcmp(argv[1], "post") != 0) {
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
  curl_easy_setopt(h, CURLOPT_URL, argv[2]);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, argv[3]);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(&body));
  CURLcode code = curl_easy_perform(h);
  std::fwrite(body.data(), 1, body.size(), stdout);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return code == CURLE_OK ? 0 : 1;
#endif
}
