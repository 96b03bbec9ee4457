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
// Instantiating these for a context type compiles every function of the
// library for it: do it once per context, in that context's library. The
// condition tables of internal/filter/expr are that place:
// QUARNEL_TSLFUNCS_INSTANTIATE_CONTEXT(K) in the one source that builds K's
// table, QUARNEL_TSLFUNCS_EXTERN_CONTEXT(K) in any other source that builds
// a map for K (the statement maps of the transform processor), before it
// does. Both at global scope.
#pragma once

#include <vector>

#include "tsl/functions.h"
#include "tsl/tslfuncs/case.h"
#include "tsl/tslfuncs/collections.h"
#include "tsl/tslfuncs/community_id.h"
#include "tsl/tslfuncs/encoding.h"
#include "tsl/tslfuncs/hash.h"
#include "tsl/tslfuncs/ids.h"
#include "tsl/tslfuncs/lists.h"
#include "tsl/tslfuncs/map_editors.h"
#include "tsl/tslfuncs/parsing.h"
#include "tsl/tslfuncs/pattern_converters.h"
#include "tsl/tslfuncs/pattern_editors.h"
#include "tsl/tslfuncs/reshape_editors.h"
#include "tsl/tslfuncs/severity.h"
#include "tsl/tslfuncs/strings.h"
#include "tsl/tslfuncs/times.h"
#include "tsl/tslfuncs/types.h"
#include "tsl/tslfuncs/xml.h"

namespace quarnel::tsl::tslfuncs {

namespace internal {

// The converter list, in its order.
template <class K>
std::vector<FactoryPtr<K>> Converters() {
  return {
      NewBase64EncodeFactory<K>(),
      NewBoolFactory<K>(),
      NewDecodeFactory<K>(),
      NewCoalesceFactory<K>(),
      NewCommunityIDFactory<K>(),
      NewConcatFactory<K>(),
      NewContainsValueFactory<K>(),
      NewConvertCaseFactory<K>(),
      NewConvertAttributesToElementsXMLFactory<K>(),
      NewConvertTextToElementsXMLFactory<K>(),
      NewDayFactory<K>(),
      NewDoubleFactory<K>(),
      NewDurationFactory<K>(),
      NewExtractPatternsFactory<K>(),
      NewExtractGrokPatternsFactory<K>(),
      NewFNVFactory<K>(),
      NewGetXMLFactory<K>(),
      NewHasPrefixFactory<K>(),
      NewHasSuffixFactory<K>(),
      NewHourFactory<K>(),
      NewHoursFactory<K>(),
      NewIndexFactory<K>(),
      NewInsertXMLFactory<K>(),
      NewIntFactory<K>(),
      NewIsBoolFactory<K>(),
      NewIsDoubleFactory<K>(),
      NewIsEmptyFactory<K>(),
      NewIsListFactory<K>(),
      NewIsIntFactory<K>(),
      NewIsMapFactory<K>(),
      NewIsMatchFactory<K>(),
      NewIsStringFactory<K>(),
      NewLenFactory<K>(),
      NewLogFactory<K>(),
      NewIsValidLuhnFactory<K>(),
      NewMD5Factory<K>(),
      NewMicrosecondsFactory<K>(),
      NewMillisecondsFactory<K>(),
      NewMinuteFactory<K>(),
      NewMinutesFactory<K>(),
      NewMonthFactory<K>(),
      NewMurmur3HashFactory<K>(),
      NewMurmur3Hash128Factory<K>(),
      NewNanosecondFactory<K>(),
      NewNanosecondsFactory<K>(),
      NewNowFactory<K>(),
      NewParseCSVFactory<K>(),
      NewParseJSONFactory<K>(),
      NewParseKeyValueFactory<K>(),
      NewParseSimplifiedXMLFactory<K>(),
      NewParseXMLFactory<K>(),
      NewRemoveXMLFactory<K>(),
      NewSecondFactory<K>(),
      NewSecondsFactory<K>(),
      NewSHA1Factory<K>(),
      NewSHA256Factory<K>(),
      NewSHA512Factory<K>(),
      NewSortFactory<K>(),
      NewSpanIDFactory<K>(),
      NewSplitFactory<K>(),
      NewFormatFactory<K>(),
      NewStringFactory<K>(),
      NewSubstringFactory<K>(),
      NewTimeFactory<K>(),
      NewFormatTimeFactory<K>(),
      NewTrimFactory<K>(),
      NewTrimPrefixFactory<K>(),
      NewTrimSuffixFactory<K>(),
      NewToKeyValueStringFactory<K>(),
      NewToCamelCaseFactory<K>(),
      NewToLowerCaseFactory<K>(),
      NewToSnakeCaseFactory<K>(),
      NewToUpperCaseFactory<K>(),
      NewTruncateTimeFactory<K>(),
      NewTraceIDFactory<K>(),
      NewUnixFactory<K>(),
      NewUnixMicroFactory<K>(),
      NewUnixMilliFactory<K>(),
      NewUnixNanoFactory<K>(),
      NewUnixSecondsFactory<K>(),
      NewUUIDFactory<K>(),
      NewUUIDv7Factory<K>(),
      NewURLFactory<K>(),
      NewValuesFactory<K>(),
      NewWeekdayFactory<K>(),
      NewUserAgentFactory<K>(),
      NewAppendFactory<K>(),
      NewDeleteIndexFactory<K>(),
      NewYearFactory<K>(),
      NewHexFactory<K>(),
      NewSliceToMapFactory<K>(),
      NewParseSeverityFactory<K>(),
      NewParseIntFactory<K>(),
      NewKeysFactory<K>(),
      NewXXH3Factory<K>(),
      NewXXH128Factory<K>(),
      NewIsInCIDRFactory<K>(),
  };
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
