#include "internal/filter/expr/base_funcs.h"
#include "internal/filter/expr/funcs.h"
#include "tsl/contexts/tsldatapoint/tsldatapoint.h"

// The function library for this context is compiled here, once.
QUARNEL_TSLFUNCS_INSTANTIATE_CONTEXT(::quarnel::tsl::tsldatapoint::TransformContext);

namespace quarnel::filter::expr {

tsl::FactoryMap<tsl::tsldatapoint::TransformContext> StandardDataPointFuncs() {
  return internal::BaseFuncs<tsl::tsldatapoint::TransformContext>();
}

}  // namespace quarnel::filter::expr
