#include "cli/setup/base_url.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include "sdk/http/curl_library.hpp"

namespace ulvane::cli {
namespace {

using sdk::http::CurlLibrary;

struct UrlDeleter {
  const CurlLibrary* curl;
  void operator()(CURLU* u) const { curl->url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// One part of a parsed URL as written (not decoded); nullopt when the URL has none.
std::optional<std::string> part(const CurlLibrary& curl, CURLU* url, CURLUPart which) {
  char* value = nullptr;
  if (curl.url_get(url, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string s(value);
  curl.free(value);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path and the fragment are reported as the user means them, escapes decoded ("/%41" is
// "/A"). An escape that is not two hex digits stays as written, and so does one that would put
// a control byte into a one-line message.
std::string unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      const int byte = hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]);
      if (byte >= 0x20 && byte != 0x7f) {
        out.push_back(static_cast<char>(byte));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool hasParameter(const std::string& query) {
  // Parameters are separated by '&'; empty pieces ("?&") are no parameters.
  return std::ranges::any_of(query, [](char c) { return c != '&'; });
}

}  // namespace

Result<void> ValidateBaseURL(const std::string& text) {
  if (text.empty()) return Fail("schema should be set (add https://)");
  auto loaded = sdk::http::Curl();
  if (!loaded) return Fail(loaded.error());
  const CurlLibrary& curl = **loaded;

  // The parser reads a C string: past a NUL byte it would check a shorter URL than the one used.
  if (text.find('\0') != std::string::npos) {
    return Fail(std::string("decoding error '") + curl.url_strerror(CURLUE_MALFORMED_INPUT) + "'");
  }
  UrlHandle url(curl.url(), UrlDeleter{&curl});
  if (!url) return Fail("decoding error 'out of memory'");
  CURLUcode rc =
      curl.url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) {
    // The parser insists on "scheme://"; what it rejects for want of one ("example.com",
    // "host:8443") is a URL whose scheme the user left out, the most common slip.
    bool schemeMissing =
        (rc == CURLUE_BAD_SCHEME || rc == CURLUE_BAD_SLASHES) && text.find("://") == std::string::npos;
    if (schemeMissing) return Fail("schema should be set (add https://)");
    return Fail(std::string("decoding error '") + curl.url_strerror(rc) + "'");
  }
  // Only file: URLs parse without "//" ("file:x#" even loses the "x"); like "mailto:..." they
  // name no host, so they read as a scheme left out.
  if (text.find("://") == std::string::npos) return Fail("schema should be set (add https://)");

  if (part(curl, url.get(), CURLUPART_SCHEME).value_or("").empty())
    return Fail("schema should be set (add https://)");
  if (part(curl, url.get(), CURLUPART_USER) || part(curl, url.get(), CURLUPART_PASSWORD)) {
    return Fail("user and or password should not be set");
  }
  if (std::string path = part(curl, url.get(), CURLUPART_PATH).value_or(""); !path.empty() && path != "/") {
    return Fail("should not contain any path '" + unescape(path) + "'");
  }
  if (std::string query = part(curl, url.get(), CURLUPART_QUERY).value_or(""); hasParameter(query)) {
    return Fail("should not contain any queries '" + query + "'");
  }
  if (std::string fragment = part(curl, url.get(), CURLUPART_FRAGMENT).value_or(""); !fragment.empty()) {
    return Fail("should not contain any fragment '" + unescape(fragment) + "'");
  }
  return Ok();
}

std::string ClientBaseURL(const std::string& url) {
  // Nothing before the query or fragment can hold '?' or '#': a URL with a user part is refused.
  return url.substr(0, url.find_first_of("?#"));
}

std::string RedactURL(const std::string& url) {
  // Works on the text itself so that a URL the parser rejects is redacted too.
  std::string out = url;
  std::size_t authorityStart = 0;
  // Without "://" the text may still be "user:secret@host" with the scheme left out.
  if (auto sep = url.find("://"); sep != std::string::npos) {
    std::transform(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(sep), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    authorityStart = sep + 3;
  }
  // The last '@' anywhere: a password may hold '/', '?', '#' or '@' unescaped, and masking too
  // much of an odd URL is better than showing a secret.
  std::size_t at = out.rfind('@');
  if (at == std::string::npos || at < authorityStart) return out;
  std::size_t colon = out.find(':', authorityStart);
  if (colon == std::string::npos || colon > at) return out;
  return out.substr(0, colon + 1) + "xxxxx" + out.substr(at);
}

}  // namespace ulvane::cli
