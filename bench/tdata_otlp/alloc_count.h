// Heap allocations made by the calling thread, counted by the replacement
// global operator new of alloc_count.cc (every form: plain, array, nothrow,
// aligned). Allocations made with malloc directly are not counted; neither
// the codec nor libprotobuf's parser allocate that way.
//
//   uint64_t before = AllocationCount();
//   Decode();
//   uint64_t allocs = AllocationCount() - before;
#pragma once

#include <cstdint>

namespace quarnel::otlpbench {

uint64_t AllocationCount();

}  // namespace quarnel::otlpbench
