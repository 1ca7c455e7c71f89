/*
 * Flattens kDocumentRecords into dotted paths in table order; the root's empty path adds no dot,
 * giving "kind" but "metadata.name".
 */
#include "config/document_keys.hpp"

namespace ulvane::config {

std::vector<std::string> DocumentKeyPaths() {
  std::vector<std::string> paths;
  for (const DocumentRecord& record : kDocumentRecords) {
    for (const DocumentKey& key : record.keys) {
      paths.push_back(record.path.empty() ? std::string(key.key)
                                          : std::string(record.path) + "." + std::string(key.key));
    }
  }
  return paths;
}

}  // namespace ulvane::config
