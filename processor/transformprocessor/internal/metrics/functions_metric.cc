#include "internal/filter/expr/funcs.h"
#include "processor/transformprocessor/internal/common/functions.h"
#include "processor/transformprocessor/internal/common/functions_base.h"
#include "processor/transformprocessor/internal/metrics/own_functions.h"
#include "tsl/contexts/tslmetric/tslmetric.h"

// The converters for this context are compiled once, with its condition
// table (internal/filter/expr).
QUARNEL_TSLFUNCS_EXTERN_CONTEXT(::quarnel::tsl::tslmetric::TransformContext);

namespace quarnel::transformprocessor {

// The metric functions of this processor: conversions, aggregations, derived
// metrics, percentiles, scaling.
tsl::FactoryMap<MetricK> MetricFunctions() {
  return internal::StatementFunctions<MetricK>(metrics::MetricOwnFunctions());
}

tsl::FactoryMap<MetricK> StandardMetricFuncs() { return filter::expr::StandardMetricFuncs(); }

}  // namespace quarnel::transformprocessor
