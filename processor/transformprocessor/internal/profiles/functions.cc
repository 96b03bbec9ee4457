#include "processor/transformprocessor/internal/common/functions.h"
#include "internal/filter/expr/funcs.h"
#include "processor/transformprocessor/internal/common/functions_base.h"
#include "tsl/contexts/xprofile/tslprofile/tslprofile.h"

// The converters for this context are compiled once, with its condition
// table (internal/filter/expr).
QUARNEL_TSLFUNCS_EXTERN_CONTEXT(::quarnel::tsl::tslprofile::TransformContext);

namespace quarnel::transformprocessor {

tsl::FactoryMap<ProfileK> ProfileFunctions() { return internal::StatementFunctions<ProfileK>({}); }

tsl::FactoryMap<ProfileK> StandardProfileFuncs() { return filter::expr::StandardProfileFuncs(); }

}  // namespace quarnel::transformprocessor
