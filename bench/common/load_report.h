// The counters of a benchmark that measured one load run
// (tests/e2e/otlp_load.h): the run's wall time is the iteration's, and
// records/s (wall), records per CPU second of this process (the agent side
// alone) and the cores it used are reported.
#pragma once

#include <benchmark/benchmark.h>

#include "tests/e2e/otlp_load.h"

namespace quarnel::benchutil {

// False, and the benchmark skipped with an error, when the load was not
// accepted.
inline bool ReportLoad(benchmark::State& state, const e2e::LoadResult& r) {
  if (!r.ok) {
    state.SkipWithError("the load was not accepted");
    return false;
  }
  state.SetIterationTime(r.wall_seconds);
  state.counters["records/s"] = static_cast<double>(r.records) / r.wall_seconds;
  state.counters["records/cpu_s"] = static_cast<double>(r.records) / r.cpu_seconds;
  state.counters["cores"] = r.cpu_seconds / r.wall_seconds;
  return true;
}

}  // namespace quarnel::benchutil
