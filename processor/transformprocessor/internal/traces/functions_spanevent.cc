#include "internal/filter/expr/funcs.h"
#include "processor/transformprocessor/internal/common/functions.h"
#include "processor/transformprocessor/internal/common/functions_base.h"
#include "tsl/contexts/tslspanevent/tslspanevent.h"

// The converters for this context are compiled once, with its condition
// table (internal/filter/expr).
QUARNEL_TSLFUNCS_EXTERN_CONTEXT(::quarnel::tsl::tslspanevent::TransformContext);

namespace quarnel::transformprocessor {

tsl::FactoryMap<SpanEventK> SpanEventFunctions() { return internal::StatementFunctions<SpanEventK>({}); }

tsl::FactoryMap<SpanEventK> StandardSpanEventFuncs() { return filter::expr::StandardSpanEventFuncs(); }

}  // namespace quarnel::transformprocessor
