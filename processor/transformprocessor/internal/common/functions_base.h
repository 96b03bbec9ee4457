// The steps every function map of functions.h takes. Included by the maps'
// files only, each for its own context.
#pragma once

#include <utility>
#include <vector>

#include "tsl/tslfuncs/experimental.h"
#include "tsl/tslfuncs/registry.h"

namespace quarnel::transformprocessor::internal {

// Profile and experimental converters added to `m`.
template <class K>
tsl::FactoryMap<K> WithBaseAdditions(tsl::FactoryMap<K> m) {
  tsl::tslfuncs::WithProfileConverters<K>(m);
  tsl::tslfuncs::WithExperimentalConverters<K>(m);
  return m;
}

// The statement map: the standard functions, the additions, then `own`
// (an entry of the same name replaced).
template <class K>
tsl::FactoryMap<K> StatementFunctions(std::vector<tsl::FactoryPtr<K>> own) {
  tsl::FactoryMap<K> m = WithBaseAdditions<K>(tsl::tslfuncs::StandardFuncs<K>());
  for (auto& [name, f] : tsl::CreateFactoryMap<K>(std::move(own))) m.insert_or_assign(name, f);
  return m;
}

}  // namespace quarnel::transformprocessor::internal
