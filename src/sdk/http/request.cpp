/*
 * Builds and checks outgoing requests, keeps their header fields and masks passwords in URLs meant
 * for messages. Header fields live in one ordered list whose names compare without regard to case.
 * NewRequest rejects a bad method before it needs libcurl, then uses libcurl's URL parser purely
 * as a check. DoStreaming serves a streaming caller on top of the plain Do call, by replaying a
 * finished body into the sink.
 */
#include <algorithm>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "sdk/http/curl_library.hpp"
#include "sdk/http/http_client.hpp"

namespace ulvane::sdk::http {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// RFC 9110 token characters: what a method name may consist of.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

}  // namespace

// Overwrites the first match where it stands, keeping its position and the spelling of its name,
// then erases later duplicates, so exactly one field of that name remains.
void Headers::Set(std::string_view name, std::string value) {
  auto first =
      std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return sameName(f.name, name); });
  if (first == fields_.end()) {
    fields_.push_back({std::string(name), std::move(value)});
    return;
  }
  first->value = std::move(value);
  fields_.erase(
      std::remove_if(std::next(first), fields_.end(), [&](const Field& f) { return sameName(f.name, name); }),
      fields_.end());
}

// Keeps existing fields of the same name; Get still returns the earliest one.
void Headers::Add(std::string_view name, std::string value) {
  fields_.push_back({std::string(name), std::move(value)});
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return sameName(f.name, name); });
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (sameName(f.name, name)) return f.value;
  }
  return std::nullopt;
}

std::string RedactURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

Result<HttpRequest> NewRequest(std::string_view method, std::string_view url, std::string body) {
  if (!isToken(method)) return Fail(Errorf("invalid method \"{}\"", method));
  auto loaded = Curl();
  if (!loaded) return Fail(Errorf("parse \"{}\": {}", RedactURL(url), loaded.error().Message()));
  const CurlLibrary& curl = **loaded;
  auto cleanup = [&curl](CURLU* u) { curl.url_cleanup(u); };
  std::unique_ptr<CURLU, decltype(cleanup)> parsed(curl.url(), cleanup);
  if (!parsed) return Fail("out of memory");
  std::string text(url);
  // The parser and libcurl read C strings: past a NUL byte they would see another URL.
  CURLUcode rc = text.find('\0') != std::string::npos ? CURLUE_MALFORMED_INPUT : CURLUE_OK;
  // No scheme guessing: a URL without one is a mistake, not "http://".
  if (rc == CURLUE_OK) rc = curl.url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) {
    return Fail(Errorf("parse \"{}\": {}", RedactURL(url), curl.url_strerror(rc)));
  }
  HttpRequest request;
  request.method = std::string(method);
  // The request carries the caller's text, not a form rebuilt by the parser.
  request.url = std::move(text);
  request.body = std::move(body);
  return request;
}

// The body is already complete when the sink first hears of it, so its exact size is announced and
// it arrives in one Write. When Begin declines, the response keeps its body and is not marked as
// streamed; retryLoop relies on this for answers it will retry.
Result<HttpResponse> HttpClient::DoStreaming(const Context& ctx, const HttpRequest& request, BodySink& sink) {
  auto response = Do(ctx, request);
  if (!response) return response;
  if (!sink.Begin(response->status, response->headers, response->body.size())) return response;
  try {
    if (!response->body.empty()) sink.Write(response->body);
  } catch (const std::bad_alloc&) {
    // Running out of memory in the sink becomes an ordinary error with a BodyReadFailure payload,
    // so callers can tell it from a failed request.
    const std::string reason = "out of memory while reading the body";
    return Fail(
        Error::WithPayload(fmt::format("{} \"{}\": {}", request.method, RedactURL(request.url), reason),
                           BodyReadFailure{reason}));
  }
  response->body = std::string();
  response->streamed = true;
  return response;
}

}  // namespace ulvane::sdk::http
