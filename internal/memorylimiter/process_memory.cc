// The process's allocator as the limiter sees it. jemalloc is reached
// through weak references: when the agent links it, its allocated bytes
// and an arena purge are used; otherwise glibc's figures and malloc_trim.
#include <malloc.h>

#include <cstddef>
#include <cstdint>

#include "internal/memorylimiter/memorylimiter.h"

// jemalloc's own C symbol, weak so that a process without jemalloc links.
extern "C" int mallctl(  // NOLINT(readability-identifier-naming)
    const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen) __attribute__((weak));

namespace quarnel::memorylimiter {

namespace {

bool JemallocLinked() { return mallctl != nullptr; }

}  // namespace

MemStats ReadProcessMemStats() {
  if (JemallocLinked()) {
    // The statistics are a snapshot refreshed by advancing the epoch.
    uint64_t epoch = 1;
    size_t len = sizeof(epoch);
    (void)mallctl("epoch", &epoch, &len, &epoch, len);  // a failed refresh leaves the last snapshot
    size_t allocated = 0;
    len = sizeof(allocated);
    if (mallctl("stats.allocated", &allocated, &len, nullptr, 0) == 0) return {.alloc = allocated};
  }
  struct mallinfo2 info = mallinfo2();
  return {.alloc = info.uordblks + info.hblkhd};
}

void RunProcessGC() {
  if (JemallocLinked()) {
    // MALLCTL_ARENAS_ALL is 4096 in jemalloc 5.
    if (mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0) == 0) return;
  }
  malloc_trim(0);
}

}  // namespace quarnel::memorylimiter
