#include "cli/root.hpp"

namespace ulvane::cli {

int Execute(int, char**) { return 0; }

}  // namespace ulvane::cli
