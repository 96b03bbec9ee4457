#include "internal/base/freed_memory.h"

// jemalloc's own C symbol, weak so that a process without jemalloc links.
extern "C" int mallctl(  // NOLINT(readability-identifier-naming)
    const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen) __attribute__((weak));

namespace quarnel {

void FreedMemory::Return() {
  if (mallctl == nullptr) return;
  // MALLCTL_ARENAS_ALL is 4096 in jemalloc 5; a failure leaves the pages
  // to the decay.
  (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

}  // namespace quarnel
