#include "internal/filter/expr/base_funcs.h"
#include "internal/filter/expr/funcs.h"
#include "tsl/contexts/xprofile/tslprofile/tslprofile.h"

// The function library for this context is compiled here, once.
QUARNEL_TSLFUNCS_INSTANTIATE_CONTEXT(::quarnel::tsl::tslprofile::TransformContext);

namespace quarnel::filter::expr {

tsl::FactoryMap<tsl::tslprofile::TransformContext> StandardProfileFuncs() {
  return internal::BaseFuncs<tsl::tslprofile::TransformContext>();
}

}  // namespace quarnel::filter::expr
