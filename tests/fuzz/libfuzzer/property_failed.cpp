// The libFuzzer side of a broken property: libFuzzer saves the input that aborts.
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_target.hpp"

namespace ulvane::fuzz {

void PropertyFailed(const char* file, int line, std::string_view what) {
  std::fprintf(stderr, "%s:%d: property failed: %.*s\n", file, line, static_cast<int>(what.size()),
               what.data());
  std::abort();
}

}  // namespace ulvane::fuzz
