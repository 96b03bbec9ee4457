#include "internal/filter/expr/base_funcs.h"
#include "internal/filter/expr/funcs.h"
#include "tsl/contexts/tslscope/tslscope.h"

// The function library for this context is compiled here, once.
QUARNEL_TSLFUNCS_INSTANTIATE_CONTEXT(::quarnel::tsl::tslscope::TransformContext);

namespace quarnel::filter::expr {

tsl::FactoryMap<tsl::tslscope::TransformContext> StandardScopeFuncs() {
  return internal::BaseFuncs<tsl::tslscope::TransformContext>();
}

}  // namespace quarnel::filter::expr
