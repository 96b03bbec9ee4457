#include "internal/filter/expr/base_funcs.h"
#include "internal/filter/expr/funcs.h"
#include "tsl/contexts/tslspanevent/tslspanevent.h"

// The function library for this context is compiled here, once.
QUARNEL_TSLFUNCS_INSTANTIATE_CONTEXT(::quarnel::tsl::tslspanevent::TransformContext);

namespace quarnel::filter::expr {

tsl::FactoryMap<tsl::tslspanevent::TransformContext> StandardSpanEventFuncs() {
  return internal::BaseFuncs<tsl::tslspanevent::TransformContext>();
}

}  // namespace quarnel::filter::expr
