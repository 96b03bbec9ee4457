#include "internal/filter/expr/funcs.h"
#include "processor/transformprocessor/internal/common/functions.h"
#include "processor/transformprocessor/internal/common/functions_base.h"
#include "tsl/contexts/tslscope/tslscope.h"

// The converters for this context are compiled once, with its condition
// table (internal/filter/expr).
QUARNEL_TSLFUNCS_EXTERN_CONTEXT(::quarnel::tsl::tslscope::TransformContext);

namespace quarnel::transformprocessor {

tsl::FactoryMap<ScopeK> ScopeFunctions() { return internal::StatementFunctions<ScopeK>({}); }

tsl::FactoryMap<ScopeK> StandardScopeFuncs() { return filter::expr::StandardScopeFuncs(); }

}  // namespace quarnel::transformprocessor
