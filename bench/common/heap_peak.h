// The calling thread's peak of live heap bytes since the last reset, from
// jemalloc ("thread.peak"), in a benchmark binary that links it: the
// highest value of the bytes the thread allocated less those it freed.
// 0 (and HeapPeakAvailable() false) under another allocator.
//
//   ResetHeapPeak();
//   Work();
//   uint64_t peak = HeapPeakBytes();
//
// HeapPeakWindow is the same as a window of bench/common/peak_loop.h.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int mallctl(  // NOLINT(readability-identifier-naming)
    const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen) __attribute__((weak));

namespace quarnel::benchutil {

inline bool HeapPeakAvailable() { return mallctl != nullptr; }

inline void ResetHeapPeak() {
  if (mallctl != nullptr) (void)mallctl("thread.peak.reset", nullptr, nullptr, nullptr, 0);
}

inline uint64_t HeapPeakBytes() {
  uint64_t v = 0;
  size_t len = sizeof v;
  if (mallctl == nullptr || mallctl("thread.peak.read", &v, &len, nullptr, 0) != 0) return 0;
  return v;
}

// A window of PeakLoop (peak_loop.h) on the calling thread's counts: the
// peak restarts at the bytes live now.
class HeapPeakWindow {
 public:
  HeapPeakWindow() : start_(NetBytes()) { ResetHeapPeak(); }
  uint64_t PeakGrowth() const { return HeapPeakBytes(); }
  // Negative when the thread freed more than it allocated.
  int64_t LiveGrowth() const { return static_cast<int64_t>(NetBytes() - start_); }

 private:
  // Allocated less freed by the thread, modulo 2^64.
  static uint64_t NetBytes() {
    uint64_t allocated = 0, freed = 0;
    size_t len = sizeof allocated;
    if (mallctl == nullptr || mallctl("thread.allocated", &allocated, &len, nullptr, 0) != 0) return 0;
    len = sizeof freed;
    if (mallctl("thread.deallocated", &freed, &len, nullptr, 0) != 0) return 0;
    return allocated - freed;
  }
  uint64_t start_;
};

}  // namespace quarnel::benchutil
