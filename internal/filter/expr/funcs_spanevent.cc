#include "internal/filter/expr/base_funcs.h"
#include "internal/filter/expr/funcs.h"
#include "tsl/contexts/tslspanevent/tslspanevent.h"

namespace quarnel::filter::expr {

tsl::FactoryMap<tsl::tslspanevent::TransformContext> StandardSpanEventFuncs() {
  return internal::BaseFuncs<tsl::tslspanevent::TransformContext>();
}

}  // namespace quarnel::filter::expr
