/*
 * Tests IsRootSpan on a span with and without a parent, and then the list helpers on values taken
 * from the same spans. The function is built once from its factory and called with one transform
 * context per span. The events, links and status are wrapped as record values by hand, with the
 * type descriptors of the span context.
 */
#include "tsl/tslfuncs/root_span.h"

#include <gtest/gtest.h>

#include "tsl/contexts/internal/ctxspan/ctxspan.h"
#include "tsl/contexts/internal/ctxutil/ctxutil.h"
#include "tsl/contexts/tslspan/tslspan.h"
#include "tsl/tslfuncs/types.h"

namespace quarnel::tsl::tslfuncs {
namespace {

// IsRootSpan on the span context, and IsList and Len on the span's lists as
// the context's paths give them. (Without the span context's parser, which
// this file would otherwise compile in full.)
TEST(SpanConverters, RootSpanAndSpanLists) {
  using K = tslspan::TransformContext;
  ttrace::Traces traces = ttrace::NewTraces();
  ttrace::ResourceSpans rs = traces.ResourceSpans().AppendEmpty();
  ttrace::ScopeSpans ss = rs.ScopeSpans().AppendEmpty();
  ttrace::Span root = ss.Spans().AppendEmpty();
  ttrace::Span child = ss.Spans().AppendEmpty();
  // One byte other than zero is enough to make a parent id; root keeps the id it was created with,
  // which must count as empty.
  child.SetParentSpanID(tcommon::SpanID({0, 0, 0, 0, 0, 0, 0, 1}));
  child.Events().AppendEmpty().SetName("a");
  child.Events().AppendEmpty().SetName("b");

  FactoryPtr<K> f = NewIsRootSpanFactory<K>();
  EXPECT_EQ(f->Name(), "IsRootSpan");
  // The function declares no parameter list, and its factory ignores the arguments, so a null
  // record can be passed below.
  EXPECT_EQ(f->Params(), nullptr);
  Result<ExprFunc<K>> is_root = f->CreateFunction(FunctionContext{}, nullptr);
  ASSERT_TRUE(is_root.ok()) << is_root.error().Message();
  for (auto [span, want] : {std::pair{root, true}, std::pair{child, false}}) {
    tslspan::Record rec = tslspan::NewTransformContext(rs, ss, span);
    Result<Val> v = (*is_root)(Context::Background(), rec.get());
    ASSERT_TRUE(v.ok() && v->Kind() == ValKind::Bool);
    EXPECT_EQ(v->AsBool(), want);
  }

  // The links of root are empty and must still count as a list of length 0, while a status is a
  // record but no list.
  const Val events = ctxutil::RecordValue(child.Events(), ctxspan::kSpanEventSliceType);
  const Val links = ctxutil::RecordValue(root.Links(), ctxspan::kSpanLinkSliceType);
  const Val status = ctxutil::RecordValue(child.Status(), ctxspan::kStatusType);
  EXPECT_TRUE(IsListValue(events));
  EXPECT_TRUE(IsListValue(links));
  EXPECT_FALSE(IsListValue(status));
  EXPECT_EQ(LenOf(events)->AsInt(), 2);
  EXPECT_EQ(LenOf(links)->AsInt(), 0);
  EXPECT_TRUE(IsEmptyValue(Val::Record(nullptr, ctxspan::kSpanEventSliceType)));
  // Only the first 45 characters are compared, which leaves the rest of the message free.
  EXPECT_EQ(LenOf(status).error().Message().substr(0, 45), "Len: unsupported target type ttrace.Status. t");
}

}  // namespace
}  // namespace quarnel::tsl::tslfuncs
