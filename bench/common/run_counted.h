// A benchmark loop that counts the heap allocations of each pass: run()
// once to warm up, then once per iteration; reports "allocs/<unit>" per item
// and the items processed (items per pass).
//
//   RunCounted(state, pass, kRecords, "allocs/record");
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/tdata_otlp/alloc_count.h"

namespace quarnel::benchutil {

template <class Run>
void RunCounted(benchmark::State& state, Run& run, int64_t items_per_pass, const char* counter) {
  run();
  uint64_t allocs = 0;
  for (auto _ : state) {
    const uint64_t before = otlpbench::AllocationCount();
    benchmark::DoNotOptimize(run());
    allocs += otlpbench::AllocationCount() - before;
  }
  state.counters[counter] = benchmark::Counter(static_cast<double>(allocs) /
                                               (static_cast<double>(state.iterations()) * items_per_pass));
  state.SetItemsProcessed(state.iterations() * items_per_pass);
}

}  // namespace quarnel::benchutil
