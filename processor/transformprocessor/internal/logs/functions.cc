#include "processor/transformprocessor/internal/common/functions.h"
#include "processor/transformprocessor/internal/common/functions_base.h"
#include "processor/transformprocessor/internal/logs/own_functions.h"
#include "tsl/contexts/tsllog/tsllog.h"

namespace quarnel::transformprocessor {

// The log functions of this processor: the log-format parsers.
tsl::FactoryMap<LogK> LogFunctions() { return internal::StatementFunctions<LogK>(logs::LogOwnFunctions()); }

tsl::FactoryMap<LogK> StandardLogFuncs() { return internal::ConditionFunctions<LogK>(); }

}  // namespace quarnel::transformprocessor
