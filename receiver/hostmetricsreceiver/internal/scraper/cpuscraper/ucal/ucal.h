// CPU utilisation from two consecutive readings of the per-CPU mode times:
// each mode's share of the CPU's own accounted time between them (guest
// times excluded), so one CPU's eight shares add up to 1.
//
// A CPU of the previous reading that is missing from the current one (taken
// offline) fails the calculation with "getting time for cpu <name>: cpu
// <name> : cannot find CPUTimes for cpu"; the current reading still becomes
// the previous one, so the next calculation works on the new set of CPUs
// instead of failing for good.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/hoststats/parse.h"

namespace quarnel::ucal {

struct CPUUtilization {
  std::string cpu;
  double user = 0, system = 0, idle = 0, nice = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
};

// The not-found error the failure wraps: "cannot find CPUTimes for cpu".
const Error& ErrTimeStatNotFound();

class CPUUtilizationCalculator {
 public:
  using Recorder = std::function<void(uint64_t ts, const CPUUtilization&)>;
  // The first call stores the reading and records nothing.
  Error CalculateAndRecord(uint64_t ts, const std::vector<hoststats::CPUTimes>& current, const Recorder& record);

 private:
  std::optional<std::vector<hoststats::CPUTimes>> previous_cpu_times_;
};

}  // namespace quarnel::ucal
