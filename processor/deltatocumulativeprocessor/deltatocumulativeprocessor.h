// The delta-to-cumulative processor component (metrics, alpha): delta sums
// and histograms become cumulative (see processor.h). It is not in the
// factory table: no pipeline names it; a creator that builds one must pass a
// finite max_streams.
//
//   delta_to_cumulative:
//     max_stale: 5m         # forget streams idle for longer
//     max_streams: 10000    # streams tracked at once (default: no limit)
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>

#include "component/processor/processor.h"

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

// "delta_to_cumulative"; DeprecatedType: "deltatocumulative".
const component::Type& ComponentType();
const component::Type& DeprecatedType();

std::shared_ptr<processor::Factory> NewFactory();

}  // namespace quarnel::deltatocumulativeprocessor
