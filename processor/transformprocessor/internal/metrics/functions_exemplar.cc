#include "internal/filter/expr/funcs.h"
#include "processor/transformprocessor/internal/common/functions.h"
#include "processor/transformprocessor/internal/common/functions_base.h"
#include "tsl/contexts/tslexemplar/tslexemplar.h"

// The converters for this context are compiled once, with its condition
// table (internal/filter/expr).
QUARNEL_TSLFUNCS_EXTERN_CONTEXT(::quarnel::tsl::tslexemplar::TransformContext);

namespace quarnel::transformprocessor {

tsl::FactoryMap<ExemplarK> ExemplarFunctions() { return internal::StatementFunctions<ExemplarK>({}); }

tsl::FactoryMap<ExemplarK> StandardExemplarFuncs() { return filter::expr::StandardExemplarFuncs(); }

}  // namespace quarnel::transformprocessor
