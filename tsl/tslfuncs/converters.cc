// The converter list, compiled once for every context (tsl/erased.h).
#include "tsl/tslfuncs/registry.h"

#include "tsl/tslfuncs/case.h"
#include "tsl/tslfuncs/collections.h"
#include "tsl/tslfuncs/community_id.h"
#include "tsl/tslfuncs/encoding.h"
#include "tsl/tslfuncs/hash.h"
#include "tsl/tslfuncs/ids.h"
#include "tsl/tslfuncs/lists.h"
#include "tsl/tslfuncs/parsing.h"
#include "tsl/tslfuncs/pattern_converters.h"
#include "tsl/tslfuncs/severity.h"
#include "tsl/tslfuncs/strings.h"
#include "tsl/tslfuncs/times.h"
#include "tsl/tslfuncs/types.h"
#include "tsl/tslfuncs/xml.h"

namespace quarnel::tsl::tslfuncs {

// Each call runs the New...Factory functions again and returns a vector of its own, so a caller
// can change its list without touching another's. A new converter needs its header included above
// and an entry here. Its tests don't show that the entry exists: they instantiate the same factory
// template over their own context, as community_id_test.cc does with NewCommunityIDFactory<K>, and
// pass the factory to the parser directly.
std::vector<FactoryPtr<ErasedContext>> ErasedConverters() {
  // The braces build an initializer list, whose elements are const, so the vector copies each
  // pointer out of it; FactoryPtr therefore has to stay copyable, and a move-only pointer would
  // not compile here. The entries are only roughly alphabetical, so search the whole list before
  // adding one. A repeated entry would still compile, and in a map filled by Name(), as NewParser
  // in convtest.h does, the later factory silently replaces the earlier one.
  return {
      NewBase64EncodeFactory<ErasedContext>(),
      NewBoolFactory<ErasedContext>(),
      NewDecodeFactory<ErasedContext>(),
      NewCoalesceFactory<ErasedContext>(),
      NewCommunityIDFactory<ErasedContext>(),
      NewConcatFactory<ErasedContext>(),
      NewContainsValueFactory<ErasedContext>(),
      NewConvertCaseFactory<ErasedContext>(),
      NewConvertAttributesToElementsXMLFactory<ErasedContext>(),
      NewConvertTextToElementsXMLFactory<ErasedContext>(),
      NewDayFactory<ErasedContext>(),
      NewDoubleFactory<ErasedContext>(),
      NewDurationFactory<ErasedContext>(),
      NewExtractPatternsFactory<ErasedContext>(),
      NewExtractGrokPatternsFactory<ErasedContext>(),
      NewFNVFactory<ErasedContext>(),
      NewGetXMLFactory<ErasedContext>(),
      NewHasPrefixFactory<ErasedContext>(),
      NewHasSuffixFactory<ErasedContext>(),
      NewHourFactory<ErasedContext>(),
      NewHoursFactory<ErasedContext>(),
      NewIndexFactory<ErasedContext>(),
      NewInsertXMLFactory<ErasedContext>(),
      NewIntFactory<ErasedContext>(),
      NewIsBoolFactory<ErasedContext>(),
      NewIsDoubleFactory<ErasedContext>(),
      NewIsEmptyFactory<ErasedContext>(),
      NewIsListFactory<ErasedContext>(),
      NewIsIntFactory<ErasedContext>(),
      NewIsMapFactory<ErasedContext>(),
      NewIsMatchFactory<ErasedContext>(),
      NewIsStringFactory<ErasedContext>(),
      NewLenFactory<ErasedContext>(),
      NewLogFactory<ErasedContext>(),
      NewIsValidLuhnFactory<ErasedContext>(),
      NewMD5Factory<ErasedContext>(),
      NewMicrosecondsFactory<ErasedContext>(),
      NewMillisecondsFactory<ErasedContext>(),
      NewMinuteFactory<ErasedContext>(),
      NewMinutesFactory<ErasedContext>(),
      NewMonthFactory<ErasedContext>(),
      NewMurmur3HashFactory<ErasedContext>(),
      NewMurmur3Hash128Factory<ErasedContext>(),
      NewNanosecondFactory<ErasedContext>(),
      NewNanosecondsFactory<ErasedContext>(),
      NewNowFactory<ErasedContext>(),
      NewParseCSVFactory<ErasedContext>(),
      NewParseJSONFactory<ErasedContext>(),
      NewParseKeyValueFactory<ErasedContext>(),
      NewParseSimplifiedXMLFactory<ErasedContext>(),
      NewParseXMLFactory<ErasedContext>(),
      NewRemoveXMLFactory<ErasedContext>(),
      NewSecondFactory<ErasedContext>(),
      NewSecondsFactory<ErasedContext>(),
      NewSHA1Factory<ErasedContext>(),
      NewSHA256Factory<ErasedContext>(),
      NewSHA512Factory<ErasedContext>(),
      NewSortFactory<ErasedContext>(),
      NewSpanIDFactory<ErasedContext>(),
      NewSplitFactory<ErasedContext>(),
      NewFormatFactory<ErasedContext>(),
      NewStringFactory<ErasedContext>(),
      NewSubstringFactory<ErasedContext>(),
      NewTimeFactory<ErasedContext>(),
      NewFormatTimeFactory<ErasedContext>(),
      NewTrimFactory<ErasedContext>(),
      NewTrimPrefixFactory<ErasedContext>(),
      NewTrimSuffixFactory<ErasedContext>(),
      NewToKeyValueStringFactory<ErasedContext>(),
      NewToCamelCaseFactory<ErasedContext>(),
      NewToLowerCaseFactory<ErasedContext>(),
      NewToSnakeCaseFactory<ErasedContext>(),
      NewToUpperCaseFactory<ErasedContext>(),
      NewTruncateTimeFactory<ErasedContext>(),
      NewTraceIDFactory<ErasedContext>(),
      NewUnixFactory<ErasedContext>(),
      NewUnixMicroFactory<ErasedContext>(),
      NewUnixMilliFactory<ErasedContext>(),
      NewUnixNanoFactory<ErasedContext>(),
      NewUnixSecondsFactory<ErasedContext>(),
      NewUUIDFactory<ErasedContext>(),
      NewUUIDv7Factory<ErasedContext>(),
      NewURLFactory<ErasedContext>(),
      NewValuesFactory<ErasedContext>(),
      NewWeekdayFactory<ErasedContext>(),
      NewUserAgentFactory<ErasedContext>(),
      NewAppendFactory<ErasedContext>(),
      NewDeleteIndexFactory<ErasedContext>(),
      NewYearFactory<ErasedContext>(),
      NewHexFactory<ErasedContext>(),
      NewSliceToMapFactory<ErasedContext>(),
      NewParseSeverityFactory<ErasedContext>(),
      NewParseIntFactory<ErasedContext>(),
      NewKeysFactory<ErasedContext>(),
      NewXXH3Factory<ErasedContext>(),
      NewXXH128Factory<ErasedContext>(),
      NewIsInCIDRFactory<ErasedContext>(),
  };
}

}  // namespace quarnel::tsl::tslfuncs
