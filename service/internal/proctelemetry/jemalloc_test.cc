// The allocator figures of a process that links jemalloc.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "internal/base/allocator.h"
#include "service/internal/proctelemetry/proctelemetry.h"
#include "service/internal/sdk/sdk.h"

namespace quarnel::service::proctelemetry {
namespace {

// The heap and system figures of a fresh registration (each reads the
// allocator at its first collection).
std::pair<int64_t, int64_t> Figures() {
  auto mp = sdk::NewMeterProvider();
  component::TelemetrySettings set;
  set.meter_provider = mp;
  EXPECT_FALSE(RegisterProcessMetrics(set));
  int64_t heap = -1, sys = -1;
  for (const auto& p : mp->Collect()) {
    if (p.name == "tessark_process_runtime_heap_alloc_bytes") heap = std::get<int64_t>(p.value);
    if (p.name == "tessark_process_runtime_total_sys_memory_bytes") sys = std::get<int64_t>(p.value);
  }
  return {heap, sys};
}

TEST(ProcessMetricsJemalloc, HeapFigureFollowsLiveAllocations) {
  ASSERT_TRUE(allocator::IsJemalloc()) << "this test binary links jemalloc";
  auto [before, sys_before] = Figures();
  ASSERT_GT(before, 0);
  constexpr size_t kBig = 64 << 20;
  auto block = std::make_unique<char[]>(kBig);
  std::memset(block.get(), 1, kBig);
  auto [during, sys_during] = Figures();
  EXPECT_GE(during - before, static_cast<int64_t>(kBig * 9 / 10));
  EXPECT_GE(sys_during, during);
  block.reset();
  auto [after, sys_after] = Figures();
  EXPECT_LT(after, during - static_cast<int64_t>(kBig / 2));
}

}  // namespace
}  // namespace quarnel::service::proctelemetry
