/*
 * Turns a JSON text into an indented one, two spaces per level. simdjson first proves the text is
 * one valid value and supplies the error if not; the rewrite then scans the original characters
 * rather than the parsed tree, so key order, number spelling and string escapes come out as
 * written.
 */
#include <simdjson.h>

#include <string>

#include "sdk/http/transport.hpp"

namespace ulvane::sdk::http {

namespace {

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

bool isWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

Result<std::string> IndentJSON(std::string_view json) {
  {
    simdjson::dom::parser parser;
    simdjson::padded_string padded(json);
    simdjson::dom::element root;
    if (auto err = parser.parse(padded).get(root)) return Fail(simdjson::error_message(err));
  }
  // The text is known to be one valid value, so a plain scan of its tokens suffices.
  std::string out;
  out.reserve(json.size() * 2);
  int depth = 0;
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (isWhiteSpace(c)) continue;
    switch (c) {
      case '"': {
        // Finds the closing quote by stepping over each backslash with the character after it, so
        // the inner quote in "a\"b" does not end the string. There is no bounds check: validation
        // guarantees the closing quote.
        size_t j = i + 1;
        while (json[j] != '"') j += json[j] == '\\' ? 2 : 1;
        out.append(json.substr(i, j - i + 1));
        i = j;
        break;
      }
      case '{':
      case '[': {
        out += c;
        size_t j = i + 1;
        while (isWhiteSpace(json[j])) ++j;
        if (json[j] == '}' || json[j] == ']') {
          // Empty containers stay on one line.
          out += json[j];
          i = j;
        } else {
          newline(out, ++depth);
        }
        break;
      }
      case '}':
      case ']':
        newline(out, --depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace ulvane::sdk::http
