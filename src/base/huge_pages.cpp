#include "base/huge_pages.hpp"

#include <malloc.h>
#include <unistd.h>

#include <mutex>

namespace ulvane {

void AdviseHeapGrowth() {
  static std::mutex mutex;
  static std::uintptr_t advised = 0;  // the heap's end when last advised
  std::lock_guard lock(mutex);
  auto end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  if (advised == 0) {
    // Pages below the current end may be in use already; only what the heap grows by is advised.
    mallopt(M_TOP_PAD, 64 << 20);
    advised = end;
    return;
  }
  if (end <= advised) return;
  AdviseHugePages(reinterpret_cast<void*>(advised), end - advised);
  advised = end;
}

}  // namespace ulvane
