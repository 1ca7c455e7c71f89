#include "config/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace ulvane::config {
namespace {

// The system's reason with a lower-case first letter, as path errors are usually written.
std::string reason(int code) {
  std::string text = std::generic_category().message(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error pathError(std::string_view op, const std::string& path, int code) {
  return Errorf("{} {}: {}", op, path, reason(code));
}

// The C library would silently cut such a name at the NUL and look at a different file.
bool hasNul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

}  // namespace

Result<FileInfo> StatPath(const std::string& path) {
  if (hasNul(path)) return Fail(pathError("stat", path, EINVAL));
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (ec) return Fail(pathError("stat", path, ec.value()));
  FileInfo info;
  if (std::filesystem::is_directory(st)) {
    info.kind = FileKind::Directory;
  } else if (std::filesystem::is_regular_file(st)) {
    info.kind = FileKind::Regular;
    info.size = std::filesystem::file_size(path, ec);
    if (ec) return Fail(pathError("stat", path, ec.value()));
  }
  return info;
}

bool PathIsMissing(const std::string& path) {
  if (hasNul(path)) return false;
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return ec && ec.value() == ENOENT;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  if (hasNul(path)) return Fail(pathError("open", path, EINVAL));
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(pathError("open", path, errno));

  std::string content;
  struct stat st {};
  // The size is only a hint: the file may grow or be a pipe, so read on until the end.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    content.reserve(static_cast<size_t>(st.st_size) + 1);
  }
  constexpr size_t kChunk = 1 << 20;
  int failure = 0;
  for (;;) {
    const size_t used = content.size();
    const size_t want = content.capacity() > used ? content.capacity() - used : kChunk;
    content.resize(used + want);
    const ssize_t got = ::read(fd, content.data() + used, want);
    if (got < 0) {
      content.resize(used);
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    content.resize(used + static_cast<size_t>(got));
    if (got == 0) break;
  }
  ::close(fd);
  if (failure != 0) return Fail(pathError("read", path, failure));
  return content;
}

}  // namespace ulvane::config
