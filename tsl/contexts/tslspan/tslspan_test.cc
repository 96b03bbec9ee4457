/*
 * Checks the span context against a small trace batch: reading and writing through paths,
 * assigning whole status and event values, enum symbols, prefixes and JSON rendering. Fixture owns
 * the batch and a record over its first span, with a second span kept as a source of values to
 * copy. Path cases go through the shared harness, while the other tests call the parser or the
 * renderer themselves.
 */
#include "tsl/contexts/tslspan/tslspan.h"

#include <gtest/gtest.h>

#include "component/component.h"
#include "tsl/contexts/internal/ctxresource/ctxresource.h"
#include "tsl/contexts/internal/ctxscope/ctxscope.h"
#include "tsl/contexts/internal/ctxspan/ctxspan.h"
#include "tsl/contexts/internal/ctxtest/harness.h"
#include "tsl/contexts/internal/logging/logging.h"
#include "tsl/contexts/internal/logging/traces.h"
#include "tsl/testing/values.h"

namespace quarnel::tsl::tslspan {
namespace {

using ctxtest::PathCase;
using ctxtest::Want;

struct Fixture {
  using K = TransformContext;
  static Result<Parser<K>> NewParser(FactoryMap<K> f, const component::TelemetrySettings& s) {
    return tslspan::NewParser(std::move(f), s);
  }
  // Members are initialised in the order they are declared: the batch, then the entries appended
  // to it, then the record built from those entries. Moving rec above span would hand it a span
  // that does not exist yet.
  ttrace::Traces traces = ttrace::NewTraces();
  ttrace::ResourceSpans rs = traces.ResourceSpans().AppendEmpty();
  ttrace::ScopeSpans ss = rs.ScopeSpans().AppendEmpty();
  ttrace::Span span = ss.Spans().AppendEmpty();
  ttrace::Span other = ss.Spans().AppendEmpty();
  Record rec = NewTransformContext(rs, ss, span);
  // The record already exists when these values are set. It sees them because a span object refers
  // to shared data, so a write through f.span is visible through the record and the other way
  // round.
  Fixture() {
    span.SetName("op");
    span.SetKind(ttrace::SpanKind(2));
    span.SetSpanID(tcommon::SpanID({1, 2, 3, 4, 5, 6, 7, 8}));
    span.Attributes().PutStr("k", "v");
    span.Status().SetMessage("m");
    // Two seconds and one nanosecond: start_time must read as Time{2, 1} and start_time_unix_nano
    // as 2000000001, so losing either part would show.
    span.SetStartTimestamp(tcommon::Timestamp(2'000'000'001));
    span.Events().AppendEmpty().SetName("e1");
    other.Events().AppendEmpty().SetName("o1");
    other.Events().AppendEmpty().SetName("o2");
    other.Status().SetCode(ttrace::StatusCode(2));
    other.Status().SetMessage("bad");
  }
  K* Item() { return rec.get(); }
};

void State(Fixture& f, std::string_view text) { f.span.TraceState().FromRaw(text); }
void AB(Fixture& f) { State(f, "a=1,b=2"); }
// A lone a has no equals sign, so it is not a key and value pair. The raw text can still be read,
// but looking up a member yields nothing.
void Bare(Fixture& f) { State(f, "a"); }
// No name is known for kind 7, so kind.string reads as an empty text while the number itself is
// kept.
void Kind7(Fixture& f) { f.span.SetKind(ttrace::SpanKind(7)); }
// The other span's status and events, as values.
Val OtherStatus(Fixture& f) { return ctxutil::RecordValue(f.other.Status(), ctxspan::kStatusType); }

const std::string kSegment =
    "is not a valid path nor a valid TSL keyword for the span context - review "
    "docs/components/statements.md#context-span to see all valid paths";

// A row gives a title, a path, an optional setup step and the result wanted from a read. Rows that
// write add the value and the result wanted afterwards, and some end with a check on the fixture.
// The row with the bad member value x=y wants the old 2 and no error, so that write is ignored
// quietly.
TEST(SpanContext, Paths) {
  // Numbers are narrowed in two ways. Dropped counts keep the low 32 bits, so 4294967296, which is
  // 2^32, is stored as 0 and -1 as 4294967295. Flags are checked against the range first:
  // 4294967295 is stored, while 4294967296 and -1 give an error, and after -1 the field is still
  // 0. The kind accepts 7, which has no name, but kind.string refuses server, although Server is
  // the name read for kind 2, so case matters.
  std::vector<PathCase<Fixture>> cases = {
      {"name", "name", nullptr, Want::Value(Val::Str("op")), Val::Str("op2"), Want::Value(Val::Str("op2"))},
      {"kind", "kind", nullptr, Want::Value(Val::Int(2)), Val::Int(7), Want::Value(Val::Int(7))},
      {"kind from a float", "kind", nullptr, Want::Value(Val::Int(2)), Val::Float(1),
       Want::Error("expects int64 but got float64")},
      {"kind name", "kind.string", nullptr, Want::Value(Val::Str("Server")), Val::Str("Consumer"),
       Want::Value(Val::Str("Consumer"))},
      {"kind name outside the table", "kind.string", Kind7, Want::Value(Val::Str("")), Val::Str("server"),
       Want::Error("unknown span kind string, server")},
      {"deprecated kind name", "kind.deprecated_string", nullptr, Want::Value(Val::Str("SPAN_KIND_SERVER")),
       Val::Str("SPAN_KIND_CLIENT"), Want::Value(Val::Str("SPAN_KIND_CLIENT"))},
      {"deprecated kind name refused", "span.kind.deprecated_string", nullptr,
       Want::Value(Val::Str("SPAN_KIND_SERVER")), Val::Str("Server"),
       Want::Error("unknown span kind deprecated string, Server")},
      {"span id", "span_id", nullptr, Want::Value(Val::OfSpanID(tcommon::SpanID({1, 2, 3, 4, 5, 6, 7, 8}))),
       Val::Str("0102030405060708"), Want::Error("expects tcommon.SpanID but got string")},
      {"span id text", "span_id.string", nullptr, Want::Value(Val::Str("0102030405060708")),
       Val::Str("010203040506070"), Want::Error("span ids must be 16 hex characters")},
      {"parent id text", "parent_span_id.string", nullptr, Want::Value(Val::Str("0000000000000000")),
       Val::Str("ffffffffffffffff"), Want::Value(Val::Str("ffffffffffffffff"))},
      {"empty trace id text", "trace_id.string", nullptr, Want::Value(Val::Str(std::string(32, '0')))},
      {"trace state text", "trace_state", AB, Want::Value(Val::Str("a=1,b=2")), Val::Str("not valid"),
       Want::Value(Val::Str("not valid"))},
      {"member of an empty state", "trace_state[\"k\"]", nullptr, Want::Value(Val::Str("")), Val::Str("v"),
       Want::Value(Val::Str("v")), [](Fixture& f) { EXPECT_EQ(f.span.TraceState().AsRaw(), "k=v"); }},
      {"member moved to the front", "trace_state[\"b\"]", AB, Want::Value(Val::Str("2")), Val::Str("3"),
       Want::Value(Val::Str("3")), [](Fixture& f) { EXPECT_EQ(f.span.TraceState().AsRaw(), "b=3,a=1"); }},
      {"member with a bad value", "trace_state[\"b\"]", AB, Want::Value(Val::Str("2")), Val::Str("x=y"),
       Want::Value(Val::Str("2")), [](Fixture& f) { EXPECT_EQ(f.span.TraceState().AsRaw(), "a=1,b=2"); }},
      {"member from an int", "trace_state[\"b\"]", AB, Want::Value(Val::Str("2")), Val::Int(1),
       Want::Error("expects string but got int64")},
      {"member of a state that does not parse", "trace_state[\"a\"]", Bare, Want::Value(Val()), Val::Str("v"),
       Want::Value(Val()), [](Fixture& f) { EXPECT_EQ(f.span.TraceState().AsRaw(), "a"); }},
      {"integer member key", "trace_state[0]", AB, Want::Error("trace_state indexing type must be a string")},
      {"integer member key on a bad state", "trace_state[0]", Bare, Want::Value(Val())},
      {"start in nanoseconds", "start_time_unix_nano", nullptr, Want::Value(Val::Int(2'000'000'001)), Val::Int(-1),
       Want::Value(Val::Int(-1))},
      {"start from a time", "start_time_unix_nano", nullptr, Want::Value(Val::Int(2'000'000'001)), Val::OfTime(Time{}),
       Want::Error("expects int64 but got time")},
      {"start instant", "start_time", nullptr, Want::Value(Val::OfTime(Time{2, 1})), Val::Int(1),
       Want::Error("expects time but got int64")},
      {"end instant", "end_time", nullptr, Want::Value(Val::OfTime(Time{})), Val::OfTime(Time{5, 6}),
       Want::Value(Val::OfTime(Time{5, 6})),
       [](Fixture& f) { EXPECT_EQ(static_cast<uint64_t>(f.span.EndTimestamp()), 5'000'000'006U); }},
      {"attribute", "attributes[\"k\"]", nullptr, Want::Value(Val::Str("v")), Val::Int(1), Want::Value(Val::Int(1))},
      {"dropped count low bits", "dropped_attributes_count", nullptr, Want::Value(Val::Int(0)), Val::Int(4294967296),
       Want::Value(Val::Int(0))},
      {"dropped count of -1", "dropped_events_count", nullptr, Want::Value(Val::Int(0)), Val::Int(-1),
       Want::Value(Val::Int(4294967295))},
      {"dropped links", "dropped_links_count", nullptr, Want::Value(Val::Int(0)), Val::Int(3),
       Want::Value(Val::Int(3))},
      {"flags in range", "flags", nullptr, Want::Value(Val::Int(0)), Val::Int(4294967295),
       Want::Value(Val::Int(4294967295))},
      {"flags too large", "flags", nullptr, Want::Value(Val::Int(0)), Val::Int(4294967296),
       Want::Error("value 4294967296 is out of range for uint32")},
      {"flags negative", "flags", nullptr, Want::Value(Val::Int(0)), Val::Int(-1),
       Want::Error("value -1 is out of range for uint32"), [](Fixture& f) { EXPECT_EQ(f.span.Flags(), 0U); }},
      {"status code", "status.code", nullptr, Want::Value(Val::Int(0)), Val::Int(2), Want::Value(Val::Int(2))},
      {"status code from a float", "status.code", nullptr, Want::Value(Val::Int(0)), Val::Float(1.0),
       Want::Error("expects int64 but got float64")},
      {"status message", "status.message", nullptr, Want::Value(Val::Str("m")), Val::Str("m2"),
       Want::Value(Val::Str("m2"))},
      {"status from a text", "status", nullptr, Want::Nothing(), Val::Str("x"),
       Want::Error("expects ttrace.Status but got string")},
      {"events emptied", "events", nullptr, Want::Nothing(), Val(), Want::Nothing(),
       [](Fixture& f) { EXPECT_EQ(f.span.Events().Len(), 0); }},
      {"events from a text", "events", nullptr, Want::Nothing(), Val::Str("x"),
       Want::Error("expects ttrace.SpanEventSlice but got string")},
      {"links from nothing", "links", nullptr, Want::Nothing(), Val(), Want::Nothing(),
       [](Fixture& f) { EXPECT_EQ(f.span.Links().Len(), 0); }},
      {"resource attribute", "resource.attributes[\"x\"]", nullptr, Want::Value(Val())},
      {"cache", "span.cache[\"c\"]", nullptr, Want::Value(Val())},
      {"cache under the resource", "resource.cache", nullptr,
       Want::BindError("please replace \"resource.cache\" with \"span.cache\"")},
      {"kind other", "kind.other", nullptr, Want::BindError("segment \"other\" from path \"kind.other\" " + kSegment)},
      {"status other", "status.text", nullptr, Want::BindError("segment \"text\" from path")},
      {"trace id other", "trace_id.hex", nullptr, Want::BindError("segment \"hex\" from path")},
      {"two trace-state keys", "trace_state[\"a\"][\"b\"]", nullptr,
       Want::BindError("must provide exactly 1 key when accessing trace_state")},
      {"name with a key", "name[\"x\"]", nullptr, Want::BindError("name")},
      {"segment after status.code", "status.code.x", nullptr, Want::BindError("x")},
      {"unknown", "duration", nullptr, Want::BindError("segment \"duration\" from path \"duration\" " + kSegment)},
  };
  // The trace state rows depend on the order of work. A written member moves to the front, so
  // a=1,b=2 with b set to 3 becomes b=3,a=1. The state is parsed before the key's type is looked
  // at, so trace_state[0] is an error on a=1,b=2 but yields nothing on the unparsable a. Writing a
  // member to that state leaves its text as it was.
  ctxtest::RunPathCases(cases);
}

TEST(SpanContext, RecordValuesCopyAcrossSpans) {
  Fixture f;
  // Given() returns whatever this shared value holds when a statement runs, so each statement is
  // parsed once and run with a new value put in here.
  auto given = std::make_shared<Val>();
  auto p = NewParser(ctxtest::HarnessFunctions<TransformContext>(given), ctxtest::Settings());
  ASSERT_TRUE(p.ok());
  auto set_status = p->ParseStatement("set(status, Given())");
  auto set_events = p->ParseStatement("set(events, Given())");
  ASSERT_TRUE(set_status.ok() && set_events.ok());
  *given = OtherStatus(f);
  ASSERT_FALSE((*set_status)->Execute(Context::Background(), f.Item()).error);
  EXPECT_EQ(static_cast<int32_t>(f.span.Status().Code()), 2);
  EXPECT_EQ(f.span.Status().Message(), "bad");
  *given = ctxutil::RecordValue(f.other.Events(), ctxspan::kSpanEventSliceType);
  ASSERT_FALSE((*set_events)->Execute(Context::Background(), f.Item()).error);
  // The span began with the single event e1. A length of 2 shows that the write replaced the list,
  // as appending would give 3.
  ASSERT_EQ(f.span.Events().Len(), 2);
  EXPECT_EQ(f.span.Events().At(1).Name(), "o2");
  // The span's own list onto itself.
  *given = ctxutil::RecordValue(f.span.Events(), ctxspan::kSpanEventSliceType);
  // Source and target are the same list here. Clearing the target before reading the source would
  // leave 0 events, and appending would leave 4.
  ASSERT_FALSE((*set_events)->Execute(Context::Background(), f.Item()).error);
  EXPECT_EQ(f.span.Events().Len(), 2);
}

TEST(SpanContext, EnumSymbolsAreIntegers) {
  Fixture f;
  auto p = NewParser(ctxtest::HarnessFunctions<TransformContext>(std::make_shared<Val>()), ctxtest::Settings());
  ASSERT_TRUE(p.ok());
  // Both symbols stand for 2. The fixture's kind is 2, so the condition holds and the status code
  // goes from 0 to 2.
  auto st = p->ParseStatement("set(status.code, STATUS_CODE_ERROR) where kind == SPAN_KIND_SERVER");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  StatementResult<TransformContext> r = (*st)->Execute(Context::Background(), f.Item());
  ASSERT_FALSE(r.error);
  EXPECT_TRUE(r.matched);
  EXPECT_EQ(static_cast<int32_t>(f.span.Status().Code()), 2);
  auto bad = p->ParseCondition("kind == SPAN_KIND_NOPE");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("enum symbol, SPAN_KIND_NOPE, not found"), std::string::npos);
  // With prefixes enforced, a bare name is refused although it binds by default.
  // instrumentation_scope is on this context's list, so it is accepted as a prefix.
  auto names = NewParser({}, ctxtest::Settings(), EnablePathContextNames());
  ASSERT_TRUE(names.ok());
  EXPECT_TRUE(names->ParseValueExpression("instrumentation_scope.name").ok());
  EXPECT_FALSE(names->ParseValueExpression("name").ok());
}

TEST(SpanContext, RenderingGoldenLine) {
  Fixture f;
  f.span.TraceState().FromRaw("a=1");
  f.span.Links().AppendEmpty().SetFlags(1);
  // GetCache returns a map by value that still shares the record's storage, so the entry shows up
  // under cache in the output.
  f.Item()->GetCache().PutBool("seen", true);
  logging::Rendered r = logging::ToJson(logging::ObjectRef(*f.Item()));
  EXPECT_FALSE(r.error);
  // The pieces join into one text that is compared whole, so key order counts. The record's parts
  // come as resource, scope, span, cache, and the keys inside the span are in alphabetical order.
  // Unset ids appear as zeros, 16 digits for a span and 32 for a trace.
  EXPECT_EQ(r.json, R"({"resource":{"attributes":{},"dropped_attribute_count":0},)"
                    R"("scope":{"attributes":{},"dropped_attribute_count":0,"name":"","version":""},)"
                    R"("span":{"attributes":{"k":"v"},"dropped_attribute_count":0,"dropped_events_count":0,)"
                    R"("dropped_links_count":0,"end_time_unix_nano":0,)"
                    R"("events":[{"attributes":{},"dropped_attribute_count":0,"name":"e1","time_unix_nano":0}],)"
                    R"("kind":"Server","links":[{"attributes":{},"dropped_attribute_count":0,"flags":1,)"
                    R"("span_id":"0000000000000000","trace_id":"00000000000000000000000000000000","trace_state":""}],)"
                    R"("name":"op","parent_span_id":"0000000000000000","span_id":"0102030405060708",)"
                    R"("start_time_unix_nano":2000000001,"status.code":"Unset","status.message":"m",)"
                    R"("trace_id":"00000000000000000000000000000000","trace_state":"a=1"},"cache":{"seen":true}})");
  Kind7(f);
  f.span.Status().SetCode(ttrace::StatusCode(9));
  r = logging::ToJson(logging::Span(f.span));
  EXPECT_NE(r.json.find(R"("kind":"",)"), std::string::npos);
  EXPECT_NE(r.json.find(R"("status.code":"",)"), std::string::npos);
}

// The reference page lists these paths: each binds, with and without its
// context's prefix, and the neighbours' under theirs.
TEST(ReferencePaths, EveryListedPathBinds) {
  // The span list also runs without a prefix since span is the default context; resource and scope
  // paths need theirs, because names such as attributes exist in more than one context.
  ctxtest::ExpectPathsBind<Fixture>(ctxspan::kPaths, "");
  ctxtest::ExpectPathsBind<Fixture>(ctxspan::kPaths, "span.");
  ctxtest::ExpectPathsBind<Fixture>(ctxresource::kPaths, "resource.");
  ctxtest::ExpectPathsBind<Fixture>(ctxscope::kPaths, "scope.");
}

}  // namespace
}  // namespace quarnel::tsl::tslspan
