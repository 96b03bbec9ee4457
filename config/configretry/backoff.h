// Exponential back-off between retries ("retry_on_failure").
#pragma once

#include <functional>

#include "cfgmap/conf.h"

namespace quarnel::configretry {

struct BackOffConfig {
  bool enabled = false;                 // whether failed operations are retried at all
  cfgmap::Duration initial_interval{};  // wait before the first retry
  cfgmap::Duration max_elapsed_time{};  // stop retrying after this long; 0: no limit
  cfgmap::Duration max_interval{};      // upper bound of one wait
  double multiplier = 0;                // growth of the wait after each retry
  double randomization_factor = 0;      // each wait drawn within this fraction around its value

  // Every problem, one per line.
  Error Validate() const;

  static cfgmap::FieldList<BackOffConfig> Fields();
};

// A uniform draw in [0, 1) from a generator of the calling thread.
double ThreadRandom();

// The back-off state of one retried operation: the next wait and the growth
// of the interval. Each wait is drawn within randomization_factor around the
// current interval, which starts at initial_interval and grows by
// multiplier up to max_interval.
class BackOff {
 public:
  // random: uniform in [0, 1); ThreadRandom when unset.
  explicit BackOff(const BackOffConfig& cfg, std::function<double()> random = {});
  cfgmap::Duration Next();

 private:
  BackOffConfig cfg_;
  std::function<double()> random_;
  cfgmap::Duration current_{};
};

}  // namespace quarnel::configretry
