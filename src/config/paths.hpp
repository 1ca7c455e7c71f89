#pragma once
// Lexical path operations with '/' as the only separator, the way manifest paths in deployment
// files are resolved. Nothing here touches the file system. Pure and thread-safe.
#include <string>
#include <string_view>

namespace ulvane::config {

// The shortest lexically equivalent path: repeated separators collapse, "." elements go, each
// ".." removes the element before it (at the root it is dropped; in a relative path with nothing
// left to remove it stays), no trailing separator except for "/" itself. "" becomes ".".
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when both are empty.
std::string JoinPath(std::string_view base, std::string_view path);

// Everything before the last separator, cleaned: "a/b.yaml" -> "a", "b.yaml" -> ".", "/b" -> "/".
std::string DirPath(std::string_view path);

// True when `path` starts with '/'.
bool IsAbsPath(std::string_view path);

}  // namespace ulvane::config
