// The function library's registries: the name-to-factory maps parsers are
// built with.
//
//   StandardFuncs<K>()       the 15 editors, then the converter list: the
//                            map for statements (112 names)
//   StandardConverters<K>()  the converter list alone (97 names, the
//                            editors append and delete_index among them):
//                            the map for conditions
//
// Each call makes new factories and a new map. Kept beside them, in
// experimental.h: WithExperimentalConverters (the eight lambda converters)
// and WithProfileConverters (ProfileID); IsRootSpan (root_span.h) is in no
// map: the span contexts add it.
//
// The converters are compiled once, over the erased context (tsl/erased.h),
// and adapted per context; the editors and the experimental converters are
// compiled for each context type: do that once per context, in that
// context's library. The condition tables of internal/filter/expr are that
// place:
// QUARNEL_TSLFUNCS_INSTANTIATE_CONTEXT(K) in the one source that builds K's
// table, QUARNEL_TSLFUNCS_EXTERN_CONTEXT(K) in any other source that builds
// a map for K (the statement maps of the transform processor), before it
// does. Both at global scope.
#pragma once

#include <vector>

#include "tsl/erased.h"
#include "tsl/functions.h"
#include "tsl/tslfuncs/map_editors.h"
#include "tsl/tslfuncs/pattern_editors.h"
#include "tsl/tslfuncs/reshape_editors.h"

namespace quarnel::tsl::tslfuncs {

// The converter list, in its order, over the erased context: compiled once
// (converters.cc) and adapted to each context (tsl/erased.h). New factories
// at each call.
std::vector<FactoryPtr<ErasedContext>> ErasedConverters();

namespace internal {

template <class K>
std::vector<FactoryPtr<K>> Converters() {
  return AdaptFactories<K>(ErasedConverters());
}

}  // namespace internal

template <class K>
FactoryMap<K> StandardFuncs() {
  std::vector<FactoryPtr<K>> all = {
      NewClearFactory<K>(),
      NewDeleteKeyFactory<K>(),
      NewDeleteMatchingKeysFactory<K>(),
      NewKeepMatchingKeysFactory<K>(),
      NewFlattenFactory<K>(),
      NewKeepKeysFactory<K>(),
      NewLimitFactory<K>(),
      NewMergeMapsFactory<K>(),
      NewReplaceAllMatchesFactory<K>(),
      NewReplaceAllPatternsFactory<K>(),
      NewReplaceMatchFactory<K>(),
      NewReplacePatternFactory<K>(),
      NewSetFactory<K>(),
      NewStringifyAllFactory<K>(),
      NewTruncateAllFactory<K>(),
  };
  std::vector<FactoryPtr<K>> converters = internal::Converters<K>();
  all.insert(all.end(), converters.begin(), converters.end());
  return CreateFactoryMap<K>(std::move(all));
}

template <class K>
FactoryMap<K> StandardConverters() {
  return CreateFactoryMap<K>(internal::Converters<K>());
}

}  // namespace quarnel::tsl::tslfuncs

// The converter list and the experimental converters of context K, compiled
// in one source (INSTANTIATE) and only declared in the others (EXTERN).
#define QUARNEL_TSLFUNCS_EXTERN_CONTEXT(K)                                \
  namespace quarnel::tsl::tslfuncs {                                      \
  extern template std::vector<FactoryPtr<K>> internal::Converters<K>();   \
  extern template std::vector<FactoryPtr<K>> ExperimentalConverters<K>(); \
  }                                                                       \
  static_assert(true)
#define QUARNEL_TSLFUNCS_INSTANTIATE_CONTEXT(K)                    \
  namespace quarnel::tsl::tslfuncs {                               \
  template std::vector<FactoryPtr<K>> internal::Converters<K>();   \
  template std::vector<FactoryPtr<K>> ExperimentalConverters<K>(); \
  }                                                                \
  static_assert(true)
