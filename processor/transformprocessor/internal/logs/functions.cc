#include "processor/transformprocessor/internal/common/functions.h"
#include "internal/filter/expr/funcs.h"
#include "processor/transformprocessor/internal/common/functions_base.h"
#include "processor/transformprocessor/internal/logs/own_functions.h"
#include "tsl/contexts/tsllog/tsllog.h"

// The converters for this context are compiled once, with its condition
// table (internal/filter/expr).
QUARNEL_TSLFUNCS_EXTERN_CONTEXT(::quarnel::tsl::tsllog::TransformContext);

namespace quarnel::transformprocessor {

// The log functions of this processor: the log-format parsers.
tsl::FactoryMap<LogK> LogFunctions() { return internal::StatementFunctions<LogK>(logs::LogOwnFunctions()); }

tsl::FactoryMap<LogK> StandardLogFuncs() { return filter::expr::StandardLogFuncs(); }

}  // namespace quarnel::transformprocessor
