#include "internal/filter/expr/base_funcs.h"
#include "internal/filter/expr/funcs.h"
#include "tsl/contexts/tslscope/tslscope.h"

namespace quarnel::filter::expr {

tsl::FactoryMap<tsl::tslscope::TransformContext> StandardScopeFuncs() {
  return internal::BaseFuncs<tsl::tslscope::TransformContext>();
}

}  // namespace quarnel::filter::expr
