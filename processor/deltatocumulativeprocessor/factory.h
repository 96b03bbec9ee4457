// The delta-to-cumulative processor component (metrics, alpha): delta sums
// and histograms become cumulative (see processor.h). It is not in the
// factory table: no pipeline names it; a creator that builds one must pass a
// finite max_streams.
//
//   delta_to_cumulative:
//     max_stale: 5m         # forget streams idle for longer
//     max_streams: 10000    # streams tracked at once (default: no limit)
#pragma once

#include <memory>

#include "component/processor/processor.h"
#include "processor/deltatocumulativeprocessor/config.h"

namespace quarnel::deltatocumulativeprocessor {

// "delta_to_cumulative"; DeprecatedType: "deltatocumulative".
const component::Type& ComponentType();
const component::Type& DeprecatedType();

std::shared_ptr<processor::Factory> NewFactory();

}  // namespace quarnel::deltatocumulativeprocessor
