/*
 * Checks how views over log records, lists and whole batches behave when data is written, moved,
 * copied, sorted or counted. Tests build lists with Fill and read them back with Names, which
 * turns contents and order into one short string. GetOrig exposes the storage beneath a view, so
 * capacity can be checked alongside contents. Marking a state read-only then shows which
 * operations are refused as misuse. The LogViewsTest cases run with pooling off and on, while the
 * plain value types are tested once.
 */
#include <gtest/gtest.h>

#include "tdata/internal/test_support.h"
#include "tdata/tlog/logs.h"

namespace quarnel::tlog {
namespace {

using tdata::kSharedAccess;

class LogViewsTest : public ::testing::TestWithParam<bool> {
 protected:
  // As a fixture member this is set before the test body starts and restored after the body's
  // locals are gone, so lists are built and torn down under one setting.
  tdata::ScopedPooling pooling_{GetParam()};

  // A list of log records named by their severity texts.
  static void Fill(const LogRecordSlice& s, std::initializer_list<const char*> names) {
    for (const char* n : names) s.AppendEmpty().SetSeverityText(n);
  }
  // One-letter names make order and length visible together: "ace" means three records in that
  // order.
  static std::string Names(const LogRecordSlice& s) {
    std::string out;
    for (auto [i, r] : s.All()) out += r.SeverityText();
    return out;
  }
};

TEST_P(LogViewsTest, LogRecordAccessors) {
  auto list = NewLogRecordSlice();
  LogRecord r = list->AppendEmpty();
  EXPECT_EQ(r.SeverityNumber(), SeverityNumberUnspecified);
  r.SetTimestamp(tcommon::Timestamp(5));
  r.SetObservedTimestamp(tcommon::Timestamp(6));
  r.SetSeverityNumber(SeverityNumberWarn);
  r.SetSeverityNumber(static_cast<SeverityNumber>(99));  // carried unchanged
  r.SetFlags(LogRecordFlags().WithIsSampled(true));
  // Missing trailing bytes are zero and String prints two hex digits per byte, so {1} gives "01"
  // followed by 30 zeros.
  r.SetTraceID(tcommon::TraceID({1}));
  r.SetSpanID(tcommon::SpanID({0, 2}));
  r.SetEventName("ev");
  r.SetDroppedAttributesCount(4);
  r.Body().SetStr("hello");
  r.Attributes().PutInt("n", 1);
  // A second view of the same element; the values written through `r` must show up here.
  LogRecord same = list->At(0);
  EXPECT_EQ(static_cast<uint64_t>(same.Timestamp()), 5u);
  EXPECT_EQ(static_cast<uint64_t>(same.ObservedTimestamp()), 6u);
  EXPECT_EQ(static_cast<int32_t>(same.SeverityNumber()), 99);
  EXPECT_TRUE(same.Flags().IsSampled());
  EXPECT_EQ(same.TraceID().String(), "01000000000000000000000000000000");
  EXPECT_EQ(same.SpanID().String(), "0002000000000000");
  EXPECT_EQ(same.EventName(), "ev");
  EXPECT_EQ(same.DroppedAttributesCount(), 4u);
  EXPECT_EQ(same.Body().Str(), "hello");
  EXPECT_EQ(same.Attributes().Get("n").first.Int(), 1);
}

TEST_P(LogViewsTest, EnsureCapacity) {
  auto s = NewLogRecordSlice();
  s->EnsureCapacity(8);
  s->EnsureCapacity(5);
  // The smaller second request does not shrink the storage: 8, then 5, leaves 8.
  EXPECT_EQ(s->GetOrig()->capacity(), 8u);
  auto t = NewLogRecordSlice();
  t->EnsureCapacity(4);
  Fill(*t, {"a", "b", "c"});
  t->EnsureCapacity(20);
  EXPECT_EQ(t->Len(), 3);
  EXPECT_EQ(t->GetOrig()->capacity(), 20u);
  t->GetState()->MarkReadOnly();
  // Asking for 1 when 20 are available needs no growth, yet it is refused: the read-only check
  // does not depend on whether storage would change.
  EXPECT_MISUSE(t->EnsureCapacity(1), kSharedAccess);
}

TEST_P(LogViewsTest, ElementViewsSurviveGrowth) {
  auto s = NewLogRecordSlice();
  LogRecord first = s->AppendEmpty();
  // The list grows to 101 records while `first` is held, so a view has to refer to the record
  // itself and not to its slot in the list.
  for (int i = 0; i < 100; ++i) s->AppendEmpty();
  first.SetSeverityText("still here");
  EXPECT_EQ(s->At(0).SeverityText(), "still here");
  EXPECT_EQ(s->At(100).SeverityText(), "");
}

TEST_P(LogViewsTest, MoveAndAppendTo) {
  auto src = NewLogRecordSlice(), fresh = NewLogRecordSlice();
  Fill(*src, {"a", "b"});
  size_t cap = src->GetOrig()->capacity();
  LogRecord moved = src->At(1);
  // `fresh` has no storage yet, so it takes over the source's storage whole: its capacity equals
  // the old one and the source drops to 0.
  src->MoveAndAppendTo(*fresh);
  EXPECT_EQ(Names(*fresh), "ab");
  EXPECT_EQ(fresh->GetOrig()->capacity(), cap);
  EXPECT_EQ(src->Len(), 0);
  EXPECT_EQ(src->GetOrig()->capacity(), 0u);
  moved.SetSeverityText("B");  // the record now belongs to `fresh`
  EXPECT_EQ(Names(*fresh), "aB");

  // Into an empty list that still has storage, the elements are appended.
  auto emptied = NewLogRecordSlice();
  Fill(*emptied, {"x"});
  // RemoveIf empties the list but keeps its storage, which sets up the append case instead of the
  // takeover above.
  emptied->RemoveIf([](LogRecord) { return true; });
  fresh->MoveAndAppendTo(*emptied);
  EXPECT_EQ(Names(*emptied), "aB");
  EXPECT_EQ(fresh->GetOrig()->capacity(), 0u);
  // Moving a list onto itself must leave it as it is, neither emptied nor doubled.
  emptied->MoveAndAppendTo(*emptied);
  EXPECT_EQ(Names(*emptied), "aB");
}

TEST_P(LogViewsTest, RemoveIf) {
  auto s = NewLogRecordSlice();
  Fill(*s, {"a", "b", "c", "d", "e"});
  size_t cap = s->GetOrig()->capacity();
  s->RemoveIf([](LogRecord) { return false; });
  EXPECT_EQ(Names(*s), "abcde");
  // Survivors close the gaps in their old order, and the capacity stays the same even when
  // everything is removed.
  s->RemoveIf([](LogRecord r) { return r.SeverityText() == "b" || r.SeverityText() == "d"; });
  EXPECT_EQ(Names(*s), "ace");
  EXPECT_EQ(s->GetOrig()->capacity(), cap);
  s->RemoveIf([](LogRecord) { return true; });
  EXPECT_EQ(s->Len(), 0);
  EXPECT_EQ(s->GetOrig()->capacity(), cap);
}

TEST_P(LogViewsTest, CopyTo) {
  auto two = NewLogRecordSlice(), five = NewLogRecordSlice();
  Fill(*two, {"a", "b"});
  Fill(*five, {"1", "2", "3", "4", "5"});
  // The copy replaces the destination's contents, so five records shrink to two.
  two->CopyTo(*five);
  EXPECT_EQ(Names(*five), "ab");
  auto small = NewLogRecordSlice();
  small->EnsureCapacity(3);
  // Appends to the "ab" left by the copy, giving the five records that must then fit into a list
  // with room for three.
  Fill(*five, {"c", "d", "e"});
  five->CopyTo(*small);
  EXPECT_EQ(Names(*small), "abcde");
  EXPECT_EQ(small->GetOrig()->capacity(), 5u);
  small->CopyTo(*small);
  EXPECT_EQ(Names(*small), "abcde");
  small->At(0).SetSeverityText("z");
  EXPECT_EQ(Names(*five), "abcde");  // deep copy
}

TEST_P(LogViewsTest, SortIsStable) {
  auto s = NewLogRecordSlice();
  for (auto [n, name] : {std::pair{1, "x"}, {0, "y"}, {1, "z"}}) {
    LogRecord r = s->AppendEmpty();
    r.SetDroppedAttributesCount(n);
    r.SetSeverityText(name);
  }
  // "x" and "z" tie at 1, so after "y" (0) they must keep their insertion order: "yxz".
  s->Sort([](LogRecord a, LogRecord b) { return a.DroppedAttributesCount() < b.DroppedAttributesCount(); });
  EXPECT_EQ(Names(*s), "yxz");
  s->GetState()->MarkReadOnly();
  auto single = NewLogRecordSlice();
  single->GetState()->MarkReadOnly();
  // The list is empty and needs no sorting, but a read-only list is refused all the same.
  EXPECT_MISUSE(single->Sort([](LogRecord, LogRecord) { return false; }), kSharedAccess);
}

TEST_P(LogViewsTest, AllAndAt) {
  auto s = NewLogRecordSlice();
  Fill(*s, {"a", "b", "c"});
  std::vector<int> visited;
  for (auto [i, r] : s->All()) {
    visited.push_back(i);
    break;
  }
  EXPECT_EQ(visited, std::vector<int>{0});
  std::string seen;
  for (auto [i, r] : s->All()) {
    seen += r.SeverityText();
    // The loop must see a record appended while it runs, so the end is judged by the current
    // length and not by the length at the start: "d" is visited as the fourth element.
    if (i == 0) s->AppendEmpty().SetSeverityText("d");
  }
  EXPECT_EQ(seen, "abcd");
  // The append above made the length 4, so 3 is the last valid index.
  EXPECT_MISUSE(s->At(4), "index out of range [4] with length 4");
  EXPECT_MISUSE(s->At(-1), "index out of range [-1] with length 4");
}

TEST_P(LogViewsTest, RecordMoveAndCopy) {
  auto a = NewScopeLogs(), b = NewScopeLogs();
  a->Scope().SetName("scope-a");
  Fill(a->LogRecords(), {"1", "2"});
  b->Scope().SetName("scope-b");
  Fill(b->LogRecords(), {"x"});
  a->MoveTo(*a);
  a->CopyTo(*a);
  EXPECT_EQ(Names(a->LogRecords()), "12");

  // The destination's old scope and records are replaced, not merged, and the source is left with
  // default values.
  a->MoveTo(*b);
  EXPECT_EQ(a->Scope().Name(), "");
  EXPECT_EQ(a->LogRecords().Len(), 0);
  EXPECT_EQ(b->Scope().Name(), "scope-a");
  EXPECT_EQ(Names(b->LogRecords()), "12");

  b->GetState()->MarkReadOnly();
  // Copying only reads its source, so a read-only one is accepted.
  b->CopyTo(*a);
  EXPECT_EQ(Names(a->LogRecords()), "12");
  // A move empties its source, so a read-only source is refused just like a read-only destination
  // below.
  EXPECT_MISUSE(b->MoveTo(*a), kSharedAccess);
  EXPECT_EQ(b->LogRecords().Len(), 2);
  EXPECT_MISUSE(a->MoveTo(*b), kSharedAccess);
  EXPECT_EQ(a->LogRecords().Len(), 2);
}

TEST_P(LogViewsTest, ResourceLogsTree) {
  auto rls = NewResourceLogsSlice();
  ResourceLogs rl = rls->AppendEmpty();
  rl.SetSchemaUrl("https://schema");
  rl.Resource().Attributes().PutStr("host", "a");
  ScopeLogs sl = rl.ScopeLogs().AppendEmpty();
  Fill(sl.LogRecords(), {"r"});
  auto copy = NewResourceLogs();
  // The copy reaches down through resource, scopes and records into a separately created entry.
  rl.CopyTo(*copy);
  EXPECT_EQ(copy->SchemaUrl(), "https://schema");
  EXPECT_EQ(copy->Resource().Attributes().Get("host").first.Str(), "a");
  EXPECT_EQ(Names(copy->ScopeLogs().At(0).LogRecords()), "r");
}

TEST_P(LogViewsTest, LogRecordCount) {
  Logs logs = NewLogs();
  EXPECT_EQ(logs.LogRecordCount(), 0);
  ResourceLogs first = logs.ResourceLogs().AppendEmpty();
  Fill(first.ScopeLogs().AppendEmpty().LogRecords(), {"a", "b", "c"});
  // A scope entry without records adds nothing, so the total is 3 + 0 + 2 = 5.
  first.ScopeLogs().AppendEmpty();
  Fill(logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords(), {"d", "e"});
  EXPECT_EQ(logs.LogRecordCount(), 5);

  // Records reachable only through a deprecated scope list are not counted.
  // Heap records written into the tree directly: its teardown must visit them.
  logs.GetState()->GetArena().NoteHeapBlocks();
  auto& deprecated = first.GetOrig()->DeprecatedScopeLogs;
  deprecated.emplace_back(tdata::NewScopeLogs());
  deprecated.back()->LogRecords.emplace_back(tdata::NewLogRecord());
  EXPECT_EQ(logs.LogRecordCount(), 5);

  logs.MarkReadOnly();
  EXPECT_EQ(logs.LogRecordCount(), 5);  // counting only reads
}

// Bool() yields false and true; the lambda turns them into the test name suffixes "Off" and "On".
INSTANTIATE_TEST_SUITE_P(Pooling, LogViewsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

TEST(LogTypesTest, SeverityAndFlags) {
  EXPECT_EQ(String(SeverityNumberInfo), "Info");
  EXPECT_EQ(String(SeverityNumberFatal4), "Fatal4");
  // 25 is the first number past Fatal4 and -1 lies below the range, so both ends of the name
  // lookup are covered.
  EXPECT_EQ(String(static_cast<SeverityNumber>(25)), "");
  EXPECT_EQ(String(static_cast<SeverityNumber>(-1)), "");
  EXPECT_FALSE(LogRecordFlags(2).IsSampled());
  // Clearing the sampled flag touches bit 0 alone; the other 31 bits survive.
  EXPECT_EQ(LogRecordFlags(0xFFFFFFFF).WithIsSampled(false).AsUint32(), 0xFFFFFFFEu);
  EXPECT_EQ(LogRecordFlags(0).WithIsSampled(true).AsUint32(), 1u);
}

}  // namespace
}  // namespace quarnel::tlog
