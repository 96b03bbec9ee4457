// The adders of the functions kept beside the standard registries.
//
//   ExperimentalConverters<K>()        All, Any, Filter, Find, MapEach, MapKeys, Reduce, When (new factories)
//   WithExperimentalConverters<K>(m)   puts those eight into m by name
//   WithProfileConverters<K>(m)        puts ProfileID into m by name
//
// Both adders replace an entry of the same name without complaint and
// return the map they were given.
#pragma once

#include <vector>

#include "tsl/functions.h"
#include "tsl/tslfuncs/ids.h"
#include "tsl/tslfuncs/lambdas.h"

namespace quarnel::tsl::tslfuncs {

template <class K>
std::vector<FactoryPtr<K>> ExperimentalConverters() {
  return {NewAllFactory<K>(),     NewAnyFactory<K>(),     NewFilterFactory<K>(), NewFindFactory<K>(),
          NewMapEachFactory<K>(), NewMapKeysFactory<K>(), NewReduceFactory<K>(), NewWhenFactory<K>()};
}

template <class K>
FactoryMap<K>& WithExperimentalConverters(FactoryMap<K>& m) {
  for (auto& f : ExperimentalConverters<K>()) m.insert_or_assign(f->Name(), f);
  return m;
}

template <class K>
FactoryMap<K>& WithProfileConverters(FactoryMap<K>& m) {
  FactoryPtr<K> f = NewProfileIDFactory<K>();
  m.insert_or_assign(f->Name(), f);
  return m;
}

}  // namespace quarnel::tsl::tslfuncs
