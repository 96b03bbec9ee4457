#include "processor/transformprocessor/internal/common/functions.h"
#include "processor/transformprocessor/internal/common/functions_base.h"
#include "tsl/contexts/xprofile/tslprofile/tslprofile.h"

namespace quarnel::transformprocessor {

tsl::FactoryMap<ProfileK> ProfileFunctions() { return internal::StatementFunctions<ProfileK>({}); }

tsl::FactoryMap<ProfileK> StandardProfileFuncs() { return internal::ConditionFunctions<ProfileK>(); }

}  // namespace quarnel::transformprocessor
