// The loop of a heap benchmark around one call (a scrape, a decode): per
// iteration, prepare() makes what the call needs (timing paused, outside
// the window), body(prepared) makes the call inside a window of a heap
// counter and returns what the call left held (a std::optional of it: none
// when the call failed, body having skipped the benchmark with its reason);
// the peak and the live growth over the window are read while that is still
// held, then it and the prepared state are dropped (timing paused).
//
// Window: allocpeak::Window (alloc_peak.h, the process's operator new) or
// benchutil::HeapPeakWindow (heap_peak.h, jemalloc's count of the thread).
//
//   benchutil::PeakFigures f;
//   if (!benchutil::PeakLoop<allocpeak::Window>(state, f, [] { return 0; }, [&](int&) {
//         return std::optional(Decode(body));
//       })) return;
//   benchutil::ReportPeak(state, body.size(), f, "records");
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace quarnel::benchutil {

// Of the last iteration: the highest the heap rose over the call, and what
// it still held at its end, in bytes.
struct PeakFigures {
  double peak = 0;
  double live = 0;
};

template <class Window, class Prepare, class Body>
bool PeakLoop(benchmark::State& state, PeakFigures& out, Prepare prepare, Body body) {
  for (auto _ : state) {
    state.PauseTiming();
    std::optional prepared(prepare());
    state.ResumeTiming();
    std::optional held = [&] {
      Window w;
      auto got = body(*prepared);
      if (got) out = {static_cast<double>(w.PeakGrowth()), static_cast<double>(w.LiveGrowth())};
      return got;
    }();
    if (!held) return false;
    benchmark::DoNotOptimize(*held);
    state.PauseTiming();
    held.reset();
    prepared.reset();
    state.ResumeTiming();
  }
  return true;
}

// The figures against the reply's bytes: reply_MB, peak_MB,
// peak_over_reply and <live>_over_reply.
inline void ReportPeak(benchmark::State& state, double reply_bytes, const PeakFigures& f, const std::string& live) {
  state.counters["reply_MB"] = reply_bytes / 1e6;
  state.counters["peak_MB"] = f.peak / 1e6;
  state.counters["peak_over_reply"] = f.peak / reply_bytes;
  state.counters[live + "_over_reply"] = f.live / reply_bytes;
}

}  // namespace quarnel::benchutil
