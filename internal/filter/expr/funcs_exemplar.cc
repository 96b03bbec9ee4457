#include "internal/filter/expr/base_funcs.h"
#include "internal/filter/expr/funcs.h"
#include "tsl/contexts/tslexemplar/tslexemplar.h"

// The function library for this context is compiled here, once.
QUARNEL_TSLFUNCS_INSTANTIATE_CONTEXT(::quarnel::tsl::tslexemplar::TransformContext);

namespace quarnel::filter::expr {

tsl::FactoryMap<tsl::tslexemplar::TransformContext> StandardExemplarFuncs() {
  return internal::BaseFuncs<tsl::tslexemplar::TransformContext>();
}

}  // namespace quarnel::filter::expr
