#pragma once
// Decoding of a deployment document from YAML text into UlvaneConfig. Thread-safe.
#include <optional>  // before base/error.hpp, which uses it without including it
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/types.hpp"

namespace ulvane::config {

// A key of the document that no record has: decoding goes on without it.
struct IgnoredKey {
  std::string path;  // where it stands, e.g. "spec.deploymentStratgy" or "spec.infraTemplate[1].zone"
  int line = 0;      // 1-based
  int column = 0;    // 1-based
  std::optional<std::string> suggestion;  // the known key of that mapping it is closest to
};

// Decodes the first YAML document of `text`; further documents are not read. Lenient about
// keys: unknown keys are ignored at every level (listed in `ignored`, in document order, when
// given) and missing or null ones leave their field empty (an optional record absent). Strict about kinds: a
// value of the wrong kind fails with its position and the key it was meant for, e.g.
//   yaml: line 12, column 19: cannot decode "abc" into
//   spec.network.outboundConnections[0].portRangeMin (an integer)
// Text fields take any scalar as written ("1.10" stays "1.10"). A known key given twice in one
// mapping fails. A document of only blanks or comments decodes to an empty config. Syntax
// errors read "yaml: line L, column C: <reason>".
Result<UlvaneConfig> DecodeDeploymentDocument(std::string_view text,
                                              std::vector<IgnoredKey>* ignored = nullptr);

}  // namespace ulvane::config
