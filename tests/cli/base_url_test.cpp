#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "cli/setup/base_url.hpp"

namespace ulvane::cli {
namespace {

std::string check(const std::string& url) {
  auto r = ValidateBaseURL(url);
  return r ? "OK" : r.error().Message();
}

TEST(ValidateBaseURL, ChecksInOrder) {
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"", "schema should be set (add https://)"},
      {"example.com", "schema should be set (add https://)"},
      {"example.com:8443", "schema should be set (add https://)"},
      {"localhost:8080/api", "schema should be set (add https://)"},
      // The parser takes file: URLs without "//", dropping parts of them.
      {"file:x#", "schema should be set (add https://)"},
      {"file:%#", "schema should be set (add https://)"},
      {"file:///", "OK"},
      {"https://example.com", "OK"},
      {"https://example.com/", "OK"},
      {"http://127.0.0.1:8080", "OK"},
      {"https://[::1]:8443", "OK"},
      {"ftp://files.example", "OK"},
      {"HTTPS://EXAMPLE.COM", "OK"},
      // The user part is reported before the path.
      {"https://u:p@example.com/api", "user and or password should not be set"},
      {"https://u@example.com", "user and or password should not be set"},
      {"https://:p@example.com", "user and or password should not be set"},
      // The path before the query.
      {"https://example.com/api?x=1", "should not contain any path '/api'"},
      {"https://example.com//", "should not contain any path '//'"},
      // Path and fragment are reported decoded; escapes that are not two hex digits, or that
      // stand for a control byte, as written.
      {"https://example.com/%41%2fb", "should not contain any path '/A/b'"},
      {"https://example.com/caf%C3%A9", "should not contain any path '/caf\u00e9'"},
      {"https://example.com/%0a%7F%4", "should not contain any path '/%0a%7F%4'"},
      {"https://example.com#sec%20two", "should not contain any fragment 'sec two'"},
      {"https://example.com?x=1", "should not contain any queries 'x=1'"},
      {"https://example.com/?a=1&b", "should not contain any queries 'a=1&b'"},
      {"https://example.com?", "OK"},
      {"https://example.com?&", "OK"},
      {"https://example.com#top", "should not contain any fragment 'top'"},
      {"https://example.com#", "OK"},
      {"https://example.com:99999",
       "decoding error 'Port number was not a decimal number between 0 and 65535'"},
      {"https://exa mple.com", "decoding error 'Bad hostname'"},
      {"https://", "decoding error 'No host part in the URL'"},
      // A settings file can hold a NUL ("\0" in a quoted YAML text); what follows it counts.
      {std::string("https://example.com\0/api", 24), "decoding error 'Malformed input to a URL function'"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.url), c.want) << "url: " << c.url;
}

TEST(ValidateBaseURL, NoMessageRepeatsAPassword) {
  for (const std::string url : {"https://u:s3cr3t@example.com", "https://u:s3cr3t@exa mple.com",
                                "https://u:s3cr3t@example.com:99999", "u:s3cr3t@example.com"}) {
    EXPECT_EQ(check(url).find("s3cr3t"), std::string::npos) << url;
    EXPECT_EQ(RedactURL(url).find("s3cr3t"), std::string::npos) << url;
  }
}

TEST(RedactURL, MasksOnlyThePassword) {
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"https://u:p@example.com/api", "https://u:xxxxx@example.com/api"},
      {"https://u@example.com", "https://u@example.com"},
      {"https://u:@example.com", "https://u:xxxxx@example.com"},
      {"https://u:p/w@d@example.com/x", "https://u:xxxxx@example.com/x"},
      {"HTTPS://u:p@EXAMPLE.COM", "https://u:xxxxx@EXAMPLE.COM"},
      {"https://example.com:8443/a@b", "https://example.com:xxxxx@b"},  // odd URLs: rather too much
      {"example.com:8443", "example.com:8443"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.url), c.want) << "url: " << c.url;
}

// Go's reference results, except where its parser accepts what no user means; there the
// decisions below hold. Decoding errors carry the parser's own words, so only their form is
// compared.
TEST(ValidateBaseURL, AgreesWithReferenceVectors) {
  const std::map<std::string, std::string> decided = {
      {"example.com:8443", "schema should be set (add https://)"},  // Go: scheme "example.com"
      {"localhost:8080", "schema should be set (add https://)"},
      {"mailto:ops@example.com", "schema should be set (add https://)"},
      {"https://example.com:99999",
       "decoding error 'Port number was not a decimal number between 0 and 65535'"},
      {"https://", "decoding error 'No host part in the URL'"},
      {"https://example.com/%zz", "should not contain any path '/%zz'"},  // fails either way
  };
  const std::map<std::string, std::string> decidedRedaction = {
      {"https://", "https://"},                                // Go drops the empty authority
      {"mailto:ops@example.com", "mailto:xxxxx@example.com"},  // could be user:password@host
  };
  std::ifstream in(ULVANE_TEST_DATA_DIR "/vectors/urls.tsv");
  ASSERT_TRUE(in) << "missing vectors/urls.tsv";
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("#")) continue;
    std::istringstream fields(line);
    std::string url, want, redacted;
    std::getline(fields, url, '\t');
    std::getline(fields, want, '\t');
    std::getline(fields, redacted, '\t');
    rows++;
    std::string got = check(url);
    if (auto it = decided.find(url); it != decided.end()) {
      EXPECT_EQ(got, it->second) << "url: " << url;
    } else if (want.starts_with("decoding error '")) {
      EXPECT_TRUE(got.starts_with("decoding error '")) << "url: " << url << " got: " << got;
    } else {
      EXPECT_EQ(got, want) << "url: " << url;
    }
    auto r = decidedRedaction.find(url);
    EXPECT_EQ(RedactURL(url), r != decidedRedaction.end() ? r->second : redacted) << "url: " << url;
  }
  EXPECT_GT(rows, 20);
}

}  // namespace
}  // namespace ulvane::cli
