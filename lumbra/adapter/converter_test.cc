/*
 * Checks how log entries and plain batches turn into a tlog::Logs batch, and the hash that
 * resources are grouped by. Most tests build entries, convert them and walk the result from
 * resource to scope to record, in some cases after a protobuf round trip or a parse by
 * libprotobuf. The plain path has no expected values of its own: it must encode to the same bytes
 * as the entry path does for matching input. The default-scope gate is state outside the batch, so
 * tests that change it hold a ScopedGate while they convert.
 */
#include "lumbra/adapter/converter.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include "featuregate/registry.h"
#include "featuregate/testing/gate.h"
#include "lumbra/internal/metadata/metadata.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "tdata/tlog/marshal.h"

namespace quarnel::adapter {
namespace {

using entry::Value;

// An empty map leaves the entry's resource unset, so passing {} stands for an entry without a
// resource. The body doubles as a label by which the tests follow an entry into its group.
entry::EntryPtr WithResource(entry::Map res, std::string scope = "", std::string body = "x") {
  entry::EntryPtr e = entry::New();
  if (!res.empty()) e->resource = std::move(res);
  e->scope_name = std::move(scope);
  e->body = std::move(body);
  return e;
}

// The batch after a protobuf round trip: what an exporter sends.
tlog::Logs RoundTrip(const tlog::Logs& ld) {
  // EXPECT rather than ASSERT, because ASSERT expands to a bare return, which does not compile in
  // a function that returns a value.
  auto bytes = tlog::ProtoMarshaler().MarshalLogs(ld);
  EXPECT_TRUE(bytes.ok());
  auto back = tlog::ProtoUnmarshaler().UnmarshalLogs(*bytes);
  EXPECT_TRUE(back.ok());
  return *back;
}

using featuregate::testing::ScopedGate;

// Traces five entries by body: 1 and 4 share resource a and scope x, 3 shares the resource but has
// no scope name, 2 has resource b, and 5 has no resource. That makes three resource entries, the
// first with two scopes.
TEST(ConvertEntriesTest, GroupsByResourceThenScopeInFirstSeenOrder) {
  lumbra::metadata::RegisterGates();
  entry::Map a{{"host", "a"}, {"n", int64_t{1}}};
  // Same members as a in another order. Entry 3 must still join the resource entry of entries 1
  // and 4, so grouping may not depend on member order.
  entry::Map a_reordered{{"n", int64_t{1}}, {"host", "a"}};
  entry::Map b{{"host", "a"}, {"n", int64_t{2}}};  // differs only in one native integer
  std::vector<entry::EntryPtr> entries;
  entries.push_back(WithResource(a, "x", "1"));
  entries.push_back(WithResource(b, "", "2"));
  entries.push_back(WithResource(a_reordered, "", "3"));
  entries.push_back(WithResource(a, "x", "4"));
  entries.push_back(WithResource({}, "", "5"));
  tlog::Logs ld = RoundTrip(ConvertEntries(entries, "default.scope", "1.2.3"));

  ASSERT_EQ(ld.ResourceLogs().Len(), 3);
  auto rl0 = ld.ResourceLogs().At(0);
  EXPECT_EQ(rl0.Resource().Attributes().AsRaw(),
            (Plain::Map{{"host", Plain("a")}, {"n", Plain::Signed(Plain::Kind::Int64, 1)}}));
  ASSERT_EQ(rl0.ScopeLogs().Len(), 2);
  auto x = rl0.ScopeLogs().At(0);
  EXPECT_EQ(x.Scope().Name(), "x");
  // The default version goes with the default name. A scope that the entry named itself gets no
  // version, even though the gate is on.
  EXPECT_EQ(x.Scope().Version(), "");
  // Entries 1 and 4 are not neighbours in the list, so the conversion has to find an earlier group
  // again; comparing with the previous entry alone would split them.
  ASSERT_EQ(x.LogRecords().Len(), 2);
  EXPECT_EQ(x.LogRecords().At(0).Body().Str(), "1");
  EXPECT_EQ(x.LogRecords().At(1).Body().Str(), "4");
  auto unnamed = rl0.ScopeLogs().At(1);
  EXPECT_EQ(unnamed.Scope().Name(), "default.scope");
  EXPECT_EQ(unnamed.Scope().Version(), "1.2.3");
  ASSERT_EQ(unnamed.LogRecords().Len(), 1);
  EXPECT_EQ(unnamed.LogRecords().At(0).Body().Str(), "3");

  auto rl1 = ld.ResourceLogs().At(1);
  EXPECT_EQ(rl1.Resource().Attributes().Len(), 2);
  ASSERT_EQ(rl1.ScopeLogs().Len(), 1);
  EXPECT_EQ(rl1.ScopeLogs().At(0).LogRecords().At(0).Body().Str(), "2");
  // An entry without a resource still gets a resource entry, one with no attributes, since records
  // can be reached only through a resource and a scope.
  auto rl2 = ld.ResourceLogs().At(2);
  EXPECT_EQ(rl2.Resource().Attributes().Len(), 0);
  EXPECT_EQ(rl2.ScopeLogs().At(0).LogRecords().At(0).Body().Str(), "5");

  // No entries means no resource entries at all, not one empty group.
  EXPECT_EQ(ConvertEntries({}, "s", "v").ResourceLogs().Len(), 0);
}

// The same grouping read by an independent decoder (libprotobuf): what a
// peer receiving the exported batch sees.
TEST(ConvertEntriesTest, GroupingAsAPeerDecodesIt) {
  lumbra::metadata::RegisterGates();
  std::vector<entry::EntryPtr> entries;
  entries.push_back(WithResource({{"host", "a"}}, "x", "1"));
  entries.push_back(WithResource({{"host", "b"}}, "x", "2"));
  entries.push_back(WithResource({{"host", "a"}}, "y", "3"));
  entries.push_back(WithResource({{"host", "a"}}, "x", "4"));
  auto bytes = tlog::ProtoMarshaler().MarshalLogs(ConvertEntries(entries, "d", "v"));
  ASSERT_TRUE(bytes.ok());
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest req;
  // The marshaled batch parses as an export request because both messages are a repeated
  // resource_logs under the same field number.
  ASSERT_TRUE(req.ParseFromArray(bytes->data(), static_cast<int>(bytes->size())));
  // resource -> scope -> bodies, in the order the peer reads them.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::vector<std::string>>>>> got;
  for (const auto& rl : req.resource_logs()) {
    // ASSERT, as attributes(0) below may not be read when the list is empty.
    ASSERT_EQ(rl.resource().attributes_size(), 1);
    // The reference r stays valid through the inner loop because got grows again only in the next
    // outer pass. The same holds for sc and r.second.
    auto& r = got.emplace_back(rl.resource().attributes(0).value().string_value(),
                               std::vector<std::pair<std::string, std::vector<std::string>>>{});
    for (const auto& sl : rl.scope_logs()) {
      auto& sc = r.second.emplace_back(sl.scope().name(), std::vector<std::string>{});
      for (const auto& lr : sl.log_records()) sc.second.push_back(lr.body().string_value());
    }
  }
  using Scopes = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // Body 4 comes before 3 here: records follow list order within a scope, while the order across
  // groups is that of each group's first entry.
  const std::vector<std::pair<std::string, Scopes>> want = {
      {"a", Scopes{{"x", {"1", "4"}}, {"y", {"3"}}}},
      {"b", Scopes{{"x", {"2"}}}},
  };
  EXPECT_EQ(got, want);
}

TEST(ConvertEntriesTest, DefaultScopeGateOff) {
  // The gate has to be off while ConvertEntries runs, so the guard is declared first and lives to
  // the end of the test.
  ScopedGate off(lumbra::metadata::AddDefaultScopeNameGate(), false);
  std::vector<entry::EntryPtr> entries;
  entries.push_back(WithResource({}, "x"));
  entries.push_back(WithResource({}, ""));
  entries.push_back(WithResource({}, ""));
  // The default name and version are passed even so, to show that they leave no trace in the batch
  // when the gate is off.
  tlog::Logs ld = ConvertEntries(entries, "default.scope", "1.2.3");
  ASSERT_EQ(ld.ResourceLogs().Len(), 1);
  auto sls = ld.ResourceLogs().At(0).ScopeLogs();
  ASSERT_EQ(sls.Len(), 2);  // empty names share one scope entry
  EXPECT_EQ(sls.At(1).Scope().Name(), "");
  EXPECT_EQ(sls.At(1).Scope().Version(), "");
  EXPECT_EQ(sls.At(1).LogRecords().Len(), 2);
}

TEST(ConvertEntriesTest, EveryEntryFieldLandsInItsRecordField) {
  entry::EntryPtr e = entry::New();
  // The two times differ in the last nanosecond digit, so swapped fields show up. So does a detour
  // through a double, whose neighbouring values at this size lie 256 apart.
  e->timestamp = entry::TimePoint(std::chrono::nanoseconds(1700000000000000001));
  e->observed_timestamp = entry::TimePoint(std::chrono::nanoseconds(1700000000000000002));
  e->severity = entry::Severity::Warn;
  // The largest unsigned value does not fit a signed 64-bit attribute. Its bits are kept, and 64
  // one bits read as signed give -1.
  e->attributes = entry::Map{{"k", "v"}, {"u", entry::Uint64{~uint64_t{0}}}};
  e->body = entry::Map{{"msg", "hi"}, {"n", entry::Int32{-3}}};
  // Four bytes where a trace id has sixteen: the given bytes come first and the rest is filled
  // with zeros, as the expected 32 hex digits show.
  e->trace_id = std::string("\x01\x02\x03\x04", 4);
  // Nine bytes where a span id has eight: the last one, 0x12, is dropped.
  e->span_id = std::string("\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12", 9);
  // The flags come from the first byte. 0x01 gives 1, and the 0xff after it must not leak into the
  // result.
  e->trace_flags = std::string("\x01\xff", 2);
  std::vector<entry::EntryPtr> entries;
  entries.push_back(std::move(e));
  tlog::Logs ld = RoundTrip(ConvertEntries(entries, "s", "v"));
  tlog::LogRecord r = ld.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0);
  EXPECT_EQ(static_cast<uint64_t>(r.Timestamp()), 1700000000000000001u);
  EXPECT_EQ(static_cast<uint64_t>(r.ObservedTimestamp()), 1700000000000000002u);
  EXPECT_EQ(r.SeverityNumber(), tlog::SeverityNumber(13));
  // The entry set no severity text, so the text is derived from the severity.
  EXPECT_EQ(r.SeverityText(), "WARN");
  EXPECT_EQ(r.Attributes().AsRaw(), (Plain::Map{{"k", Plain("v")}, {"u", Plain::Signed(Plain::Kind::Int64, -1)}}));
  EXPECT_EQ(r.Body().Map().AsRaw(), (Plain::Map{{"msg", Plain("hi")}, {"n", Plain::Signed(Plain::Kind::Int64, -3)}}));
  EXPECT_EQ(r.TraceID().String(), "01020304000000000000000000000000");
  EXPECT_EQ(r.SpanID().String(), "0a0b0c0d0e0f1011");
  EXPECT_EQ(static_cast<uint32_t>(r.Flags().AsUint32()), 1u);
}

// Attributes that repeat from record to record (the file name of every line)
// and ones that change, appear or change kind: every record carries exactly
// its entry's attributes, and changing one record afterwards leaves the
// others as they were.
TEST(ConvertEntriesTest, RepeatedAttributesStayEachRecordsOwn) {
  const std::string a = "/var/log/first-file-with-a-long-enough-name.log";
  const std::string b = "/var/log/second-file-with-a-long-enough-name.log";
  // The checks and edits below address records by their position here: 0 to 2 share file name a, 7
  // and 9 are equal, and 8 has no attributes. A row inserted earlier shifts them all.
  const std::vector<entry::Map> attrs = {
      {{"log.file.name", a}, {"n", int64_t{1}}}, {{"log.file.name", a}, {"n", int64_t{2}}},
      {{"log.file.name", a}, {"n", int64_t{3}}}, {{"log.file.name", b}, {"n", int64_t{4}}},
      {{"log.file.name", b}, {"n", "four"}},     {{"n", "four"}, {"log.file.name", b}},  // another order
      {{"log.file.name", int64_t{7}}},                                                   // another kind
      {{"log.file.name", a}, {"extra", a}},      {},
      {{"log.file.name", a}, {"extra", a}},
  };
  std::vector<entry::EntryPtr> entries;
  for (const entry::Map& m : attrs) {
    entries.push_back(entry::New());
    // The empty row leaves the attributes unset instead of storing an empty map, so record 8
    // covers an entry that has none.
    if (!m.empty()) entries.back()->attributes = m;
    entries.back()->body = "line";
  }
  // Not sent through RoundTrip: the edits below must hit the records as the conversion built them,
  // since decoding would build new ones and hide storage shared between records.
  tlog::Logs ld = ConvertEntries(entries, "s", "v");
  tlog::LogRecordSlice records = ld.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords();
  ASSERT_EQ(records.Len(), static_cast<int>(attrs.size()));
  // Builds the expected attributes for the two kinds used in attrs, text and int64_t. A value of
  // another kind would be left out and make the comparison fail.
  auto plain = [](const entry::Map& m) {
    Plain::Map out;
    for (const auto& [k, v] : m) {
      if (const std::string* s = v.AsString()) out.insert_or_assign(k, Plain(*s));
      if (const int64_t* i = v.If<int64_t>()) out.insert_or_assign(k, Plain::Signed(Plain::Kind::Int64, *i));
    }
    return out;
  };
  for (size_t i = 0; i < attrs.size(); ++i) {
    EXPECT_EQ(records.At(static_cast<int>(i)).Attributes().AsRaw(), plain(attrs[i])) << i;
    // AsRaw yields a map, in which a repeated key collapses into one member. The length counts the
    // stored pairs, so a duplicate shows up here.
    EXPECT_EQ(records.At(static_cast<int>(i)).Attributes().Len(), static_cast<int>(attrs[i].size()))
        << i;  // no pair twice
  }
  // Has to run before the edits below, which remove the file name from record 2.
  EXPECT_EQ(RoundTrip(ld).ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(2).Attributes().AsRaw(),
            plain(attrs[2]));

  // The new text is as long as the old one, so writing over bytes shared with record 0 would
  // change that record without disturbing any length.
  records.At(1).Attributes().PutStr("log.file.name", std::string(a.size(), 'x'));
  records.At(2).Attributes().Remove("log.file.name");
  // In record 9 both attributes hold the same text, and record 7 holds the same pair. Shortening
  // extra here must change neither the file name beside it nor record 7.
  records.At(9).Attributes().Get("extra").first.SetStr("short");
  EXPECT_EQ(records.At(0).Attributes().Get("log.file.name").first.Str(), a);
  EXPECT_EQ(records.At(1).Attributes().Get("log.file.name").first.Str(), std::string(a.size(), 'x'));
  EXPECT_FALSE(records.At(2).Attributes().Get("log.file.name").second);
  EXPECT_EQ(records.At(7).Attributes().Get("extra").first.Str(), a);
  EXPECT_EQ(records.At(9).Attributes().Get("log.file.name").first.Str(), a);
  EXPECT_EQ(records.At(9).Attributes().Get("extra").first.Str(), "short");
  entry::PutAll(entries);
}

TEST(ConvertEntriesTest, SeverityTimesAndValueKinds) {
  // Each case fills a fresh entry, and check then sees the one record it became after a round
  // trip.
  struct Case {
    std::string name;
    std::function<void(entry::Entry&)> fill;
    std::function<void(const tlog::LogRecord&)> check;
  };
  std::vector<Case> cases = {
      {"own severity text kept",
       [](entry::Entry& e) { e.severity = entry::Severity::Warn, e.severity_text = "warning"; },
       [](const tlog::LogRecord& r) {
         EXPECT_EQ(r.SeverityNumber(), tlog::SeverityNumber(13));
         EXPECT_EQ(r.SeverityText(), "warning");
       }},
      {"severity 0 has no text", [](entry::Entry& e) { e.severity = entry::Severity::Default; },
       [](const tlog::LogRecord& r) {
         EXPECT_EQ(r.SeverityNumber(), tlog::SeverityNumber(0));
         EXPECT_EQ(r.SeverityText(), "");
       }},
      {"out-of-range severity", [](entry::Entry& e) { e.severity = entry::Severity(99); },
       [](const tlog::LogRecord& r) {
         // A severity outside the known range falls back to 0 without text; the number 99 is not
         // passed on.
         EXPECT_EQ(r.SeverityNumber(), tlog::SeverityNumber(0));
         EXPECT_EQ(r.SeverityText(), "");
       }},
      {"fatal4", [](entry::Entry& e) { e.severity = entry::Severity::Fatal4; },
       [](const tlog::LogRecord& r) { EXPECT_EQ(r.SeverityText(), "FATAL4"); }},
      {"zero timestamp", [](entry::Entry& e) { e.observed_timestamp = entry::TimePoint(std::chrono::seconds(5)); },
       [](const tlog::LogRecord& r) {
         // An unset timestamp stays 0 and is not filled from the observed time. The 5 seconds of
         // the latter become 5000000000 nanoseconds.
         EXPECT_EQ(static_cast<uint64_t>(r.Timestamp()), 0u);
         EXPECT_EQ(static_cast<uint64_t>(r.ObservedTimestamp()), 5000000000u);
       }},
      {"long trace id is cut", [](entry::Entry& e) { e.trace_id = std::string(20, '\x07'); },
       [](const tlog::LogRecord& r) {
         // Twenty bytes are cut to sixteen, which print as 32 hex digits.
         EXPECT_EQ(r.TraceID().String(), std::string(32, '0').replace(0, 32, "07070707070707070707070707070707"));
       }},
      {"string map body is text",
       [](entry::Entry& e) {
         // Unlike an entry::Map, a StringMap body becomes a single string, with its keys sorted: b
         // is given first but a is printed first.
         e.body = entry::StringMap{{"b", "2"}, {"a", "1"}};
       },
       [](const tlog::LogRecord& r) {
         EXPECT_EQ(r.Body().Type(), tcommon::ValueType::Str);
         EXPECT_EQ(r.Body().Str(), "map[a:1 b:2]");
       }},
      {"null body stays empty", [](entry::Entry& e) { e.body = nullptr; },
       [](const tlog::LogRecord& r) { EXPECT_EQ(r.Body().Type(), tcommon::ValueType::Empty); }},
      {"lists",
       [](entry::Entry& e) {
         // The list kinds part ways here: List and StringList become lists, while IntList becomes
         // the text [1 2]. Narrow numbers are widened, and 0.5 is exact as a float and as a
         // double, so the comparison needs no tolerance.
         e.body = entry::Map{
             {"l", entry::List{int64_t{1}, "a", true}}, {"s", entry::StringList{"x", "y"}}, {"i", entry::IntList{1, 2}},
             {"b", entry::Bytes{"\x01\x02"}},           {"f", entry::Float32{0.5f}},        {"u8", entry::Uint8{255}}};
       },
       [](const tlog::LogRecord& r) {
         EXPECT_EQ(r.Body().Map().AsRaw(),
                   (Plain::Map{{"l", Plain::List{Plain::Signed(Plain::Kind::Int64, 1), Plain("a"), Plain(true)}},
                               {"s", Plain::List{Plain("x"), Plain("y")}},
                               {"i", Plain("[1 2]")},
                               {"b", Plain::OfBytes(Plain::Bytes{1, 2})},
                               {"f", Plain(0.5)},
                               {"u8", Plain::Signed(Plain::Kind::Int64, 255)}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    entry::EntryPtr e = entry::New();
    c.fill(*e);
    std::vector<entry::EntryPtr> entries;
    entries.push_back(std::move(e));
    tlog::Logs ld = RoundTrip(ConvertEntries(entries, "s", "v"));
    c.check(ld.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0));
  }
}

// A plain batch converts to exactly what its entries convert to: the
// entries built as the file input builds them (body, then the shared
// attributes, then the integer columns), compared as encoded batches.
TEST(ConvertPlainTest, GivesWhatItsEntriesGive) {
  const std::string name = "/var/log/a-file-with-a-long-enough-name.log";
  const entry::Map file_attrs{{"log.file.name", name}, {"log.file.path", "/var/log"}};
  const entry::Map odd_attrs{{"n", int64_t{7}}, {"m", entry::Map{{"k", "v"}}}, {"b", entry::Bytes{"\x01"}}};
  const entry::Map none;
  // One value per body position, blank bodies included. In the case with empty bodies, "third" is
  // at position 2 and so gets record number 10 and offset 107.
  const std::vector<int64_t> numbers = {8, 9, 10, 11};
  const std::vector<int64_t> offsets = {100, 106, 107, 113};
  using Column = helper::PlainBatch::Column;
  const std::vector<Column> both = {{"log.file.record_number", numbers}, {"log.file.record_offset", offsets}};
  struct Case {
    std::string name;
    std::vector<std::string> bodies;
    bool bytes_body;
    const entry::Map* attributes;
    std::vector<Column> columns;
    bool default_scope;
  };
  // A null attribute pointer and an empty map are separate cases, and both must convert like an
  // entry whose attribute map is empty.
  const std::vector<Case> cases = {
      {"texts", {"first", "second", "third", "fourth"}, false, &file_attrs, {}, true},
      {"bytes", {"a\x00b", "c", "d", "e"}, true, &file_attrs, {}, true},
      {"empty bodies give no record", {"first", "", "third", ""}, false, &file_attrs, both, true},
      {"columns only", {"a", "b", "c", "d"}, false, &none, both, true},
      {"no attributes at all", {"a", "b", "c", "d"}, false, nullptr, {}, true},
      {"values of other kinds", {"a", "b", "c", "d"}, false, &odd_attrs, {both[1]}, true},
      {"scope gate off", {"a", "b", "c", "d"}, false, &file_attrs, {both[0]}, false},
      {"nothing to convert", {"", ""}, false, &file_attrs, both, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedGate gate(lumbra::metadata::AddDefaultScopeNameGate(), c.default_scope);
    const entry::TimePoint observed(std::chrono::nanoseconds(1700000000000000123));
    std::vector<entry::EntryPtr> entries;
    for (size_t i = 0; i < c.bodies.size(); ++i) {
      // Skips the entry but not the position: i still advances, so later bodies keep their own
      // column values.
      if (c.bodies[i].empty()) continue;
      entry::EntryPtr e = entry::New(observed);
      e->body = c.bytes_body ? entry::Value(entry::Bytes{c.bodies[i]}) : entry::Value(c.bodies[i]);
      // Called even when nothing will be put, so the entry then has an empty attribute map rather
      // than none.
      entry::Map& attrs = e->EnsureAttributes();
      if (c.attributes != nullptr) {
        for (const auto& [k, v] : *c.attributes) attrs.Put(k, v);
      }
      // Columns go in after the shared attributes. The batches are compared as bytes, so the order
      // of the attributes counts as well as their values.
      for (const Column& col : c.columns) attrs.Put(col.key, entry::Value(col.values[i]));
      entries.push_back(std::move(e));
    }
    // The views point into the strings of c, which outlives the batch.
    const std::vector<std::string_view> bodies(c.bodies.begin(), c.bodies.end());
    const helper::PlainBatch batch{.bodies = bodies,
                                   .bytes_body = c.bytes_body,
                                   .observed = observed,
                                   .attributes = c.attributes,
                                   .columns = c.columns};
    // Records counts the bodies that are not empty: 2 of 4 in the mixed case, 0 of 2 in the last
    // one.
    EXPECT_EQ(batch.Records(), entries.size());
    auto want = tlog::ProtoMarshaler().MarshalLogs(ConvertEntries(entries, "default.scope", "1.2.3"));
    tlog::Logs got_ld = ConvertPlain(batch, "default.scope", "1.2.3");
    auto got = tlog::ProtoMarshaler().MarshalLogs(got_ld);
    ASSERT_TRUE(want.ok() && got.ok());
    EXPECT_EQ(*got, *want);
    EXPECT_EQ(got_ld.LogRecordCount(), static_cast<int64_t>(entries.size()));
    entry::PutAll(entries);
  }
}

TEST(HashResourceTest, KeysInOrderAndTypedEncodings) {
  // No resource and an empty one hash alike, to the XXH64 of no input, so entries of both sorts
  // fall into the same group.
  EXPECT_EQ(HashResource(nullptr), 0xef46db3751d8e999ULL);
  entry::Map empty;
  EXPECT_EQ(HashResource(&empty), 0xef46db3751d8e999ULL);
  // host=a: the key, 0xFE, the value's bytes, 0xFE.
  entry::Map host{{"host", "a"}};
  // The 0xFE marks keep the boundary between key and value in the hashed bytes. Without them ab=c
  // and a=bc would hash the same.
  std::string bytes = std::string("host") + '\xfe' + "a" + '\xfe';
  EXPECT_EQ(HashResource(&host), XXH64(bytes.data(), bytes.size(), 0));
  entry::Map one{{"n", entry::Int16{1}}};
  // An Int16 of 1 is hashed as its two bytes, high byte first. The explicit length 2 is needed
  // because the literal starts with a zero byte, where a plain C string would end.
  std::string int16 = std::string("n") + '\xfe' + std::string("\x00\x01", 2) + '\xfe';
  EXPECT_EQ(HashResource(&one), XXH64(int16.data(), int16.size(), 0));

  // The maps differ in member order at both levels, so the nested map must be hashed in key order
  // too.
  entry::Map ab{{"a", "1"}, {"b", entry::Map{{"y", 1}, {"x", 2}}}};
  entry::Map ba{{"b", entry::Map{{"x", 2}, {"y", 1}}}, {"a", "1"}};
  EXPECT_EQ(HashResource(&ab), HashResource(&ba));
  entry::Map int_kind{{"a", int64_t{1}}};
  entry::Map int64_kind{{"a", entry::Int64{1}}};
  entry::Map text_kind{{"a", "1"}};
  EXPECT_EQ(HashResource(&int_kind), HashResource(&int64_kind));  // both 8 big-endian bytes
  // The integer is hashed as eight bytes and the text "1" as one, so resources that look alike
  // when printed stay apart.
  EXPECT_NE(HashResource(&int_kind), HashResource(&text_kind));
}

}  // namespace
}  // namespace quarnel::adapter
