/*
 * Checks the record functions: reset, deep copy, list copy, deletion with and without pooling, and
 * enum name lookup. MakeLogRecord supplies a populated record with nested values, and IsZero tells
 * whether one is back to its blank state. Pools live as long as the process, so each test that
 * counts idle records first drains the pools it looks at, and ScopedPooling selects the gate
 * setting it runs under.
 */
#include "tdata/internal/records.gen.h"

#include <gtest/gtest.h>

#include "tdata/internal/pool.h"
#include "tdata/internal/test_support.h"

namespace quarnel::tdata {
namespace {

// Nests one key-value list and one array so that copies and deletes have to recurse. The
// unique_ptr frees with plain delete, which bypasses the pools; a test that hands the record to a
// deleting call must release() it first.
std::unique_ptr<LogRecord> MakeLogRecord() {
  std::unique_ptr<LogRecord> r(NewLogRecord());
  r->TimeUnixNano = 7;
  r->SeverityText = "warn";
  r->Body.Value.emplace<AnyValue::kStringValue>("body");
  r->Attributes.resize(2);
  r->Attributes[0].Key = "m";
  r->Attributes[0].Value.Value.emplace<AnyValue::kKvlistValue>(NewKeyValueList());
  r->Attributes[0].Value.GetKvlistValue()->Values.resize(1);
  r->Attributes[1].Key = "a";
  r->Attributes[1].Value.Value.emplace<AnyValue::kArrayValue>(NewArrayValue());
  r->TraceId.bytes[0] = 1;
  return r;
}

// Capacity is checked besides emptiness, because a reset list must give up its storage too.
bool IsZero(const LogRecord& r) {
  return r.TimeUnixNano == 0 && r.SeverityText.empty() && r.Body.GetValueCase() == 0 && r.Attributes.empty() &&
         r.Attributes.capacity() == 0 && r.TraceId.IsEmpty() && r.SpanId.IsEmpty();
}

TEST(RecordsTest, ResetLeavesEmptyListsWithoutStorage) {
  auto r = MakeLogRecord();
  r->Reset();
  EXPECT_TRUE(IsZero(*r));

  HistogramDataPoint p;
  p.BucketCounts = {1, 2};
  p.Sum = 3;
  p.metadata[0] = HistogramDataPoint::kHasSum;
  p.Exemplars.resize(2);
  p.Reset();
  EXPECT_EQ(p.BucketCounts.capacity(), 0u);
  EXPECT_EQ(p.Exemplars.capacity(), 0u);
  EXPECT_EQ(p.metadata[0], 0u);
  EXPECT_EQ(p.Sum, 0);
}

TEST(RecordsTest, CopyEdgeCases) {
  auto src = MakeLogRecord();
  EXPECT_EQ(CopyLogRecord(src.get(), src.get()), src.get());
  EXPECT_EQ(src->SeverityText, "warn");

  LogRecord dest;
  dest.SeverityText = "untouched";
  // A null source returns null and leaves the destination as it was.
  EXPECT_EQ(CopyLogRecord(&dest, nullptr), nullptr);
  EXPECT_EQ(dest.SeverityText, "untouched");

  // A null destination makes the copy allocate a record, which the caller then owns.
  std::unique_ptr<LogRecord> made(CopyLogRecord(nullptr, src.get()));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->SeverityText, "warn");
  EXPECT_EQ(made->Attributes.size(), 2u);
}

TEST(RecordsTest, CopiedValuesShareNothing) {
  auto src = MakeLogRecord();
  std::unique_ptr<LogRecord> dest(CopyLogRecord(nullptr, src.get()));
  src->Attributes[0].Value.GetKvlistValue()->Values[0].Key = "changed";
  // The key is still empty because MakeLogRecord only sized the nested list and never named its
  // entry.
  EXPECT_EQ(dest->Attributes[0].Value.GetKvlistValue()->Values[0].Key, "");
  EXPECT_NE(src->Attributes[0].Value.GetKvlistValue(), dest->Attributes[0].Value.GetKvlistValue());

  AnyValue b1, b2;
  const std::vector<uint8_t> one_two{1, 2};
  b1.Value.emplace<AnyValue::kBytesValue>(one_two);
  CopyAnyValue(&b2, &b1);
  // Resizing to the same length is used here to get writable access to the bytes.
  std::get<AnyValue::kBytesValue>(b1.Value).Resize(2, nullptr)[0] = 9;
  EXPECT_EQ(b2.GetBytesValue(), std::span<const uint8_t>(one_two));
  EXPECT_NE(b2.GetBytesValue().data(), b1.GetBytesValue().data());

  Profile p1, p2;
  const std::vector<uint8_t> five_six{5, 6};
  p1.OriginalPayload.Assign(five_six, nullptr);
  CopyProfile(&p2, &p1);
  p2.OriginalPayload.Resize(2, nullptr)[0] = 0;
  EXPECT_EQ(p1.OriginalPayload[0], 5);
  EXPECT_EQ(p2.OriginalPayload[0], 0);
}

TEST(RecordsTest, OptionalFieldsFollowTheirPresenceBits) {
  HistogramDataPoint src, dest;
  dest.Sum = 4;
  dest.Max = 8;
  dest.metadata[0] = HistogramDataPoint::kHasSum | HistogramDataPoint::kHasMax;
  src.Min = 1.5;
  src.metadata[0] = HistogramDataPoint::kHasMin;
  // The source carries only Min, so Sum and Max in the destination must go back to 0 and their
  // bits must clear: the presence word is replaced, not merged.
  CopyHistogramDataPoint(&dest, &src);
  EXPECT_EQ(dest.Sum, 0);
  EXPECT_EQ(dest.Max, 0);
  EXPECT_EQ(dest.Min, 1.5);
  EXPECT_EQ(dest.metadata[0], HistogramDataPoint::kHasMin);

  ExponentialHistogramDataPoint e1, e2;
  e1.ZeroThreshold = 0.25;  // plain field, always copied
  e2.Sum = 3;
  e2.metadata[0] = ExponentialHistogramDataPoint::kHasSum;
  CopyExponentialHistogramDataPoint(&e2, &e1);
  EXPECT_EQ(e2.ZeroThreshold, 0.25);
  EXPECT_EQ(e2.metadata[0], 0u);
  EXPECT_EQ(e2.Sum, 0);
}

class PtrSliceCopyTest : public ::testing::TestWithParam<bool> {
 protected:
  // Being a member, the setting covers building the lists as well as the copy under test.
  ScopedPooling pooling_{GetParam()};

  // Reserving before the pushes fixes the capacity at cap as long as n does not exceed it, which
  // the capacity checks depend on.
  static PtrList<ScopeLogs> Make(size_t n, size_t cap, const std::string& tag) {
    PtrList<ScopeLogs> l;
    l.reserve(cap);
    for (size_t i = 0; i < n; ++i) {
      l.push_back(Box<ScopeLogs>(NewScopeLogs()));
      l.back()->SchemaUrl = tag + std::to_string(i);
    }
    return l;
  }
};

TEST_P(PtrSliceCopyTest, Capacities) {
  struct Case {
    size_t src_len, dest_len, dest_cap, want_cap;
  } cases[] = {
      {3, 5, 5, 5},  // shrinks in place
      {5, 2, 8, 8},  // fills the spare slots
      {5, 2, 4, 5},  // new storage of exactly the source's length
      {0, 3, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.src_len << " onto " << c.dest_len << "/" << c.dest_cap);
    auto src = Make(c.src_len, c.src_len, "s");
    auto dest = Make(c.dest_len, c.dest_cap, "d");
    // Remembers the first record's address; list growth moves the boxes, not the records they
    // point to.
    ScopeLogs* kept = dest.empty() ? nullptr : dest[0].get();
    CopyScopeLogsPtrSlice(dest, src);
    EXPECT_EQ(dest.size(), c.src_len);
    EXPECT_EQ(dest.capacity(), c.want_cap);
    for (size_t i = 0; i < c.src_len; ++i) EXPECT_EQ(dest[i]->SchemaUrl, "s" + std::to_string(i));
    // With an empty source the destination ends up empty, so there is no dest[0] to compare.
    if (c.src_len > 0 && kept) {
      EXPECT_EQ(dest[0].get(), kept);  // existing records are reused
    }
  }
}

TEST_P(PtrSliceCopyTest, SurplusGoesToThePoolOnlyWhenPoolingIsOn) {
  Pool<ScopeLogs>::Get().Drain();
  auto src = Make(3, 3, "s");
  auto dest = Make(5, 5, "d");
  CopyScopeLogsPtrSlice(dest, src);
  // Copying 3 elements onto 5 leaves 2 surplus records, which are pooled or freed depending on the
  // gate.
  EXPECT_EQ(Pool<ScopeLogs>::Get().IdleCount(), GetParam() ? 2u : 0u);
  CopyScopeLogsPtrSlice(dest, dest);  // onto itself: nothing
  EXPECT_EQ(dest.size(), 3u);
  EXPECT_EQ(dest[2]->SchemaUrl, "s2");
}

INSTANTIATE_TEST_SUITE_P(Pooling, PtrSliceCopyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

TEST(RecordsTest, InlineSliceCopyCapacities) {
  InlineList<KeyValue> src, dest;
  src.resize(2);
  src[0].Key = "a";
  src[1].Key = "b";
  dest.reserve(4);
  dest.resize(3);
  // Two elements fit in the capacity of 4, so the storage stays; the list with capacity 1 below
  // must grow to exactly 2.
  CopyKeyValueSlice(dest, src);
  EXPECT_EQ(dest.size(), 2u);
  EXPECT_EQ(dest.capacity(), 4u);
  EXPECT_EQ(dest[1].Key, "b");
  InlineList<KeyValue> small;
  small.reserve(1);
  CopyKeyValueSlice(small, src);
  EXPECT_EQ(small.capacity(), 2u);
  CopyKeyValueSlice(src, src);
  EXPECT_EQ(src[0].Key, "a");
}

TEST(RecordsTest, DeleteWithPoolingOffPoolsNothing) {
  ScopedPooling off(false);
  Pool<LogRecord>::Get().Drain();
  Pool<KeyValueList>::Get().Drain();
  auto r = MakeLogRecord();
  // Passing false empties the record but keeps its allocation, so r still owns it and the next
  // call can free it.
  DeleteLogRecord(r.get(), false);
  EXPECT_TRUE(IsZero(*r));
  DeleteLogRecord(r.release(), true);  // released
  DeleteLogRecord(nullptr, true);
  EXPECT_EQ(Pool<LogRecord>::Get().IdleCount(), 0u);
  EXPECT_EQ(Pool<KeyValueList>::Get().IdleCount(), 0u);
}

TEST(RecordsTest, DeleteWithPoolingOnPoolsNestedRecords) {
  ScopedPooling on(true);
  Pool<LogRecord>::Get().Drain();
  Pool<KeyValueList>::Get().Drain();
  Pool<ArrayValue>::Get().Drain();
  auto r = MakeLogRecord();
  // Ownership has to leave the unique_ptr, since the pool keeps this record and a second delete
  // would free it underneath.
  LogRecord* raw = r.release();
  DeleteLogRecord(raw, true);
  EXPECT_EQ(Pool<LogRecord>::Get().IdleCount(), 1u);
  EXPECT_EQ(Pool<KeyValueList>::Get().IdleCount(), 1u);
  EXPECT_EQ(Pool<ArrayValue>::Get().IdleCount(), 1u);
  // The next record is the one just deleted, and it is all zero.
  std::unique_ptr<LogRecord> again(NewLogRecord());
  // The thread's cache is last in, first out, so the address must match.
  EXPECT_EQ(again.get(), raw);
  EXPECT_TRUE(IsZero(*again));
}

TEST(RecordsTest, ReplacedMapGoesToNoPool) {
  ScopedPooling on(true);
  Pool<KeyValueList>::Get().Drain();
  AnyValue src, dest;
  src.Value.emplace<AnyValue::kKvlistValue>(NewKeyValueList());
  dest.Value.emplace<AnyValue::kKvlistValue>(NewKeyValueList());
  KeyValueList* old = dest.GetKvlistValue();
  CopyAnyValue(&dest, &src);
  // old is compared only as an address, as the list it pointed to is gone after the copy.
  EXPECT_NE(dest.GetKvlistValue(), old);
  EXPECT_EQ(Pool<KeyValueList>::Get().IdleCount(), 0u);
}

TEST(RecordsTest, PoolsAreBounded) {
  ScopedPooling on(true);
  auto& pool = Pool<Line>::Get();
  pool.Drain();
  // 16384 + 4 * 256 = 17408 records, 768 more than the 16640 that the shared list and one thread's
  // cache can hold together.
  const size_t n = Pool<Line>::kSharedLimit + 4 * Pool<Line>::kLocalLimit;
  // Allocating with new instead of taking from the pool makes each pass add a record; otherwise
  // one record would circulate.
  for (size_t i = 0; i < n; ++i) DeleteLine(new Line(), true);
  EXPECT_LE(pool.IdleCount(), Pool<Line>::kSharedLimit + Pool<Line>::kLocalLimit);
  EXPECT_GT(pool.IdleCount(), 0u);
  pool.Drain();
}

TEST(RecordsTest, PooledRecordsMoveBetweenThreads) {
  ScopedPooling on(true);
  auto& pool = Pool<Span>::Get();
  pool.Drain();
  std::thread([] {
    // Each record goes back before the next is taken, so this loop reuses one record instead of
    // filling the cache.
    for (int i = 0; i < 300; ++i) DeleteSpan(NewSpan(), true);
    std::vector<Span*> many;
    for (int i = 0; i < 300; ++i) many.push_back(new Span());
    // The cache already holds one record, so it reaches 256 during this loop and spills 128 to the
    // shared list; the remaining 173 follow at thread exit.
    for (Span* s : many) DeleteSpan(s, true);
  }).join();
  // The thread's cache went to the shared list when it ended.
  EXPECT_GT(pool.IdleCount(), 0u);
  pool.Drain();
}

TEST(RecordsTest, EnumNameTables) {
  // Starts at a value that none of the lookups expects, so a parse that failed to store its result
  // would show.
  int32_t v = -1;
  EXPECT_TRUE(ParseSeverityNumber("SEVERITY_NUMBER_TRACE", &v));
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(ParseSeverityNumber("SEVERITY_NUMBER_FATAL4", &v));
  EXPECT_EQ(v, 24);
  // Only the full, case-exact name matches.
  EXPECT_FALSE(ParseSeverityNumber("TRACE", &v));
  EXPECT_FALSE(ParseSeverityNumber("severity_number_trace", &v));
  EXPECT_TRUE(ParseStatusCode("STATUS_CODE_ERROR", &v));
  EXPECT_EQ(v, 2);
  EXPECT_EQ(SpanKindName(5), "SPAN_KIND_CONSUMER");
  // A number without a name yields an empty string.
  EXPECT_EQ(AggregationTemporalityName(3), "");
}

}  // namespace
}  // namespace quarnel::tdata
