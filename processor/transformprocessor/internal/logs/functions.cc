#include "processor/transformprocessor/internal/common/functions.h"
#include "processor/transformprocessor/internal/common/functions_base.h"
#include "tsl/contexts/tsllog/tsllog.h"

namespace quarnel::transformprocessor {

// The log functions of this processor (the log-format parsers) join here.
static std::vector<tsl::FactoryPtr<LogK>> LogOwnFunctions() { return {}; }

tsl::FactoryMap<LogK> LogFunctions() { return internal::StatementFunctions<LogK>(LogOwnFunctions()); }

tsl::FactoryMap<LogK> StandardLogFuncs() { return internal::ConditionFunctions<LogK>(); }

}  // namespace quarnel::transformprocessor
