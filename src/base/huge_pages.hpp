#pragma once
// Large buffers touched once from end to end (an answer's body, a list of records) cost one page
// fault per 4 KB; backed by 2 MB pages, where the system grants them on request, a few dozen.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace ulvane {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Asks for huge pages over the whole 2 MB pages inside [data, data + size) that no byte has
// touched yet; a no-op for smaller ranges and where the system refuses. Only for memory of its
// own mapping (a large heap block is one), never shared with other users.
inline void AdviseHugePages(void* data, std::size_t size) {
  if (size < 2 * kHugePage) return;
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// For a process about to fill tens of megabytes of the heap with small blocks (the texts of a
// long list of records): from the first call on, the heap grows in steps of 64 MB instead of one
// request at a time, and each call asks for huge pages over what it grew by since. Cheap enough
// to call every few hundred records; thread-safe.
void AdviseHeapGrowth();

}  // namespace ulvane
