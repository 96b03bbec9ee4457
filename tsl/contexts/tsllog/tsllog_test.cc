/*
 * Checks the log context from parsing to rendering: paths, enum symbols, required prefixes, pooled
 * records, log output and use from several threads. The fixture builds a batch with one log
 * record, and small helpers give it a map, list or text body, or ids, before a path row or test
 * needs them. Statements run through the record's handles and change the batch itself, so tests
 * look at the fixture's log record for results. Parsed statements hold no record of their own, so
 * one sequence can serve many records, which the threaded test relies on.
 */
#include "tsl/contexts/tsllog/tsllog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "component/component.h"
#include "tsl/contexts/internal/ctxlog/ctxlog.h"
#include "tsl/contexts/internal/ctxresource/ctxresource.h"
#include "tsl/contexts/internal/ctxscope/ctxscope.h"
#include "tsl/contexts/internal/ctxtest/harness.h"
#include "tsl/testing/values.h"

namespace quarnel::tsl::tsllog {
namespace {

using ctxtest::PathCase;
using ctxtest::Want;
using testing::AMap;

struct Fixture {
  using K = TransformContext;
  // Fixes the options to their defaults. The qualification is needed, as the bare name would mean
  // this member.
  static Result<Parser<K>> NewParser(FactoryMap<K> f, const component::TelemetrySettings& s) {
    return tsllog::NewParser(std::move(f), s);
  }
  tlog::Logs logs = tlog::NewLogs();
  tlog::ResourceLogs rl = logs.ResourceLogs().AppendEmpty();
  tlog::ScopeLogs sl = rl.ScopeLogs().AppendEmpty();
  tlog::LogRecord lr = sl.LogRecords().AppendEmpty();
  // Made before the constructor body fills in the log record. That works because the record refers
  // to the same entry, so the later changes are seen through it.
  Record rec = NewTransformContext(rl, sl, lr);
  Fixture() {
    lr.Attributes().PutStr("k", "v");
    // Reads as 13 through severity_number.
    lr.SetSeverityNumber(tlog::SeverityNumberWarn);
    lr.SetSeverityText("WARN");
    lr.SetEventName("ev");
    // In nanoseconds, so it reads as 1 second and 500,000,000 nanoseconds through the time path.
    lr.SetTimestamp(tcommon::Timestamp(1'500'000'000));
    rl.Resource().Attributes().PutStr("host", "h");
    sl.Scope().SetName("lib");
  }
  K* Item() { return rec.get(); }
};

// A string beside a nested list, so rows can index one or two levels deep. As text this body is
// {"a":"x","l":[1]}.
void MapBody(Fixture& f) {
  tcommon::Map m = f.lr.Body().SetEmptyMap();
  m.PutStr("a", "x");
  m.PutEmptySlice("l").AppendEmpty().SetInt(1);
}
void ListBody(Fixture& f) { f.lr.Body().SetEmptySlice().AppendEmpty().SetStr("first"); }
void TextBody(Fixture& f) { f.lr.Body().SetStr("hello"); }
// The bytes differ at both ends of the trace id, so a reversed or shortened text form would show
// up: it must start with ab and end with 01.
void WithIDs(Fixture& f) {
  f.lr.SetSpanID(tcommon::SpanID({1, 2, 3, 4, 5, 6, 7, 8}));
  f.lr.SetTraceID(tcommon::TraceID({0xab, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

const std::string kSegment =
    "is not a valid path nor a valid TSL keyword for the log context - review "
    "docs/components/statements.md#context-log to see all valid paths";

// Each row holds a name, a path, an optional setup, the expected read and, for rows that write,
// the value and the expected outcome. Reading and writing can both fail, as with an index into a
// text body.
TEST(LogContext, Paths) {
  // Integers are cut to 32 bits: severity 2^32+9 becomes 9, and flags of 4294967297 become 1. An
  // instant is stored as nanoseconds, so Time{2, 5, 3600} reads back without its third member. A
  // missing map key reads as nil, but an index past the end of a list is an error, as is indexing
  // a text or empty body. In the trace id, the error points at the G in the last of 32 places, so
  // the upper-case letters before it are accepted.
  std::vector<PathCase<Fixture>> cases = {
      {"time in nanoseconds", "time_unix_nano", nullptr, Want::Value(Val::Int(1'500'000'000)), Val::Int(0),
       Want::Value(Val::Int(0))},
      {"time as an instant", "time", nullptr, Want::Value(Val::OfTime(Time{1, 500'000'000})),
       Val::OfTime(Time{2, 5, 3600}), Want::Value(Val::OfTime(Time{2, 5}))},
      {"time from an int", "time", nullptr, Want::Value(Val::OfTime(Time{1, 500'000'000})), Val::Int(1),
       Want::Error("expects time but got int64")},
      {"observed time", "observed_time_unix_nano", nullptr, Want::Value(Val::Int(0)), Val::Int(-1),
       Want::Value(Val::Int(-1))},
      {"observed instant", "observed_time", nullptr, Want::Value(Val::OfTime(Time{})), Val::OfTime(Time{7}),
       Want::Value(Val::OfTime(Time{7}))},
      {"severity number", "severity_number", nullptr, Want::Value(Val::Int(13)), Val::Int(int64_t{1} << 32 | 9),
       Want::Value(Val::Int(9))},
      {"severity number from a float", "severity_number", nullptr, Want::Value(Val::Int(13)), Val::Float(9),
       Want::Error("expects int64 but got float64")},
      {"severity text from an int", "severity_text", nullptr, Want::Value(Val::Str("WARN")), Val::Int(1),
       Want::Error("expects string but got int64")},
      {"event name", "log.event_name", nullptr, Want::Value(Val::Str("ev")), Val::Str("e2"),
       Want::Value(Val::Str("e2"))},
      {"empty body", "body", nullptr, Want::Value(Val()), Val::Int(3), Want::Value(Val::Int(3))},
      {"body emptied", "body", TextBody, Want::Value(Val::Str("hello")), Val(), Want::Value(Val())},
      {"body text of an empty body", "body.string", nullptr, Want::Value(Val::Str(""))},
      {"body text of a map", "body.string", MapBody, Want::Value(Val::Str(R"({"a":"x","l":[1]})")), Val::Str("s"),
       Want::Value(Val::Str("s"))},
      {"body text from an int", "body.string", nullptr, Want::Value(Val::Str("")), Val::Int(1),
       Want::Error("expects string but got int64")},
      {"map body entry", "body[\"a\"]", MapBody, Want::Value(Val::Str("x")), Val::Str("y"), Want::Value(Val::Str("y"))},
      {"map body nested", "body[\"l\"][0]", MapBody, Want::Value(Val::Int(1))},
      {"list body element", "body[0]", ListBody, Want::Value(Val::Str("first")), Val::Bool(true),
       Want::Value(Val::Bool(true))},
      {"list body past the end", "body[1]", ListBody, Want::Error("index 1 out of bounds")},
      {"text body indexed", "body[\"a\"]", TextBody, Want::Error("log bodies of type Str cannot be indexed"),
       Val::Int(1), Want::Error("log bodies of type Str cannot be indexed")},
      {"empty body indexed", "body[\"a\"]", nullptr, Want::Error("log bodies of type Empty cannot be indexed")},
      {"body into itself", "body[\"copy\"]", MapBody, Want::Value(Val())},
      {"attributes", "attributes", nullptr, Want::Value(AMap({{"k", Val::Str("v")}}))},
      {"attribute", "attributes[\"k\"]", nullptr, Want::Value(Val::Str("v")), Val::Int(2), Want::Value(Val::Int(2))},
      {"resource attribute", "resource.attributes[\"host\"]", nullptr, Want::Value(Val::Str("h"))},
      {"scope name", "instrumentation_scope.name", nullptr, Want::Value(Val::Str("lib"))},
      {"dropped count", "dropped_attributes_count", nullptr, Want::Value(Val::Int(0)), Val::Int(4294967297),
       Want::Value(Val::Int(1))},
      {"flags low bits", "flags", nullptr, Want::Value(Val::Int(0)), Val::Int(4294967297), Want::Value(Val::Int(1))},
      {"no span id as text", "span_id.string", nullptr, Want::Value(Val::Str("0000000000000000")),
       Val::Str("0102030405060708"), Want::Value(Val::Str("0102030405060708"))},
      {"span id text too short", "span_id.string", nullptr, Want::Value(Val::Str("0000000000000000")), Val::Str("01"),
       Want::Error("span ids must be 16 hex characters")},
      {"span id", "span_id", WithIDs, Want::Value(Val::OfSpanID(tcommon::SpanID({1, 2, 3, 4, 5, 6, 7, 8}))),
       Val::Str("0102030405060708"), Want::Error("expects tcommon.SpanID but got string")},
      {"trace id as text", "trace_id.string", WithIDs, Want::Value(Val::Str("ab000000000000000000000000000001")),
       Val::Str("AB00000000000000000000000000000G"), Want::Error("invalid hexadecimal character \"G\" at offset 31")},
      {"trace id", "trace_id", nullptr, Want::Value(Val::OfTraceID(tcommon::TraceID())),
       Val::OfTraceID(tcommon::TraceID({9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9})),
       Want::Value(Val::OfTraceID(tcommon::TraceID({9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9})))},
      {"cache", "log.cache[\"x\"]", nullptr, Want::Value(Val()), Val::Int(1), Want::Value(Val::Int(1))},
      {"cache under scope", "scope.cache[\"x\"]", nullptr,
       Want::BindError("please replace \"scope.cache[x]\" with \"log.cache[x]\"")},
      {"body other segment", "body.text", nullptr,
       Want::BindError("segment \"text\" from path \"body.text\" " + kSegment)},
      {"span id other segment", "span_id.hex", nullptr, Want::BindError("segment \"hex\" from path")},
      {"trace id other segment", "trace_id.x", nullptr, Want::BindError("segment \"x\" from path")},
      {"keys on body.string", "body.string[\"a\"]", nullptr,
       Want::BindError("the keys indexing \"string\" were not used")},
      {"keys on time", "time[\"a\"]", nullptr, Want::BindError("time")},
      {"segment after flags", "flags.x", nullptr, Want::BindError("x")},
      {"unknown", "severity", nullptr, Want::BindError("segment \"severity\" from path \"severity\" " + kSegment)},
      {"scope misspelt in the log context", "scope.nam", nullptr,
       Want::BindError("segment \"nam\" from path \"scope.nam\" is not a valid path nor a valid TSL keyword for the "
                       "scope context")},
  };
  ctxtest::RunPathCases(cases);
}

// Writes values into the very container they are read from. The source must be copied before the
// target changes, or a map could end up containing itself or be read while it grows.
TEST(LogContext, SelfReferencingWrites) {
  Fixture f;
  MapBody(f);
  // Together with k this makes 41 attributes, enough that adding another may well move the storage
  // the source value lives in.
  for (int i = 0; i < 40; ++i) f.lr.Attributes().PutInt("n" + std::to_string(i), i);
  auto p = NewParser(ctxtest::HarnessFunctions<TransformContext>(std::make_shared<Val>()), ctxtest::Settings());
  ASSERT_TRUE(p.ok());
  // All five run in turn on the same record. The last replaces the body with a list that lives
  // inside that body, so the list has to outlast the value it came from.
  for (const char* s :
       {R"(set(body["copy"], body))", R"(set(attributes["a"], attributes))",
        R"(set(attributes["b"]["c"], attributes["n3"]))", R"(set(cache["x"], cache))", R"(set(body, body["l"]))"}) {
    auto st = p->ParseStatement(s);
    ASSERT_TRUE(st.ok()) << s;
    StatementResult<TransformContext> r = (*st)->Execute(Context::Background(), f.Item());
    EXPECT_FALSE(r.error) << s << ": " << r.error.Message();
  }
  EXPECT_EQ(f.lr.Attributes().Get("a").first.Map().Len(), 41);  // k and n0..n39, as before "a" existed
  // Neither "b" nor a map below it existed before, so the write also had to create that map.
  EXPECT_EQ(f.lr.Attributes().Get("b").first.Map().Get("c").first.Int(), 3);
  // The list survived although the map that held it is gone.
  EXPECT_EQ(f.lr.Body().AsString(), "[1]");
}

TEST(LogContext, Enums) {
  auto p = NewParser({}, ctxtest::Settings());
  ASSERT_TRUE(p.ok());
  struct Case {
    const char* symbol;
    int64_t want;
  };
  // Samples the start of several levels and some suffixed names. Four numbers per level put WARN
  // at 13, so WARN2 is 14, and the last symbol is 24.
  for (Case c : {Case{"SEVERITY_NUMBER_UNSPECIFIED", 0}, Case{"SEVERITY_NUMBER_TRACE", 1},
                 Case{"SEVERITY_NUMBER_DEBUG", 5}, Case{"SEVERITY_NUMBER_INFO", 9}, Case{"SEVERITY_NUMBER_WARN2", 14},
                 Case{"SEVERITY_NUMBER_ERROR", 17}, Case{"SEVERITY_NUMBER_FATAL4", 24}}) {
    // ParseEnum takes a pointer to a std::string, so the literal needs a named copy that lives
    // through the call.
    std::string sym = c.symbol;
    Result<int64_t> v = ParseEnum(&sym);
    ASSERT_TRUE(v.ok()) << c.symbol;
    EXPECT_EQ(*v, c.want) << c.symbol;
  }
  // Suffixes stop at 4, so this is one past the last WARN symbol, and it fails while parsing,
  // before any record is involved.
  auto bad = p->ParseCondition("severity_number == SEVERITY_NUMBER_WARN5");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("enum symbol, SEVERITY_NUMBER_WARN5, not found"), std::string::npos);
  // A null pointer gives an error and is not dereferenced.
  EXPECT_EQ(ParseEnum(nullptr).error().Message(), "enum symbol not provided");
  Fixture f;
  auto ok = p->ParseCondition("severity_number == SEVERITY_NUMBER_WARN");
  ASSERT_TRUE(ok.ok());
  // The outer star unwraps the result of Eval and the inner one the parsed condition.
  EXPECT_TRUE(*(*ok)->Eval(Context::Background(), f.Item()));
}

TEST(LogContext, PathContextNames) {
  auto p = NewParser({}, ctxtest::Settings(), EnablePathContextNames());
  ASSERT_TRUE(p.ok());
  // The cache has no name of its own in the options' list; it is reached through the log prefix.
  for (const char* ok : {"log.body", "resource.attributes", "scope.name", "instrumentation_scope.name",
                         "tessark.client.addr", "log.cache"}) {
    EXPECT_TRUE(p->ParseValueExpression(ok).ok()) << ok;
  }
  // The same path binds under default options, so the refusal comes from the options alone.
  EXPECT_FALSE(p->ParseValueExpression("body").ok());
  // The names leave the context's enum symbols in place; an enum parser of
  // the options replaces them.
  std::string symbol = "SEVERITY_NUMBER_WARN";
  Result<int64_t> own = p->GetEnumParser()(&symbol);
  ASSERT_TRUE(own.ok()) << own.error().Message();
  EXPECT_EQ(*own, 13);
  // This parser ignores its argument and returns 7, a number that differs from the context's own
  // 13 for the symbol, so the result tells which parser was used.
  auto replaced = NewParser({}, ctxtest::Settings(),
                            {.enum_parser = [](const std::string*) -> Result<int64_t> { return int64_t{7}; }});
  ASSERT_TRUE(replaced.ok());
  Result<int64_t> given = replaced->GetEnumParser()(&symbol);
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(*given, 7);
}

TEST(LogContext, PooledRecordsStartWithAnEmptyCache) {
  Fixture f;
  // Leaves something behind on purpose. After Close the pool may hand out the same object again,
  // and the entry must be gone by then.
  f.Item()->GetCache().PutStr("left", "over");
  f.rec.Close();
  Record again = NewTransformContext(f.rl, f.sl, f.lr);
  EXPECT_EQ(again->GetCache().Len(), 0);
}

// Compares a complete rendered record, so a renamed, added or reordered field makes it fail.
TEST(LogContext, RenderingGoldenLine) {
  Fixture f;
  WithIDs(f);
  MapBody(f);
  // An attribute without a value is left out of the rendering, so "nothing" doesn't appear in the
  // expected text.
  f.lr.Attributes().PutEmpty("nothing");
  // Bytes are rendered as text, here "hi".
  f.lr.Attributes().PutEmptyBytes("raw").FromRaw(std::vector<uint8_t>{'h', 'i'});
  auto core = std::make_shared<ObserverCore>(Level::Debug);
  Logger logger(core);
  // If the level were disabled nothing would be written, and the size check below would catch it.
  if (auto ce = logger.Check(Level::Debug, "record")) {
    ce->Write(logging::ObjectFields("TransformContext", logging::ObjectRef(*f.Item())));
  }
  auto logged = core->WithMessage("record");
  ASSERT_EQ(logged.size(), 1U);
  const Plain* v = logged[0].Find("TransformContext");
  ASSERT_NE(v, nullptr);
  // The body is rendered as one string, so the quotes of its JSON are escaped, whereas the
  // attributes are a real nested object.
  EXPECT_EQ(v->AsString(), R"({"resource":{"attributes":{"host":"h"},"dropped_attribute_count":0},)"
                           R"("scope":{"attributes":{},"dropped_attribute_count":0,"name":"lib","version":""},)"
                           R"("log_record":{"attributes":{"k":"v","raw":"hi"},"body":"{\"a\":\"x\",\"l\":[1]}",)"
                           R"("dropped_attribute_count":0,"flags":0,"observed_time_unix_nano":0,"severity_number":13,)"
                           R"("severity_text":"WARN","span_id":"0102030405060708","time_unix_nano":1500000000,)"
                           R"("trace_id":"ab000000000000000000000000000001","event_name":"ev"},"cache":{}})");
}

// At debug level a statement sequence logs the record it runs on, through
// the record's own rendering.
TEST(LogContext, SequencesLogTheRecordAtDebugLevel) {
  Fixture f;
  auto core = std::make_shared<ObserverCore>(Level::Debug);
  component::TelemetrySettings set = ctxtest::Settings();
  // The logger has to be in place before the sequence is built from these settings.
  set.logger = Logger(core);
  auto p = NewParser(ctxtest::HarnessFunctions<TransformContext>(std::make_shared<Val>(Val::Str("g"))), set);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto st = p->ParseStatements({R"(set(attributes["k"], "changed"))"});
  ASSERT_TRUE(st.ok()) << st.error().Message();
  StatementSequence<TransformContext> seq = NewStatementSequence(*st, set);
  // Execute returns an error that tests true on failure, so false means success.
  ASSERT_FALSE(seq.Execute(Context::Background(), f.Item()));
  auto initial = core->WithMessage("initial TransformContext before executing StatementSequence");
  ASSERT_EQ(initial.size(), 1U);
  const Plain* before = initial[0].Find("TransformContext");
  ASSERT_NE(before, nullptr);
  const Plain::Map& ctx = before->AsMap();
  ASSERT_EQ(ctx.count("log_record"), 1U) << before->AsString();
  // Looked at after the statement has changed the attribute, and still "v": the log entry must
  // hold a copy taken when it was written, not a reference to the live record.
  EXPECT_EQ(ctx.at("log_record").AsMap().at("attributes").AsMap().at("k").AsString(), "v");
  auto after = core->WithMessage("TransformContext after statement execution");
  // One entry, because the sequence has one statement.
  ASSERT_EQ(after.size(), 1U);
  const Plain* changed = after[0].Find("TransformContext");
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->AsMap().at("log_record").AsMap().at("attributes").AsMap().at("k").AsString(), "changed");
}

}  // namespace
}  // namespace quarnel::tsl::tsllog

namespace quarnel::tsl::tsllog {
namespace {

// Eight threads share one parsed sequence and the one record pool, while each works on its own
// batch.
TEST(LogContext, TasksShareParsedStatements) {
  auto p = NewParser(ctxtest::HarnessFunctions<TransformContext>(std::make_shared<Val>(Val::Str("g"))),
                     ctxtest::Settings());
  ASSERT_TRUE(p.ok());
  // The second statement reads what the first put in the cache, so a cache shared or left over
  // between records would copy another record's number. The third writes to the body only on even
  // rounds.
  auto st = p->ParseStatements({R"(set(cache["n"], attributes["i"]))", R"(set(attributes["copy"], cache["n"]))",
                                R"(set(body["k"], Given()) where event_name == "even")"});
  ASSERT_TRUE(st.ok());
  StatementSequence<TransformContext> seq = NewStatementSequence(*st, ctxtest::Settings());
  std::vector<std::thread> tasks;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // The task number is captured by value because the loop goes on changing t; seq and failures
    // are captured by reference and stay alive until the joins below.
    tasks.emplace_back([&, t] {
      tlog::Logs logs = tlog::NewLogs();
      tlog::ResourceLogs rl = logs.ResourceLogs().AppendEmpty();
      tlog::ScopeLogs sl = rl.ScopeLogs().AppendEmpty();
      for (int i = 0; i < 300; ++i) {
        tlog::LogRecord lr = sl.LogRecords().AppendEmpty();
        // With 300 rounds per task the numbers can't collide: task 3 in round 7 uses 3007, and
        // task 4 starts at 4000.
        lr.Attributes().PutInt("i", t * 1000 + i);
        lr.SetEventName(i % 2 ? "odd" : "even");
        // The body has to be a map, as an empty one can't be indexed by the third statement.
        lr.Body().SetEmptyMap();
        Record r = NewTransformContext(rl, sl, lr);
        if (seq.Execute(Context::Background(), r.get())) ++failures;
        if (lr.Attributes().Get("copy").first.Int() != t * 1000 + i) ++failures;
        // An even round must leave exactly one body entry and an odd round none, so a wrong result
        // of the where clause counts either way.
        if ((lr.Body().Map().Len() == 1) != (i % 2 == 0)) ++failures;
      }
    });
  }
  // The joins must come before the count is read, and before seq goes out of scope.
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(LogContext, HundredLevelsThroughPaths) {
  auto p = NewParser(ctxtest::HarnessFunctions<TransformContext>(std::make_shared<Val>(Val::Int(7))),
                     ctxtest::Settings());
  ASSERT_TRUE(p.ok());
  std::string path = "attributes";
  // Alternates a map key and a list index, starting with ["a"] and ending with [0] after 100
  // levels.
  for (int i = 0; i < 100; ++i) path += i % 2 ? "[0]" : "[\"a\"]";
  Fixture f;
  auto write = p->ParseStatement("set(" + path + ", Given())");
  auto read = p->ParseValueExpression(path);
  ASSERT_TRUE(write.ok() && read.ok()) << (write.ok() ? read.error() : write.error()).Message();
  // The attributes hold only k at this point, so the write has to create every level, a map for a
  // text key and a list for an index.
  ASSERT_FALSE((*write)->Execute(Context::Background(), f.Item()).error);
  Result<Val> v = (*read)->Eval(Context::Background(), f.Item());
  ASSERT_TRUE(v.ok());
  // The value comes back through the same 100 levels, as the text of the integer 7.
  EXPECT_EQ(v->String(), "7");
}

// The reference page lists these paths: each binds, with and without its
// context's prefix, and the neighbours' under theirs.
TEST(ReferencePaths, EveryListedPathBinds) {
  // The lists come from the contexts themselves, so a path added to one of them is checked here
  // without a change to this test.
  ctxtest::ExpectPathsBind<Fixture>(ctxlog::kPaths, "");
  ctxtest::ExpectPathsBind<Fixture>(ctxlog::kPaths, "log.");
  ctxtest::ExpectPathsBind<Fixture>(ctxresource::kPaths, "resource.");
  ctxtest::ExpectPathsBind<Fixture>(ctxscope::kPaths, "scope.");
}

}  // namespace
}  // namespace quarnel::tsl::tsllog
