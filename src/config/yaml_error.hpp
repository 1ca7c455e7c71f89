#pragma once
// How errors of the YAML reader read: "yaml: line 3, column 7: <what went wrong>", with every
// byte of the input that the message quotes made printable. Thread-safe.
#include <optional>  // before base/error.hpp, which uses it without including it
#include <string>
#include <string_view>

#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>

#include "base/error.hpp"

namespace ulvane::config {

// The error for an exception of yaml-cpp. Its bare "bad file" for a too deeply nested document
// becomes "yaml: document nested too deeply (more than N levels)".
Error YamlReaderError(const YAML::Exception& e);

// "yaml: line L, column C: message" (1-based); "yaml: message" for a null mark.
Error YamlErrorAt(const YAML::Mark& mark, std::string_view message);

// `text` quoted for a message: control bytes and invalid UTF-8 as \xNN, quotes and backslashes
// escaped, cut to `limit` bytes of input with "..." after the closing quote when longer.
std::string QuoteExcerpt(std::string_view text, size_t limit = 64);

}  // namespace ulvane::config
