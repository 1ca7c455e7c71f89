// The deployment-file loader after the file is read: YAML decoding, path resolution and the
// validation of the document.
#include <string>

#include "config/parser.hpp"
#include "fuzz/fuzz_target.hpp"

ULVANE_FUZZ_TARGET(deployment_file) {
  const ulvane::config::ConfigParser parser;
  auto config = parser.parseYAMLOnly(ulvane::fuzz::AsText(data, size));
  if (!config) {
    (void)config.error().Message();
    return 0;
  }
  parser.resolveRelativePaths(*config, "/nonexistent/ulvane-fuzz");
  if (auto valid = parser.Validate(&*config); !valid) (void)valid.error().Message();
  return 0;
}
