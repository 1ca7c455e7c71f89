// The image search over a Kubernetes manifest of any number of YAML documents. The search reads
// a file, so each input is written to one scratch file first.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/manifest_image.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

// Removed when the process ends.
struct ScratchFile {
  ScratchFile() {
    const char* dir = std::getenv("TMPDIR");
    path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/ulvane-fuzz-manifest-" +
           std::to_string(getpid()) + ".yaml";
  }
  ~ScratchFile() { std::remove(path.c_str()); }
  std::string path;
};

const std::string& scratchPath() {
  static const ScratchFile file;
  return file.path;
}

}  // namespace

ULVANE_FUZZ_TARGET(manifest_image) {
  const std::string& path = scratchPath();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  const bool written = std::fwrite(data, 1, size, f) == size;
  std::fclose(f);
  if (!written) return 0;
  auto image = ulvane::config::extractImageFromK8sManifest(path);
  if (image) {
    ULVANE_FUZZ_CHECK(!image->empty(), "an empty image");
  } else {
    (void)image.error().Message();
  }
  return 0;
}
