/*
 * Turns two successive readings of cumulative per-CPU times into fractions and passes each CPU's
 * result to a callback. The calculator keeps one earlier reading as its only state and replaces it
 * without a lock, so calls on one instance must not overlap.
 */
#include "receiver/hostmetricsreceiver/internal/scraper/cpuscraper/ucal/ucal.h"

namespace quarnel::ucal {

namespace {

double Total(const hoststats::CPUTimes& t) {
  return t.user + t.system + t.idle + t.nice + t.iowait + t.irq + t.softirq + t.steal;
}

CPUUtilization Shares(const hoststats::CPUTimes& prev, const hoststats::CPUTimes& cur) {
  CPUUtilization u{.cpu = prev.cpu};
  const double elapsed = Total(cur) - Total(prev);
  // Two equal readings, or a total that went backwards, give a result with the CPU's name and all
  // shares zero instead of a division by zero.
  if (elapsed <= 0) return u;
  u.user = (cur.user - prev.user) / elapsed;
  u.system = (cur.system - prev.system) / elapsed;
  u.idle = (cur.idle - prev.idle) / elapsed;
  u.nice = (cur.nice - prev.nice) / elapsed;
  u.iowait = (cur.iowait - prev.iowait) / elapsed;
  u.irq = (cur.irq - prev.irq) / elapsed;
  u.softirq = (cur.softirq - prev.softirq) / elapsed;
  u.steal = (cur.steal - prev.steal) / elapsed;
  return u;
}

}  // namespace

const Error& ErrTimeStatNotFound() {
  static const Error kErr = Error::Sentinel("cannot find CPUTimes for cpu");
  return kErr;
}

Error CPUUtilizationCalculator::CalculateAndRecord(uint64_t ts, const std::vector<hoststats::CPUTimes>& current,
                                                   const Recorder& record) {
  if (!previous_cpu_times_) {
    previous_cpu_times_ = current;
    return {};
  }
  Error err;
  for (const hoststats::CPUTimes& prev : *previous_cpu_times_) {
    const hoststats::CPUTimes* cur = nullptr;
    // CPUs are matched by name, so their order may differ between readings. One that is only in
    // the current reading gets its first result on the next call.
    for (const hoststats::CPUTimes& c : current) {
      if (c.cpu == prev.cpu) {
        cur = &c;
        break;
      }
    }
    // The CPUs listed before the missing one have already been recorded; those after it are not.
    if (cur == nullptr) {
      err = Errorf("getting time for cpu {}: {}", prev.cpu, Errorf("cpu {} : {}", prev.cpu, ErrTimeStatNotFound()));
      break;
    }
    record(ts, Shares(prev, *cur));
  }
  // Also after a failure: the set of CPUs has changed, and the next reading
  // is compared with this one.
  previous_cpu_times_ = current;
  return err;
}

}  // namespace quarnel::ucal
