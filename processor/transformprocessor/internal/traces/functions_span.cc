#include "internal/filter/expr/funcs.h"
#include "processor/transformprocessor/internal/common/functions.h"
#include "processor/transformprocessor/internal/common/functions_base.h"
#include "processor/transformprocessor/internal/traces/own_functions.h"
#include "tsl/contexts/tslspan/tslspan.h"
#include "tsl/tslfuncs/root_span.h"

// The converters for this context are compiled once, with its condition
// table (internal/filter/expr).
QUARNEL_TSLFUNCS_EXTERN_CONTEXT(::quarnel::tsl::tslspan::TransformContext);

namespace quarnel::transformprocessor {

// The span functions of this processor: IsRootSpan and the span naming
// function.
tsl::FactoryMap<SpanK> SpanFunctions() {
  std::vector<tsl::FactoryPtr<SpanK>> own = traces::SpanOwnFunctions();
  own.push_back(tsl::tslfuncs::NewIsRootSpanFactory<SpanK>());
  return internal::StatementFunctions<SpanK>(std::move(own));
}

tsl::FactoryMap<SpanK> StandardSpanFuncs() { return filter::expr::StandardSpanFuncs(); }

}  // namespace quarnel::transformprocessor
