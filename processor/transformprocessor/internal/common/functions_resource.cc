#include "processor/transformprocessor/internal/common/functions.h"
#include "processor/transformprocessor/internal/common/functions_base.h"
#include "tsl/contexts/tslresource/tslresource.h"

namespace quarnel::transformprocessor {

tsl::FactoryMap<ResourceK> ResourceFunctions() { return internal::StatementFunctions<ResourceK>({}); }

tsl::FactoryMap<ResourceK> StandardResourceFuncs() { return internal::ConditionFunctions<ResourceK>(); }

}  // namespace quarnel::transformprocessor
