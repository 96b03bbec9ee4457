// The calling thread's peak of live heap bytes since the last reset, from
// jemalloc ("thread.peak"), in a benchmark binary that links it: the
// highest value of the bytes the thread allocated less those it freed.
// 0 (and HeapPeakAvailable() false) under another allocator.
//
//   ResetHeapPeak();
//   Work();
//   uint64_t peak = HeapPeakBytes();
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

}  // namespace quarnel::benchutil
