#include "internal/filter/expr/base_funcs.h"
#include "internal/filter/expr/funcs.h"
#include "tsl/contexts/tslmetric/tslmetric.h"

// The function library for this context is compiled here, once.
QUARNEL_TSLFUNCS_INSTANTIATE_CONTEXT(::quarnel::tsl::tslmetric::TransformContext);

namespace quarnel::filter::expr {

tsl::FactoryMap<tsl::tslmetric::TransformContext> StandardMetricFuncs() {
  return MetricFuncs(internal::BaseFuncs<tsl::tslmetric::TransformContext>());
}

}  // namespace quarnel::filter::expr
