// CPU time of the calling thread or of the whole process, in seconds: what
// the benchmarks report beside wall time, since the machine is shared and a
// reference process (a server, a Python client) reports its own CPU time.
#pragma once

#include <time.h>

namespace quarnel::benchutil {

inline double CpuSeconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double ThreadCpuSeconds() { return CpuSeconds(CLOCK_THREAD_CPUTIME_ID); }
inline double ProcessCpuSeconds() { return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }

}  // namespace quarnel::benchutil
