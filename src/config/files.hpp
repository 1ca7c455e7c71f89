#pragma once
// File-system access for deployment and manifest files. Errors read like the operating system's
// reports on a path: "open /x/app.yaml: permission denied", "stat /x: no such file or directory".
// Nothing throws. Thread-safe.
#include <cstdint>
#include <optional>  // before base/error.hpp, which uses it without including it
#include <string>

#include "base/error.hpp"

namespace ulvane::config {

enum class FileKind { Regular, Directory, Other };

struct FileInfo {
  FileKind kind = FileKind::Other;
  // Bytes for a regular file; 0 for anything else.
  std::uintmax_t size = 0;
};

// The entry `path` names, following symbolic links. The error text is "stat PATH: REASON".
Result<FileInfo> StatPath(const std::string& path);

// True only when the entry is known to be missing (no such file or directory). Any other failure
// of the test (no permission, a bad name) counts as existing, so that the read that follows
// reports it.
bool PathIsMissing(const std::string& path);

// The whole content, read to the end (pipes included), bytes as stored. Errors are
// "open PATH: REASON" or "read PATH: REASON" (a directory fails on read: "is a directory").
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace ulvane::config
