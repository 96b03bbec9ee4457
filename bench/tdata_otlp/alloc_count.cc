// Replacement global allocation functions (counting_new.h) that count, per
// thread, the allocations made through operator new. The counter is
// thread-local, so a count taken around a call on one thread is not
// disturbed by others, and the increment needs no atomic.
#include "bench/tdata_otlp/alloc_count.h"

#include "bench/common/counting_new.h"

namespace quarnel::otlpbench {
namespace {

thread_local uint64_t allocations = 0;

}  // namespace

uint64_t AllocationCount() { return allocations; }

}  // namespace quarnel::otlpbench

namespace quarnel::countingnew {

void Allocated(void*) noexcept { ++otlpbench::allocations; }
void Freeing(void*) noexcept {}

}  // namespace quarnel::countingnew
