/*
 * Assembles replies in memory, either plain text with a status or JSON lines that each end in a
 * newline and are marked as streamed. Callers of streamOrArray pass both forms of an answer, and
 * options_.arrayFormat decides which one is sent.
 */
#include "tools/emulator/replies.hpp"

#include <utility>

#include <fmt/format.h>

namespace ulvane::emulator {

Reply text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.chunks.push_back(std::move(body));
  return r;
}

Reply badBody(const Error& err) {
  return text(400, "invalid request body: " + err.Message());
}

// The record goes in unescaped, so it must already be valid JSON; messageLine and resultLine
// encode their text themselves.
std::string dataLine(std::string_view recordJSON) {
  return fmt::format("{{\"data\":{}}}\n", recordJSON);
}
std::string messageLine(std::string_view message) {
  return fmt::format("{{\"data\":{{\"message\":{}}}}}\n", sdk::EncodeJSONString(message));
}
std::string resultLine(std::string_view message, int code) {
  return fmt::format("{{\"result\":{{\"message\":{},\"code\":{}}}}}\n", sdk::EncodeJSONString(message), code);
}

Reply stream(std::vector<std::string> lines) {
  Reply r;
  r.streamed = true;
  r.chunks = std::move(lines);
  return r;
}

std::string Reply::Body() const {
  std::string out;
  for (const auto& c : chunks) out += c;
  return out;
}

Reply Emulator::streamOrArray(std::vector<std::string> lines, std::vector<std::string> arrayRecords) {
  if (!options_.arrayFormat) return stream(std::move(lines));
  // The lines are dropped in this form, and no records give "[]".
  std::string body = "[";
  for (std::size_t i = 0; i < arrayRecords.size(); i++) {
    if (i > 0) body += ',';
    body += arrayRecords[i];
  }
  body += "]";
  Reply r;
  r.chunks.push_back(std::move(body));
  return r;
}

}  // namespace ulvane::emulator
