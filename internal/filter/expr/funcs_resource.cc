#include "internal/filter/expr/base_funcs.h"
#include "internal/filter/expr/funcs.h"
#include "tsl/contexts/tslresource/tslresource.h"

// The function library for this context is compiled here, once.
QUARNEL_TSLFUNCS_INSTANTIATE_CONTEXT(::quarnel::tsl::tslresource::TransformContext);

namespace quarnel::filter::expr {

tsl::FactoryMap<tsl::tslresource::TransformContext> StandardResourceFuncs() {
  return internal::BaseFuncs<tsl::tslresource::TransformContext>();
}

}  // namespace quarnel::filter::expr
