/*
 * Checks the kind texts by number, including values just outside 0 to 5, then once through a named
 * enumerator.
 */
#include "internal/coreinternal/traceutil/traceutil.h"

#include <gtest/gtest.h>

namespace quarnel::traceutil {
namespace {

TEST(SpanKindStrTest, Names) {
  const std::pair<int32_t, std::string_view> cases[] = {
      {0, "SPAN_KIND_UNSPECIFIED"},
      {1, "SPAN_KIND_INTERNAL"},
      {2, "SPAN_KIND_SERVER"},
      {3, "SPAN_KIND_CLIENT"},
      {4, "SPAN_KIND_PRODUCER"},
      {5, "SPAN_KIND_CONSUMER"},
      {6, ""},
      {-1, ""},
  };
  for (auto [n, want] : cases) EXPECT_EQ(SpanKindStr(static_cast<ttrace::SpanKind>(n)), want) << n;
  // Fails if the enumerator stops being 2, which the numeric rows cannot notice.
  EXPECT_EQ(SpanKindStr(ttrace::SpanKindServer), "SPAN_KIND_SERVER");
}

}  // namespace
}  // namespace quarnel::traceutil
