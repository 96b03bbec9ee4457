#include "internal/filter/expr/funcs.h"
#include "processor/transformprocessor/internal/common/functions.h"
#include "processor/transformprocessor/internal/common/functions_base.h"
#include "tsl/contexts/tslresource/tslresource.h"

// The converters for this context are compiled once, with its condition
// table (internal/filter/expr).
QUARNEL_TSLFUNCS_EXTERN_CONTEXT(::quarnel::tsl::tslresource::TransformContext);

namespace quarnel::transformprocessor {

tsl::FactoryMap<ResourceK> ResourceFunctions() { return internal::StatementFunctions<ResourceK>({}); }

tsl::FactoryMap<ResourceK> StandardResourceFuncs() { return filter::expr::StandardResourceFuncs(); }

}  // namespace quarnel::transformprocessor
