#include "internal/filter/expr/base_funcs.h"
#include "internal/filter/expr/funcs.h"
#include "tsl/contexts/tslspan/tslspan.h"
#include "tsl/tslfuncs/root_span.h"

// The function library for this context is compiled here, once.
QUARNEL_TSLFUNCS_INSTANTIATE_CONTEXT(::quarnel::tsl::tslspan::TransformContext);

namespace quarnel::filter::expr {

tsl::FactoryMap<tsl::tslspan::TransformContext> StandardSpanFuncs() {
  tsl::FactoryMap<tsl::tslspan::TransformContext> m = internal::BaseFuncs<tsl::tslspan::TransformContext>();
  m["IsRootSpan"] = tsl::tslfuncs::NewIsRootSpanFactory<tsl::tslspan::TransformContext>();
  return m;
}

}  // namespace quarnel::filter::expr
