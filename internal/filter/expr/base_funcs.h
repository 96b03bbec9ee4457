// The table every context starts from (funcs.h). Included by the tables'
// files only, each for its own context: instantiating it compiles, for that
// context, the experimental converters and the adaption of the converters
// every context shares (tsl/erased.h).
#pragma once

#include "tsl/tslfuncs/experimental.h"
#include "tsl/tslfuncs/registry.h"

namespace quarnel::filter::expr::internal {

template <class K>
tsl::FactoryMap<K> BaseFuncs() {
  tsl::FactoryMap<K> m = tsl::tslfuncs::StandardConverters<K>();
  tsl::tslfuncs::WithProfileConverters<K>(m);
  tsl::tslfuncs::WithExperimentalConverters<K>(m);
  return m;
}

}  // namespace quarnel::filter::expr::internal
