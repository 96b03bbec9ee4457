#include "processor/transformprocessor/internal/common/functions.h"
#include "processor/transformprocessor/internal/common/functions_base.h"
#include "tsl/contexts/tslexemplar/tslexemplar.h"

namespace quarnel::transformprocessor {

tsl::FactoryMap<ExemplarK> ExemplarFunctions() { return internal::StatementFunctions<ExemplarK>({}); }

tsl::FactoryMap<ExemplarK> StandardExemplarFuncs() { return internal::ConditionFunctions<ExemplarK>(); }

}  // namespace quarnel::transformprocessor
