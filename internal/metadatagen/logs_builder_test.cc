#include "internal/metadatagen/logs_builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component/filter/filter.h"
#include "component/telemetry/telemetry.h"
#include "internal/base/context.h"
#include "internal/metadatagen/config.h"
#include "tdata/tcommon/resource.h"
#include "tdata/tlog/logs.h"

namespace quarnel::metadatagen {
namespace {
namespace logs_test {

constexpr std::string_view kKinds[] = {"one", "two"};
constexpr AttributeDef kText{"text"};
constexpr AttributeDef kCount{"count", AttributeKind::Int};
constexpr AttributeDef kRatio{"ratio", AttributeKind::Double};
constexpr AttributeDef kKind{"kind", AttributeKind::Enum, kKinds};
constexpr const AttributeDef* kFirstAttrs[] = {&kText, &kCount, &kRatio, &kKind};
constexpr EventDef kFirst{"test.first", "with attributes", kFirstAttrs};
constexpr EventDef kSecond{"test.second", "none"};
constexpr const EventDef* kEvents[] = {&kFirst, &kSecond};
constexpr LogsMemberDef kMember{"quarnel/test", kEvents};

constexpr size_t kFirstIdx = 0, kSecondIdx = 1;

std::vector<EventValue> FirstValues(std::string_view text, int64_t count = 1) {
  return {EventValue::Str(text), EventValue::Int(count), EventValue::Double(0.5), EventValue::Str(kKinds[1])};
}

Context WithSpan(uint8_t trace, uint8_t span) {
  telemetry::SpanContext sc;
  sc.trace_id.fill(trace);
  sc.span_id.fill(span);
  return telemetry::ContextWithSpanContext(Context::Background(), sc);
}

tdata::Owned<tcommon::Resource> Res(std::string_view host) {
  tdata::Owned<tcommon::Resource> r = tcommon::NewResource();
  r->Attributes().PutStr("host.name", host);
  r->Attributes().PutInt("server.port", 5432);
  return r;
}

// The texts under "text" of every record, entry by entry ("|" between entries).
std::string Texts(const tlog::Logs& logs) {
  std::string out;
  for (int i = 0; i < logs.ResourceLogs().Len(); ++i) {
    if (i > 0) out += "|";
    tlog::LogRecordSlice recs = logs.ResourceLogs().At(i).ScopeLogs().At(0).LogRecords();
    for (int j = 0; j < recs.Len(); ++j) {
      auto [v, found] = recs.At(j).Attributes().Get("text");
      out += found ? std::string(v.Str()) : std::string("-");
    }
  }
  return out;
}

TEST(LogsBuilder, EntriesInEmitOrderAndNothingLeftBehind) {
  LogsBuilder b(kMember, {true, true}, "9.9");
  EXPECT_EQ(b.Emit({}).ResourceLogs().Len(), 0) << "nothing recorded";
  b.Record(kFirstIdx, Context::Background(), 1, FirstValues("a"));
  const tdata::Owned<tcommon::Resource> h1 = Res("h1"), h2 = Res("h2");
  const ResourceLogsOption first[] = {WithLogsResource(*h1)};
  b.EmitForResource(first);
  b.Record(kFirstIdx, Context::Background(), 2, FirstValues("b"));
  b.Record(kFirstIdx, Context::Background(), 3, FirstValues("c"));
  const ResourceLogsOption second[] = {WithLogsResource(*h2)};
  tlog::Logs out = b.Emit(second);
  ASSERT_EQ(out.ResourceLogs().Len(), 2);
  EXPECT_EQ(Texts(out), "a|bc");
  EXPECT_EQ(out.ResourceLogs().At(0).Resource().Attributes().Get("host.name").first.Str(), "h1");
  EXPECT_EQ(out.ResourceLogs().At(1).Resource().Attributes().Get("host.name").first.Str(), "h2");
  for (int i = 0; i < 2; ++i) {
    tcommon::InstrumentationScope scope = out.ResourceLogs().At(i).ScopeLogs().At(0).Scope();
    EXPECT_EQ(scope.Name(), "quarnel/test");
    EXPECT_EQ(scope.Version(), "9.9");
  }
  EXPECT_EQ(b.Emit({}).ResourceLogs().Len(), 0) << "an Emit right after an Emit";
  // The lists were handed over whole: recording goes on into new ones.
  b.Record(kFirstIdx, Context::Background(), 4, FirstValues("d"));
  EXPECT_EQ(Texts(b.Emit({})), "d");
}

TEST(LogsBuilder, BatchOutlivesTheBuilder) {
  tlog::Logs out;
  {
    LogsBuilder b(kMember, {true, true}, "1.0");
    std::string text = "a text that does not fit in a short string buffer";
    b.Record(kFirstIdx, Context::Background(), 1, FirstValues(text));
    text.assign(text.size(), 'x');  // the record holds its own copy
    out = b.Emit({});
  }
  ASSERT_EQ(out.LogRecordCount(), 1);
  tlog::LogRecord r = out.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0);
  EXPECT_EQ(r.EventName(), "test.first");
  EXPECT_EQ(r.Attributes().Get("text").first.Str(), "a text that does not fit in a short string buffer");
  EXPECT_EQ(r.Attributes().Get("kind").first.Str(), "two");
  EXPECT_EQ(out.ResourceLogs().At(0).ScopeLogs().At(0).Scope().Version(), "1.0");
}

TEST(LogsBuilder, AttributesInOrderEmptyValuesIncluded) {
  LogsBuilder b(kMember, {true, true}, "");
  b.Record(kFirstIdx, Context::Background(), 5, FirstValues("", 0));
  b.Record(kSecondIdx, Context::Background(), 6, {});
  const tlog::Logs out = b.Emit({});
  tlog::LogRecordSlice recs = out.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords();
  ASSERT_EQ(recs.Len(), 2);
  std::vector<std::string> keys;
  for (auto [k, v] : recs.At(0).Attributes().All()) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "count", "ratio", "kind"}));
  auto attr = [&](std::string_view k) { return recs.At(0).Attributes().Get(k).first; };
  EXPECT_EQ(attr("text").Type(), tcommon::ValueType::Str);
  EXPECT_EQ(attr("text").Str(), "");
  EXPECT_EQ(attr("count").Type(), tcommon::ValueType::Int);
  EXPECT_EQ(attr("count").Int(), 0);
  EXPECT_EQ(attr("ratio").Type(), tcommon::ValueType::Double);
  EXPECT_EQ(attr("ratio").Double(), 0.5);
  EXPECT_EQ(recs.At(1).EventName(), "test.second");
  EXPECT_EQ(recs.At(1).Attributes().Len(), 0);
  EXPECT_EQ(static_cast<uint64_t>(recs.At(1).Timestamp()), 6u);
}

TEST(LogsBuilder, TraceAndSpanIDsOnlyFromAValidSpan) {
  struct Case {
    const char* name;
    std::optional<std::pair<uint8_t, uint8_t>> span;
    bool ids;
  };
  const Case cases[] = {
      {"valid", std::make_pair(uint8_t{0xab}, uint8_t{0xcd}), true},
      {"zero trace id", std::make_pair(uint8_t{0}, uint8_t{0xcd}), false},
      {"zero span id", std::make_pair(uint8_t{0xab}, uint8_t{0}), false},
      {"no span", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogsBuilder b(kMember, {true, false}, "");
    const Context ctx = c.span ? WithSpan(c.span->first, c.span->second) : Context::Background();
    b.Record(kFirstIdx, ctx, 1, FirstValues("x"));
    const tlog::Logs out = b.Emit({});
    tlog::LogRecord r = out.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0);
    EXPECT_EQ(r.TraceID().IsEmpty(), !c.ids);
    EXPECT_EQ(r.SpanID().IsEmpty(), !c.ids);
    if (c.ids) {
      EXPECT_EQ(r.TraceID().Bytes()[15], 0xab);
      EXPECT_EQ(r.SpanID().Bytes()[0], 0xcd);
    }
  }
}

TEST(LogsBuilder, DisabledEventRecordsNothing) {
  LogsBuilder b(kMember, {false, true}, "");
  EXPECT_FALSE(b.Enabled(kFirstIdx));
  EXPECT_TRUE(b.Enabled(kSecondIdx));
  b.Record(kFirstIdx, Context::Background(), 1, FirstValues("x"));
  EXPECT_EQ(b.Emit({}).ResourceLogs().Len(), 0);
  b.Record(kSecondIdx, Context::Background(), 1, {});
  b.Record(kFirstIdx, Context::Background(), 1, FirstValues("x"));
  EXPECT_EQ(Texts(b.Emit({})), "-");
}

TEST(LogsBuilder, AppendedRecordsFollowTheEventsOnce) {
  LogsBuilder b(kMember, {true, true}, "");
  tdata::Owned<tlog::LogRecordSlice> own = tlog::NewLogRecordSlice();
  tlog::LogRecord mine = own->AppendEmpty();
  mine.Attributes().PutStr("text", "appended");
  b.AppendLogRecord(mine);
  mine.Attributes().PutStr("text", "changed later");
  b.Record(kFirstIdx, Context::Background(), 1, FirstValues("event"));
  tlog::Logs out = b.Emit({});
  EXPECT_EQ(Texts(out), "eventappended");
  EXPECT_EQ(b.Emit({}).ResourceLogs().Len(), 0);
  // Alone they make an entry too.
  b.AppendLogRecord(mine);
  EXPECT_EQ(Texts(b.Emit({})), "changed later");
}

std::shared_ptr<const filter::Filter> Strict(std::vector<std::string> values) {
  std::vector<filter::Config> rules;
  for (std::string& v : values) rules.push_back({.strict = std::move(v), .regex = {}});
  return filter::CreateFilter(rules);
}

TEST(LogsBuilder, ResourceFiltersDropTheEntryAndItsRecords) {
  struct Case {
    const char* name;
    std::string key;
    bool include;
    std::vector<std::string> values;
    std::string host;
    bool kept;
  };
  const Case cases[] = {
      {"include matches", "host.name", true, {"h1"}, "h1", true},
      {"include fails", "host.name", true, {"h1"}, "h2", false},
      {"empty include matches nothing", "host.name", true, {}, "h1", false},
      {"exclude matches", "host.name", false, {"h1"}, "h1", false},
      {"exclude fails", "host.name", false, {"h1"}, "h2", true},
      {"a number as its text", "server.port", true, {"5432"}, "h1", true},
      {"a number that fails", "server.port", true, {"5433"}, "h1", false},
      {"an attribute the resource lacks", "service.name", true, {"x"}, "h1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogsBuilder b(kMember, {true, true}, "");
    b.AddResourceFilter(c.key, c.include, Strict(c.values));
    b.Record(kFirstIdx, Context::Background(), 1, FirstValues("x"));
    const tdata::Owned<tcommon::Resource> res = Res(c.host), empty = tcommon::NewResource();
    const ResourceLogsOption opts[] = {WithLogsResource(*res)};
    EXPECT_EQ(b.Emit(opts).LogRecordCount(), c.kept ? 1 : 0);
    // A dropped entry's records are gone, not left for the next emit.
    const ResourceLogsOption pass[] = {WithLogsResource(*empty)};
    EXPECT_EQ(b.Emit(pass).LogRecordCount(), 0);
  }
}

TEST(LogsBuilder, EventFiltersFromTheSettings) {
  // An absent list makes no filter; a given empty one matches nothing.
  struct Case {
    const char* name;
    std::optional<std::vector<FilterRule>> include, exclude;
    int64_t records;
  };
  const Case cases[] = {
      {"absent lists", std::nullopt, std::nullopt, 1},
      {"empty include", std::vector<FilterRule>{}, std::nullopt, 0},
      {"empty exclude", std::nullopt, std::vector<FilterRule>{}, 1},
      {"regexp include", std::vector<FilterRule>{{.strict = {}, .regexp = "^h"}}, std::nullopt, 1},
      {"regexp exclude", std::nullopt, std::vector<FilterRule>{{.strict = {}, .regexp = "1$"}}, 0},
      {"both, exclude wins", std::vector<FilterRule>{{.strict = "h1", .regexp = {}}},
       std::vector<FilterRule>{{.strict = "h1", .regexp = {}}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogsBuilder b(kMember, {true, true}, "");
    AddEventFilters(b, "host.name", c.include, c.exclude);
    b.Record(kFirstIdx, Context::Background(), 1, FirstValues("x"));
    const tdata::Owned<tcommon::Resource> res = Res("h1");
    const ResourceLogsOption opts[] = {WithLogsResource(*res)};
    EXPECT_EQ(b.Emit(opts).LogRecordCount(), c.records);
  }
}

constexpr AttributeDef kFlag{"flag", AttributeKind::Bool};
constexpr AttributeDef kItems{"items", AttributeKind::Slice};
constexpr const AttributeDef* kListAttrs[] = {&kFlag, &kItems};
constexpr EventDef kListed{"test.listed", "flags and lists", kListAttrs};
constexpr const EventDef* kListedEvents[] = {&kListed};
constexpr LogsMemberDef kListedMember{"quarnel/test", kListedEvents};

TEST(LogsBuilder, FlagsAndListsKeepTheirKinds) {
  LogsBuilder b(kListedMember, {true}, "1");
  const Plain::List items{Plain("a"), Plain(int64_t{7}), Plain(true), Plain(2.5)};
  const EventValue full[] = {EventValue::Bool(true), EventValue::List(&items)};
  b.Record(0, Context::Background(), 1, full);
  // An empty list stays a list; a value of no data-model kind leaves its item empty.
  const Plain::List odd{Plain("kept"), Plain::Other("func()")};
  const EventValue sparse[] = {EventValue::Bool(false), EventValue::List(&odd)};
  b.Record(0, Context::Background(), 2, sparse);
  const EventValue none[] = {EventValue::Bool(false), EventValue::List(nullptr)};
  b.Record(0, Context::Background(), 3, none);
  tlog::Logs out = b.Emit({});
  tlog::LogRecordSlice recs = out.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords();
  ASSERT_EQ(recs.Len(), 3);
  auto attr = [&](int i, std::string_view key) { return recs.At(i).Attributes().Get(key).first; };
  EXPECT_EQ(attr(0, "flag").Type(), tcommon::ValueType::Bool);
  EXPECT_TRUE(attr(0, "flag").Bool());
  ASSERT_EQ(attr(0, "items").Type(), tcommon::ValueType::Slice);
  EXPECT_EQ(attr(0, "items").AsString(), R"(["a",7,true,2.5])");
  EXPECT_EQ(attr(0, "items").Slice().At(1).Type(), tcommon::ValueType::Int);
  EXPECT_FALSE(attr(1, "flag").Bool());
  ASSERT_EQ(attr(1, "items").Slice().Len(), 2);
  EXPECT_EQ(attr(1, "items").Slice().At(0).Str(), "kept");
  EXPECT_EQ(attr(1, "items").Slice().At(1).Type(), tcommon::ValueType::Empty);
  ASSERT_EQ(attr(2, "items").Type(), tcommon::ValueType::Slice);
  EXPECT_EQ(attr(2, "items").Slice().Len(), 0);
}

}  // namespace logs_test
}  // namespace
}  // namespace quarnel::metadatagen
