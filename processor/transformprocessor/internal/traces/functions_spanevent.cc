#include "processor/transformprocessor/internal/common/functions.h"
#include "processor/transformprocessor/internal/common/functions_base.h"
#include "tsl/contexts/tslspanevent/tslspanevent.h"

namespace quarnel::transformprocessor {

tsl::FactoryMap<SpanEventK> SpanEventFunctions() { return internal::StatementFunctions<SpanEventK>({}); }

tsl::FactoryMap<SpanEventK> StandardSpanEventFuncs() { return internal::ConditionFunctions<SpanEventK>(); }

}  // namespace quarnel::transformprocessor
