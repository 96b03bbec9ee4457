#include "internal/base/allocator.h"

#include <malloc.h>

// jemalloc's own C symbol, weak so that a process without jemalloc links.
extern "C" int mallctl(  // NOLINT(readability-identifier-naming)
    const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen) __attribute__((weak));

namespace quarnel::allocator {

bool IsJemalloc() { return mallctl != nullptr; }

Figures Read() {
  if (IsJemalloc()) {
    // The statistics are a snapshot refreshed by advancing the epoch.
    uint64_t epoch = 1;
    size_t len = sizeof(epoch);
    (void)mallctl("epoch", &epoch, &len, &epoch, len);  // a failed refresh leaves the last snapshot
    size_t allocated = 0;
    size_t mapped = 0;
    size_t alen = sizeof(allocated);
    size_t mlen = sizeof(mapped);
    if (mallctl("stats.allocated", &allocated, &alen, nullptr, 0) == 0 &&
        mallctl("stats.mapped", &mapped, &mlen, nullptr, 0) == 0) {
      return {.in_use = static_cast<int64_t>(allocated), .sys = static_cast<int64_t>(mapped)};
    }
  }
  struct mallinfo2 mi = mallinfo2();
  return {.in_use = static_cast<int64_t>(mi.uordblks + mi.hblkhd), .sys = static_cast<int64_t>(mi.arena + mi.hblkhd)};
}

void ReturnFreePages() {
  // MALLCTL_ARENAS_ALL is 4096 in jemalloc 5; a failure falls back to the
  // decay.
  if (IsJemalloc()) {
    (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  malloc_trim(0);
}

}  // namespace quarnel::allocator
