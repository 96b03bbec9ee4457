/*
 * Checks max_stale first and stops at the first failure, so a config with both values bad reports
 * just the max_stale error.
 */
#include "processor/deltatocumulativeprocessor/config.h"

#include "cfgmap/duration.h"

namespace quarnel::deltatocumulativeprocessor {

Error Config::Validate() const {
  if (max_stale.count() < 1) {
    return Errorf("max_stale must be a positive duration (got {})", cfgmap::FormatDuration(max_stale));
  }
  if (max_streams < 0) return Errorf("max_streams must be a positive number (got {})", max_streams);
  return {};
}

}  // namespace quarnel::deltatocumulativeprocessor
