#include "internal/filter/expr/conditions.h"
#include "processor/transformprocessor/internal/common/functions.h"
#include "processor/transformprocessor/internal/common/functions_base.h"
#include "processor/transformprocessor/internal/metrics/own_functions.h"
#include "tsl/contexts/tslmetric/tslmetric.h"

namespace quarnel::transformprocessor {

// The metric functions of this processor: conversions, aggregations, derived
// metrics, percentiles, scaling.
tsl::FactoryMap<MetricK> MetricFunctions() {
  return internal::StatementFunctions<MetricK>(metrics::MetricOwnFunctions());
}

tsl::FactoryMap<MetricK> StandardMetricFuncs() {
  return filter::expr::MetricFuncs(internal::ConditionFunctions<MetricK>());
}

}  // namespace quarnel::transformprocessor
