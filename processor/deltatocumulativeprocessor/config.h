// The delta-to-cumulative processor's configuration.
//
//   delta_to_cumulative:
//     max_stale: 5m         # forget streams idle for longer
//     max_streams: 10000    # streams tracked at once (default: no limit)
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

#include "cfgmap/conf.h"
#include "cfgmap/duration.h"
#include "internal/base/error.h"

namespace quarnel::deltatocumulativeprocessor {

struct Config {
  cfgmap::Duration max_stale = std::chrono::minutes(5);
  int64_t max_streams = std::numeric_limits<int64_t>::max();

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field("max_stale", &Config::max_stale).Doc("Forget a stream that got no point for this long."),
            cfgmap::Field("max_streams", &Config::max_streams)
                .Doc("Most streams tracked at once; points of further streams are dropped.")};
  }
  // "max_stale must be a positive duration (got %s)", then
  // "max_streams must be a positive number (got %d)" (zero passes).
  Error Validate() const;
};

}  // namespace quarnel::deltatocumulativeprocessor
