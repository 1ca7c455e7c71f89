#pragma once
// One fuzz target: a function from an arbitrary byte string to nothing, which must neither crash,
// hang, leak nor break a checked property for any input. The same source builds two ways: with
// ULVANE_FUZZ_LIBFUZZER it is the LLVMFuzzerTestOneInput of a libFuzzer binary; otherwise it
// registers itself under its name for the replay test, which runs every saved input through it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace ulvane::fuzz {

using TargetFunction = int (*)(const std::uint8_t* data, std::size_t size);

// The targets linked into this program, by name (the replay build only).
std::map<std::string, TargetFunction>& Targets();
bool RegisterTarget(const char* name, TargetFunction function);

// Reports a broken property: the libFuzzer build prints it and aborts (the input is saved as a
// crash); the replay test records a failure for the input being replayed.
void PropertyFailed(const char* file, int line, std::string_view what);

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace ulvane::fuzz

#define ULVANE_FUZZ_CHECK(cond, what)                                        \
  do {                                                                       \
    if (!(cond)) ::ulvane::fuzz::PropertyFailed(__FILE__, __LINE__, (what)); \
  } while (0)

#ifdef ULVANE_FUZZ_LIBFUZZER
#define ULVANE_FUZZ_TARGET(name) \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#else
#define ULVANE_FUZZ_TARGET(name)                                            \
  static int ulvaneFuzz_##name(const std::uint8_t* data, std::size_t size); \
  [[maybe_unused]] static const bool ulvaneFuzzRegistered_##name =          \
      ::ulvane::fuzz::RegisterTarget(#name, &ulvaneFuzz_##name);            \
  static int ulvaneFuzz_##name(const std::uint8_t* data, std::size_t size)
#endif
