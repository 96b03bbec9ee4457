#include "internal/filter/expr/base_funcs.h"
#include "internal/filter/expr/funcs.h"
#include "tsl/contexts/tsllog/tsllog.h"

namespace quarnel::filter::expr {

tsl::FactoryMap<tsl::tsllog::TransformContext> StandardLogFuncs() {
  return internal::BaseFuncs<tsl::tsllog::TransformContext>();
}

}  // namespace quarnel::filter::expr
