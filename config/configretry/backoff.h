// Exponential back-off between retries ("retry_on_failure").
#pragma once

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

}  // namespace quarnel::configretry
