#include "processor/transformprocessor/internal/common/functions.h"
#include "processor/transformprocessor/internal/common/functions_base.h"
#include "tsl/contexts/tslspan/tslspan.h"
#include "tsl/tslfuncs/root_span.h"

namespace quarnel::transformprocessor {

// The span functions of this processor; the span naming function joins here.
static std::vector<tsl::FactoryPtr<SpanK>> SpanOwnFunctions() { return {tsl::tslfuncs::NewIsRootSpanFactory<SpanK>()}; }

tsl::FactoryMap<SpanK> SpanFunctions() { return internal::StatementFunctions<SpanK>(SpanOwnFunctions()); }

tsl::FactoryMap<SpanK> StandardSpanFuncs() {
  return internal::ConditionFunctions<SpanK>({tsl::tslfuncs::NewIsRootSpanFactory<SpanK>()});
}

}  // namespace quarnel::transformprocessor
