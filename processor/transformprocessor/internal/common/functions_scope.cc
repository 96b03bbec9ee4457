#include "processor/transformprocessor/internal/common/functions.h"
#include "processor/transformprocessor/internal/common/functions_base.h"
#include "tsl/contexts/tslscope/tslscope.h"

namespace quarnel::transformprocessor {

tsl::FactoryMap<ScopeK> ScopeFunctions() { return internal::StatementFunctions<ScopeK>({}); }

tsl::FactoryMap<ScopeK> StandardScopeFuncs() { return internal::ConditionFunctions<ScopeK>(); }

}  // namespace quarnel::transformprocessor
