#include "internal/filter/expr/base_funcs.h"
#include "internal/filter/expr/funcs.h"
#include "tsl/contexts/tsllog/tsllog.h"

// The function library for this context is compiled here, once.
QUARNEL_TSLFUNCS_INSTANTIATE_CONTEXT(::quarnel::tsl::tsllog::TransformContext);

namespace quarnel::filter::expr {

tsl::FactoryMap<tsl::tsllog::TransformContext> StandardLogFuncs() {
  return internal::BaseFuncs<tsl::tsllog::TransformContext>();
}

}  // namespace quarnel::filter::expr
