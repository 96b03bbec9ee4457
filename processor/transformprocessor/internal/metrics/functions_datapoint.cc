#include "internal/filter/expr/funcs.h"
#include "processor/transformprocessor/internal/common/functions.h"
#include "processor/transformprocessor/internal/common/functions_base.h"
#include "processor/transformprocessor/internal/metrics/own_functions.h"
#include "tsl/contexts/tsldatapoint/tsldatapoint.h"

// The converters for this context are compiled once, with its condition
// table (internal/filter/expr).
QUARNEL_TSLFUNCS_EXTERN_CONTEXT(::quarnel::tsl::tsldatapoint::TransformContext);

namespace quarnel::transformprocessor {

// The data point functions of this processor: summary conversions, bucket
// merging.
tsl::FactoryMap<DataPointK> DataPointFunctions() {
  return internal::StatementFunctions<DataPointK>(metrics::DataPointOwnFunctions());
}

tsl::FactoryMap<DataPointK> StandardDataPointFuncs() { return filter::expr::StandardDataPointFuncs(); }

}  // namespace quarnel::transformprocessor
