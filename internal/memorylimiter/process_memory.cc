// The process's allocator as the limiter sees it. jemalloc is reached
// through weak references: when the agent links it, its allocated bytes
// and an arena purge are used; otherwise glibc's figures and malloc_trim.
#include <cstddef>
#include <cstdint>

#include "internal/base/allocator.h"
#include "internal/memorylimiter/memorylimiter.h"

namespace quarnel::memorylimiter {

MemStats ReadProcessMemStats() { return {.alloc = static_cast<uint64_t>(allocator::Read().in_use)}; }

void RunProcessGC() { allocator::ReturnFreePages(); }

}  // namespace quarnel::memorylimiter
