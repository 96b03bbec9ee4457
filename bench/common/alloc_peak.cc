// Replacement global allocation functions (counting_new.h) that keep the
// bytes live and their peak (alloc_peak.h). Counts are process-wide atomics:
// a window taken around a call on one thread sees the other threads' blocks
// too, which the benchmarks here do not start.
#include "bench/common/alloc_peak.h"

#include <malloc.h>

#include <atomic>

#include "bench/common/counting_new.h"

namespace quarnel::allocpeak {
namespace {

std::atomic<uint64_t> live{0};
std::atomic<uint64_t> peak{0};

}  // namespace

uint64_t LiveBytes() { return live.load(std::memory_order_relaxed); }
void ResetPeak() { peak.store(live.load(std::memory_order_relaxed), std::memory_order_relaxed); }
uint64_t PeakBytes() { return peak.load(std::memory_order_relaxed); }

}  // namespace quarnel::allocpeak

namespace quarnel::countingnew {

void Allocated(void* p) noexcept {
  if (p == nullptr) return;
  const uint64_t size = malloc_usable_size(p);
  const uint64_t now = allocpeak::live.fetch_add(size, std::memory_order_relaxed) + size;
  uint64_t seen = allocpeak::peak.load(std::memory_order_relaxed);
  while (now > seen && !allocpeak::peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void Freeing(void* p) noexcept {
  if (p == nullptr) return;
  allocpeak::live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
}

}  // namespace quarnel::countingnew
