/*
 * Tests the span event context against a small trace with one span and one event. Most checks are
 * rows of a table, in which a path is bound, read and sometimes written through a fresh parser
 * setup and record supplied by Fixture. The other tests use the parser or the log rendering
 * directly, for enum symbols, required prefixes and the exact JSON. The last one walks the path
 * lists exported by the contexts.
 */
#include "tsl/contexts/tslspanevent/tslspanevent.h"

#include <gtest/gtest.h>

#include "component/component.h"
#include "tsl/contexts/internal/ctxresource/ctxresource.h"
#include "tsl/contexts/internal/ctxscope/ctxscope.h"
#include "tsl/contexts/internal/ctxspan/ctxspan.h"
#include "tsl/contexts/internal/ctxspanevent/ctxspanevent.h"
#include "tsl/contexts/internal/ctxtest/harness.h"
#include "tsl/testing/values.h"

namespace quarnel::tsl::tslspanevent {
namespace {

using ctxtest::PathCase;
using ctxtest::Want;

// One trace with a record over it. The members are initialized in the order they are declared, and
// each handle comes from one above it, so they cannot be reordered freely. The constructor body
// fills in the span and event after rec is made; the record still sees those values because the
// handles refer to the same data.
struct Fixture {
  using K = TransformContext;
  // Passes no options, so the default ParserOptions apply here, unlike in SpanSymbols.
  static Result<Parser<K>> NewParser(FactoryMap<K> f, const component::TelemetrySettings& s) {
    return tslspanevent::NewParser(std::move(f), s);
  }
  ttrace::Traces traces = ttrace::NewTraces();
  ttrace::ResourceSpans rs = traces.ResourceSpans().AppendEmpty();
  ttrace::ScopeSpans ss = rs.ScopeSpans().AppendEmpty();
  ttrace::Span span = ss.Spans().AppendEmpty();
  ttrace::SpanEvent event = span.Events().AppendEmpty();
  Record rec = NewTransformContext(rs, ss, span, event);
  Fixture() {
    span.SetName("op");
    // Kind 2 is what the tests below read as "Server" and compare with SPAN_KIND_SERVER.
    span.SetKind(ttrace::SpanKind(2));
    event.SetName("ev");
    event.Attributes().PutInt("n", 1);
    event.SetTimestamp(tcommon::Timestamp(3'000'000'000));
  }
  K* Item() { return rec.get(); }
};

// Setup steps for table rows. A row without one sees a record with no index, since
// NewTransformContext sets none.
void Index2(Fixture& f) { WithEventIndex(f.Item(), 2); }
void NegativeIndex(Fixture& f) { WithEventIndex(f.Item(), -1); }

// The common end of the message for an unknown path; a row puts the segment and the full path in
// front of it.
const std::string kSegment =
    "is not a valid path nor a valid TSL keyword for the spanevent context - review "
    "docs/components/statements.md#context-spanevent to see all valid paths";

TEST(SpanEventContext, Paths) {
  // A row gives a title, a path, an optional setup step and the expected read, then optionally a
  // value to write, the expected outcome and a further check. BindError rows fail before any
  // record is read; Error rows bind and fail at evaluation. Time{4, 5} is 4 seconds and 5
  // nanoseconds, hence the stored 4000000005. The dropped count keeps the low 32 bits: 4294967297
  // is 2^32 + 1, so 1 is read back. The two name rows also check that writing the event's name
  // leaves the span's alone, and the reverse.
  std::vector<PathCase<Fixture>> cases = {
      {"event name", "name", nullptr, Want::Value(Val::Str("ev")), Val::Str("ev2"), Want::Value(Val::Str("ev2")),
       [](Fixture& f) { EXPECT_EQ(f.span.Name(), "op"); }},
      {"event name with the prefix", "spanevent.name", nullptr, Want::Value(Val::Str("ev"))},
      {"span name", "span.name", nullptr, Want::Value(Val::Str("op")), Val::Str("op2"), Want::Value(Val::Str("op2")),
       [](Fixture& f) { EXPECT_EQ(f.event.Name(), "ev"); }},
      {"span kind", "span.kind.string", nullptr, Want::Value(Val::Str("Server"))},
      {"time in nanoseconds", "time_unix_nano", nullptr, Want::Value(Val::Int(3'000'000'000)), Val::OfTime(Time{4, 5}),
       Want::Error("expects int64 but got time")},
      {"time as an instant", "time", nullptr, Want::Value(Val::OfTime(Time{3})), Val::OfTime(Time{4, 5}),
       Want::Value(Val::OfTime(Time{4, 5})),
       [](Fixture& f) { EXPECT_EQ(static_cast<uint64_t>(f.event.Timestamp()), 4'000'000'005U); }},
      {"attribute", "attributes[\"n\"]", nullptr, Want::Value(Val::Int(1)), Val::Str("x"), Want::Value(Val::Str("x"))},
      {"dropped count", "dropped_attributes_count", nullptr, Want::Value(Val::Int(0)), Val::Int(4294967297),
       Want::Value(Val::Int(1))},
      {"no event index", "event_index", nullptr, Want::Error("no 'event_index' property has been set"), Val::Int(0),
       Want::Error("the 'event_index' path cannot be modified")},
      {"no event index with the prefix", "spanevent.event_index", nullptr,
       Want::Error("no 'event_index' property has been set")},
      {"event index", "event_index", Index2, Want::Value(Val::Int(2))},
      {"negative event index", "event_index", NegativeIndex, Want::Error("found invalid value for 'event_index'")},
      {"event index with a key", "event_index[\"x\"]", nullptr, Want::BindError("event_index")},
      {"event index with a segment", "event_index.x", nullptr, Want::BindError("x")},
      {"cache", "spanevent.cache[\"x\"]", nullptr, Want::Value(Val()), Val::Int(1), Want::Value(Val::Int(1))},
      {"cache under span", "span.cache[\"x\"]", nullptr,
       Want::BindError("please replace \"span.cache[x]\" with \"spanevent.cache[x]\"")},
      {"unknown", "kind", nullptr, Want::BindError("segment \"kind\" from path \"kind\" " + kSegment)},
      {"unknown span path", "span.nope", nullptr,
       Want::BindError("segment \"nope\" from path \"span.nope\" is not a valid path nor a valid TSL keyword for the "
                       "span context")},
  };
  ctxtest::RunPathCases(cases);
}

TEST(SpanEventContext, SpanSymbols) {
  Fixture f;
  auto p = NewParser({}, ctxtest::Settings(), EnablePathContextNames());
  ASSERT_TRUE(p.ok());
  auto c = p->ParseCondition("span.kind == SPAN_KIND_SERVER");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_TRUE(*(*c)->Eval(Context::Background(), f.Item()));
  // An unknown symbol is refused while parsing, so no record is needed to find the mistake.
  auto bad = p->ParseCondition("span.kind == NOT_A_SYMBOL");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("enum symbol, NOT_A_SYMBOL, not found"), std::string::npos);
  // With context names enabled a path must carry its prefix, so a bare "name" is refused although
  // "spanevent.name" exists.
  EXPECT_FALSE(p->ParseValueExpression("name").ok());
}

TEST(SpanEventContext, RenderingGoldenLine) {
  Fixture f;
  logging::Rendered r = logging::ToJson(logging::ObjectRef(*f.Item()));
  EXPECT_FALSE(r.error);
  const std::string event = R"("spanevent":{"attributes":{"n":1},"dropped_attribute_count":0,"name":"ev",)"
                            R"("time_unix_nano":3000000000},"cache":{})";
  // The added closing brace shows that nothing follows the cache when no index is set.
  EXPECT_NE(r.json.find(event + "}"), std::string::npos) << r.json;
  EXPECT_EQ(r.json.find("event_index"), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this checks that the line
  // begins with the resource and then the scope.
  EXPECT_EQ(r.json.rfind(R"({"resource":{"attributes":{},"dropped_attribute_count":0},"scope":)", 0), 0U);
  // A negative index shows that rendering uses the stored number and does not go through
  // GetEventIndex, which would fail.
  WithEventIndex(f.Item(), -3);
  r = logging::ToJson(logging::ObjectRef(*f.Item()));
  EXPECT_NE(r.json.find(event + R"(,"event_index":-3})"), std::string::npos) << r.json;
}

// The reference page lists these paths: each binds, with and without its
// context's prefix, and the neighbours' under theirs.
TEST(ReferencePaths, EveryListedPathBinds) {
  // The lists are the contexts' own, so a path added to one of them is tried here without a change
  // to this test.
  ctxtest::ExpectPathsBind<Fixture>(ctxspanevent::kPaths, "");
  ctxtest::ExpectPathsBind<Fixture>(ctxspanevent::kPaths, "spanevent.");
  ctxtest::ExpectPathsBind<Fixture>(ctxspan::kPaths, "span.");
  ctxtest::ExpectPathsBind<Fixture>(ctxresource::kPaths, "resource.");
  ctxtest::ExpectPathsBind<Fixture>(ctxscope::kPaths, "scope.");
}

}  // namespace
}  // namespace quarnel::tsl::tslspanevent
