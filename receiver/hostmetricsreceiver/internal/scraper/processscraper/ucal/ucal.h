// Per-process CPU utilisation: the share of the whole host (1.0: every
// logical core busy) between two samples of a process's CPU times.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "internal/base/error.h"
#include "internal/hoststats/process.h"

namespace quarnel::processscraper::ucal {

struct Utilization {
  double user = 0, system = 0, iowait = 0;
};

// From two samples taken elapsed nanoseconds apart; all 0 when elapsed <= 0.
Utilization CPUUtilization(const hoststats::ProcessCPUTimes& prev, const hoststats::ProcessCPUTimes& cur,
                           int64_t elapsed_nanos, int64_t logical_cores);

class CPUUtilizationCalculator {
 public:
  using Recorder = std::function<void(uint64_t ts, double user, double system, double iowait)>;
  // Records the utilisation since the previous sample (none on the first),
  // then keeps this one. Fails, keeping the previous sample, when
  // logical_cores is not above 0.
  Error CalculateAndRecord(uint64_t now_nanos, int64_t logical_cores, const hoststats::ProcessCPUTimes& times,
                           const Recorder& record);

 private:
  std::optional<hoststats::ProcessCPUTimes> previous_cpu_stats_;
  uint64_t previous_read_time_ = 0;
};

}  // namespace quarnel::processscraper::ucal
