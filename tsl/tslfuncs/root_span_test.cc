#include "tsl/tslfuncs/root_span.h"

#include <gtest/gtest.h>

#include "component/component.h"
#include "tsl/contexts/tslspan/tslspan.h"
#include "tsl/tslfuncs/types.h"

namespace quarnel::tsl::tslfuncs {
namespace {

using K = tslspan::TransformContext;

// IsRootSpan and, on the span context's own lists, IsList and Len.
TEST(SpanConverters, RootSpanAndSpanLists) {
  ttrace::Traces traces = ttrace::NewTraces();
  ttrace::ResourceSpans rs = traces.ResourceSpans().AppendEmpty();
  ttrace::ScopeSpans ss = rs.ScopeSpans().AppendEmpty();
  ttrace::Span root = ss.Spans().AppendEmpty();
  ttrace::Span child = ss.Spans().AppendEmpty();
  child.SetParentSpanID(tcommon::SpanID({0, 0, 0, 0, 0, 0, 0, 1}));
  child.Events().AppendEmpty().SetName("a");
  child.Events().AppendEmpty().SetName("b");
  component::TelemetrySettings settings;
  Result<Parser<K>> p = tslspan::NewParser(
      CreateFactoryMap<K>({NewIsRootSpanFactory<K>(), NewIsListFactory<K>(), NewLenFactory<K>()}), settings);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  struct Case {
    std::string text;
    ttrace::Span span;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"IsRootSpan()", root, "true"},       {"IsRootSpan()", child, "false"}, {"IsList(span.events)", child, "true"},
      {"Len(span.events)", child, "2"},     {"Len(span.events)", root, "0"},  {"IsList(span.name)", child, "false"},
      {"IsList(span.links)", root, "true"},
  };
  for (const Case& c : cases) {
    auto e = p->ParseValueExpression(c.text);
    ASSERT_TRUE(e.ok()) << c.text << ": " << e.error().Message();
    tslspan::Record rec = tslspan::NewTransformContext(rs, ss, c.span);
    Result<Val> v = (*e)->Eval(Context::Background(), rec.get());
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().Message();
    EXPECT_EQ(v->String(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace quarnel::tsl::tslfuncs
