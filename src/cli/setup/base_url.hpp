#pragma once
// Checks on the platform base URL before any client is built.
#include <string>

#include "base/error.hpp"

namespace ulvane::cli {

// Accepts an absolute URL made of a scheme and an authority with nothing after it but an
// optional "/". The first failing check decides the error message:
//   "decoding error '<parser message>'"          the text does not parse
//   "schema should be set (add https://)"        no scheme (the empty text, "example.com:8443")
//   "user and or password should not be set"
//   "should not contain any path '<path>'"          escapes decoded ("/%41" shows as "/A")
//   "should not contain any queries '<query>'"      the query as written; a bare "?" passes
//   "should not contain any fragment '<fragment>'"  escapes decoded
// The scheme is not restricted to https. No message repeats a password held in the URL.
Result<void> ValidateBaseURL(const std::string& url);

// The base URL to hand to a platform client, for a `url` that ValidateBaseURL accepted: without
// the empty query or fragment it may end with ("https://host/?" is "https://host/"), since the
// client appends request paths to it and they must not land in a query or fragment.
std::string ClientBaseURL(const std::string& url);

// `url` fit for display: the scheme in lower case and any password replaced by "xxxxx".
std::string RedactURL(const std::string& url);

}  // namespace ulvane::cli
