#include "internal/filter/expr/base_funcs.h"
#include "internal/filter/expr/funcs.h"
#include "tsl/contexts/tslresource/tslresource.h"

namespace quarnel::filter::expr {

tsl::FactoryMap<tsl::tslresource::TransformContext> StandardResourceFuncs() {
  return internal::BaseFuncs<tsl::tslresource::TransformContext>();
}

}  // namespace quarnel::filter::expr
