#include "internal/filter/expr/conditions.h"
#include "processor/transformprocessor/internal/common/functions.h"
#include "processor/transformprocessor/internal/common/functions_base.h"
#include "tsl/contexts/tslmetric/tslmetric.h"

namespace quarnel::transformprocessor {

// The metric functions of this processor (conversions, aggregations, derived
// metrics, percentiles, scaling) join here.
static std::vector<tsl::FactoryPtr<MetricK>> MetricOwnFunctions() { return {}; }

tsl::FactoryMap<MetricK> MetricFunctions() { return internal::StatementFunctions<MetricK>(MetricOwnFunctions()); }

tsl::FactoryMap<MetricK> StandardMetricFuncs() {
  return filter::expr::MetricFuncs(internal::ConditionFunctions<MetricK>());
}

}  // namespace quarnel::transformprocessor
