#include "processor/transformprocessor/internal/common/functions.h"
#include "processor/transformprocessor/internal/common/functions_base.h"
#include "processor/transformprocessor/internal/metrics/own_functions.h"
#include "tsl/contexts/tsldatapoint/tsldatapoint.h"

namespace quarnel::transformprocessor {

// The data point functions of this processor: summary conversions, bucket
// merging.
tsl::FactoryMap<DataPointK> DataPointFunctions() {
  return internal::StatementFunctions<DataPointK>(metrics::DataPointOwnFunctions());
}

tsl::FactoryMap<DataPointK> StandardDataPointFuncs() { return internal::ConditionFunctions<DataPointK>(); }

}  // namespace quarnel::transformprocessor
