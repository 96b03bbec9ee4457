/*
 * Turns two samples of a process's cumulative CPU times into shares of the host. The calculator
 * keeps the last sample and its read time between calls, so one instance must serve one process
 * only.
 */
#include "receiver/hostmetricsreceiver/internal/scraper/processscraper/ucal/ucal.h"

namespace quarnel::processscraper::ucal {

Utilization CPUUtilization(const hoststats::ProcessCPUTimes& prev, const hoststats::ProcessCPUTimes& cur,
                           int64_t elapsed_nanos, int64_t logical_cores) {
  // Whole seconds and the remainder are converted separately: 1'500'000'000 becomes 1 + 0.5.
  const double elapsed = static_cast<double>(elapsed_nanos / 1'000'000'000) +
                         static_cast<double>(elapsed_nanos % 1'000'000'000) / 1e9;
  if (elapsed <= 0) return {};
  // User time going from 10 to 14 over 2 s on 4 cores gives 4 / 2 / 4 = 0.5.
  const auto share = [&](double a, double b) { return ((b - a) / elapsed) / static_cast<double>(logical_cores); };
  return {share(prev.user, cur.user), share(prev.system, cur.system), share(prev.iowait, cur.iowait)};
}

Error CPUUtilizationCalculator::CalculateAndRecord(uint64_t now_nanos, int64_t logical_cores,
                                                   const hoststats::ProcessCPUTimes& times, const Recorder& record) {
  if (logical_cores <= 0) return Errorf("number of logical cores is {}", logical_cores);
  if (previous_cpu_stats_) {
    // The signed casts make a clock that stepped back give a negative span, hence zeros, not a
    // huge unsigned one.
    const Utilization u = CPUUtilization(*previous_cpu_stats_, times,
                                         static_cast<int64_t>(now_nanos) - static_cast<int64_t>(previous_read_time_),
                                         logical_cores);
    record(now_nanos, u.user, u.system, u.iowait);
  }
  previous_cpu_stats_ = times;
  previous_read_time_ = now_nanos;
  return {};
}

}  // namespace quarnel::processscraper::ucal
