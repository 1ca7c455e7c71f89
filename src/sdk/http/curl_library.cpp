/*
 * Resolves libcurl's functions by name at run time into a table of typed pointers. Curl() runs
 * load() once and hands out a pointer to that one table, so callers reach libcurl through its
 * fields.
 */
#include "sdk/http/curl_library.hpp"

#include <dlfcn.h>

#include <string>
#include <type_traits>

namespace ulvane::sdk::http {

namespace {

// The shared library the development package links against, by its run-time name.
constexpr const char* kSoname = "libcurl.so.4";

Result<CurlLibrary> load() {
  void* handle = dlopen(kSoname, RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    // dlerror() clears the pending error as it returns it, so it is called once and its result
    // kept.
    const char* why = dlerror();
    return Fail(std::string("cannot load libcurl: ") + (why ? why : kSoname));
  }
  CurlLibrary lib{};
  std::string missing;
  // The field supplies the type and the string the symbol, so the compiler cannot catch a
  // mismatched pair. Only the first absent name is kept: without curl_multi_poll and curl_url, the
  // error names curl_multi_poll.
  auto bind = [&](auto& entry, const char* name) {
    void* symbol = dlsym(handle, name);
    if (!symbol && missing.empty()) missing = name;
    // decltype(entry) is a reference to the pointer; the cast needs the plain pointer type.
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(symbol);
  };
  bind(lib.global_init, "curl_global_init");
  bind(lib.version_info, "curl_version_info");
  bind(lib.free, "curl_free");
  bind(lib.easy_init, "curl_easy_init");
  bind(lib.easy_cleanup, "curl_easy_cleanup");
  bind(lib.easy_reset, "curl_easy_reset");
  bind(lib.easy_setopt, "curl_easy_setopt");
  bind(lib.easy_getinfo, "curl_easy_getinfo");
  bind(lib.easy_strerror, "curl_easy_strerror");
  bind(lib.multi_init, "curl_multi_init");
  bind(lib.multi_cleanup, "curl_multi_cleanup");
  bind(lib.multi_add_handle, "curl_multi_add_handle");
  bind(lib.multi_remove_handle, "curl_multi_remove_handle");
  bind(lib.multi_perform, "curl_multi_perform");
  bind(lib.multi_poll, "curl_multi_poll");
  bind(lib.multi_info_read, "curl_multi_info_read");
  bind(lib.share_init, "curl_share_init");
  bind(lib.share_cleanup, "curl_share_cleanup");
  bind(lib.share_setopt, "curl_share_setopt");
  bind(lib.slist_append, "curl_slist_append");
  bind(lib.slist_free_all, "curl_slist_free_all");
  bind(lib.url, "curl_url");
  bind(lib.url_cleanup, "curl_url_cleanup");
  bind(lib.url_set, "curl_url_set");
  bind(lib.url_get, "curl_url_get");
  bind(lib.url_strerror, "curl_url_strerror");
  if (!missing.empty()) return Fail("cannot load libcurl: " + std::string(kSoname) + " has no " + missing);
  // Kept loaded for the life of the process.
  return lib;
}

}  // namespace

Result<const CurlLibrary*> Curl() {
  // Concurrent first callers wait for one load. A failure is stored too, so later calls repeat its
  // error without retrying.
  static const Result<CurlLibrary> loaded = load();
  if (!loaded) return Fail(loaded.error());
  return &*loaded;
}

}  // namespace ulvane::sdk::http
