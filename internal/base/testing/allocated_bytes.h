// Bytes of heap the process holds at this moment: what the allocator handed
// out and has not been given back. Under AddressSanitizer, whose quarantine
// makes the C library's figure meaningless, it is the sanitizer's own count.
#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(QUARNEL_ADDRESS_SANITIZER)
// The sanitizer runtime's count of bytes allocated and not yet freed (g++
// ships the runtime without this header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();  // NOLINT(readability-identifier-naming)
#endif

namespace quarnel::memtest {

inline size_t AllocatedBytes() {
#if defined(QUARNEL_ADDRESS_SANITIZER)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

}  // namespace quarnel::memtest
