// A benchmark loop that counts the heap allocations of each pass: run()
// once to warm up, then once per iteration; reports "allocs/<unit>" per item
// and the items processed (items per pass).
//
//   RunCounted(state, pass, kRecords, "allocs/record");
//   RunRatio(state, bound_pass, direct_pass);
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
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

// Runs a pass of `bound` and one of `direct` alternately in every iteration
// (one warm-up pass each first), so that both see the same load on a shared
// machine; reports "ratio", bound's time over direct's, summed over the
// iterations.
template <class Bound, class Direct>
void RunRatio(benchmark::State& state, Bound& bound, Direct& direct) {
  bound();
  direct();
  std::chrono::steady_clock::duration bound_time{}, direct_time{};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(bound());
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(direct());
    auto t2 = std::chrono::steady_clock::now();
    bound_time += t1 - t0;
    direct_time += t2 - t1;
  }
  state.counters["ratio"] = static_cast<double>(bound_time.count()) / static_cast<double>(direct_time.count());
}

}  // namespace quarnel::benchutil
