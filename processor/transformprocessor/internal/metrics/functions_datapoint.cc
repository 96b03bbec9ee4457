#include "processor/transformprocessor/internal/common/functions.h"
#include "processor/transformprocessor/internal/common/functions_base.h"
#include "tsl/contexts/tsldatapoint/tsldatapoint.h"

namespace quarnel::transformprocessor {

// The data point functions of this processor (summary conversions, bucket
// merging) join here.
static std::vector<tsl::FactoryPtr<DataPointK>> DataPointOwnFunctions() { return {}; }

tsl::FactoryMap<DataPointK> DataPointFunctions() {
  return internal::StatementFunctions<DataPointK>(DataPointOwnFunctions());
}

tsl::FactoryMap<DataPointK> StandardDataPointFuncs() { return internal::ConditionFunctions<DataPointK>(); }

}  // namespace quarnel::transformprocessor
