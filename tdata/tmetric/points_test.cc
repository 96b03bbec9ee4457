/*
 * Tests the data points below a metric: number points, exemplars, and histogram, exponential
 * histogram and summary points, with their lists and flags. Most cases check the empty state, set
 * fields, copy and move them, then mark the State read-only and expect writes to be refused.
 * Destinations often start with more content than the source, so that leftovers of an incomplete
 * replacement would show. Each holder returned by a New function has its own State, so marking one
 * read-only leaves the others writable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tdata/internal/test_support.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::tmetric {
namespace {

using tdata::kSharedAccess;

class PointsTest : public ::testing::TestWithParam<bool> {
 protected:
  tdata::ScopedPooling pooling_{GetParam()};

  static std::vector<uint64_t> Counts(const tcommon::UInt64Slice& s) { return s.AsRaw(); }
  // The times are joined without a separator, so 1 and 3 read "13"; the tests keep to one-digit
  // times so that the text stays unambiguous.
  static std::string Times(const ExemplarSlice& s) {
    std::string out;
    for (auto [i, e] : s.All()) out += std::to_string(static_cast<uint64_t>(e.Timestamp()));
    return out;
  }
  // Appends to what the list already holds and does not clear it first.
  static void FillExemplars(const ExemplarSlice& s, std::initializer_list<uint64_t> times) {
    for (uint64_t t : times) s.AppendEmpty().SetTimestamp(tcommon::Timestamp(t));
  }
};

TEST_P(PointsTest, NumberValueOneOf) {
  auto p = NewNumberDataPoint();
  EXPECT_EQ(p->ValueType(), NumberDataPointValueTypeEmpty);
  // The getter of a kind the point does not hold returns zero, so only ValueType tells an unset
  // value from a stored zero.
  EXPECT_EQ(p->IntValue(), 0);
  EXPECT_EQ(p->DoubleValue(), 0.0);
  EXPECT_EQ(p->Flags(), DataPointFlags());
  EXPECT_EQ(static_cast<uint64_t>(p->StartTimestamp()), 0u);
  EXPECT_EQ(p->Exemplars().Len(), 0);

  p->SetIntValue(-5);
  EXPECT_EQ(p->ValueType(), NumberDataPointValueTypeInt);
  EXPECT_EQ(p->IntValue(), -5);
  EXPECT_EQ(p->DoubleValue(), 0.0);
  // Setting a double drops the integer: IntValue then gives 0, neither the old -5 nor a converted
  // 2.
  p->SetDoubleValue(2.5);
  EXPECT_EQ(p->ValueType(), NumberDataPointValueTypeDouble);
  EXPECT_EQ(p->DoubleValue(), 2.5);
  EXPECT_EQ(p->IntValue(), 0);
  p->SetIntValue(0);  // set to zero is not the same as unset
  EXPECT_EQ(p->ValueType(), NumberDataPointValueTypeInt);

  // Moving leaves the source Empty; copying gives the destination the kind.
  auto q = NewNumberDataPoint();
  p->Attributes().PutStr("a", "b");
  p->Exemplars().AppendEmpty().SetDoubleValue(0.25);
  p->CopyTo(*q);
  EXPECT_EQ(q->ValueType(), NumberDataPointValueTypeInt);
  EXPECT_EQ(q->Exemplars().At(0).DoubleValue(), 0.25);
  p->MoveTo(*q);
  EXPECT_EQ(p->ValueType(), NumberDataPointValueTypeEmpty);
  EXPECT_EQ(p->Attributes().Len(), 0);
  EXPECT_EQ(q->Attributes().Get("a").first.Str(), "b");

  // The move emptied the point but left its view and State usable, so the State can still be
  // marked and the refused write checked.
  p->GetState()->MarkReadOnly();
  EXPECT_MISUSE(p->SetDoubleValue(1), kSharedAccess);
  EXPECT_EQ(p->ValueType(), NumberDataPointValueTypeEmpty);
}

TEST_P(PointsTest, ExemplarFields) {
  auto s = NewExemplarSlice();
  Exemplar e = s->AppendEmpty();
  EXPECT_EQ(e.ValueType(), ExemplarValueTypeEmpty);
  EXPECT_TRUE(e.TraceID().IsEmpty());
  EXPECT_TRUE(e.SpanID().IsEmpty());
  EXPECT_EQ(static_cast<uint64_t>(e.Timestamp()), 0u);
  EXPECT_EQ(e.FilteredAttributes().Len(), 0);
  e.SetIntValue(7);
  // The given bytes fill the ID from the front and the rest stay zero: {1, 2} becomes "0102"
  // followed by 28 zero digits.
  e.SetTraceID(tcommon::TraceID({1, 2}));
  e.SetSpanID(tcommon::SpanID({3}));
  e.FilteredAttributes().PutInt("n", 1);
  // A second view of the same element, so it must see what was written through e.
  Exemplar same = s->At(0);
  EXPECT_EQ(same.ValueType(), ExemplarValueTypeInt);
  EXPECT_EQ(same.IntValue(), 7);
  EXPECT_EQ(same.TraceID().String(), "01020000000000000000000000000000");
  EXPECT_EQ(same.SpanID().String(), "0300000000000000");
  Exemplar other = s->AppendEmpty();
  // Element 0 is fetched again because an append makes earlier exemplar views stale; e and same
  // are not used after it.
  s->At(0).MoveTo(other);
  EXPECT_EQ(s->At(0).ValueType(), ExemplarValueTypeEmpty);
  EXPECT_EQ(s->At(1).IntValue(), 7);
  EXPECT_EQ(s->At(1).FilteredAttributes().Get("n").first.Int(), 1);
}

TEST_P(PointsTest, ExemplarListOperations) {
  auto s = NewExemplarSlice();
  FillExemplars(*s, {1, 2, 3});
  s->At(1).FilteredAttributes().PutStr("k", "v");
  size_t cap = s->GetOrig()->capacity();
  // Removing time 2 moves time 3 down to index 1. The removed element had an attribute and the
  // kept one has none, so a mix-up of their content would show in the length check below.
  s->RemoveIf([](Exemplar e) { return static_cast<uint64_t>(e.Timestamp()) == 2; });
  EXPECT_EQ(Times(*s), "13");
  EXPECT_EQ(s->Len(), 2);
  EXPECT_EQ(s->GetOrig()->capacity(), cap);
  EXPECT_EQ(s->At(1).FilteredAttributes().Len(), 0);  // the kept element, not the removed one

  s->EnsureCapacity(10);
  EXPECT_EQ(s->GetOrig()->capacity(), 10u);
  // A request below the current capacity changes nothing; the array never shrinks here.
  s->EnsureCapacity(4);
  EXPECT_EQ(s->GetOrig()->capacity(), 10u);

  // Into a list that never held storage, the array is handed over whole.
  auto fresh = NewExemplarSlice();
  s->MoveAndAppendTo(*fresh);
  EXPECT_EQ(Times(*fresh), "13");
  // The capacity of 10 arrives with the two elements, which shows that the array itself changed
  // owner.
  EXPECT_EQ(fresh->GetOrig()->capacity(), 10u);
  EXPECT_EQ(s->Len(), 0);
  EXPECT_EQ(s->GetOrig()->capacity(), 0u);
  // Into a list with storage, the elements are appended.
  FillExemplars(*s, {5});
  // The list got storage again when 5 was added, so 1 and 3 go behind it and the result reads
  // "513".
  fresh->MoveAndAppendTo(*s);
  EXPECT_EQ(Times(*s), "513");
  EXPECT_EQ(fresh->GetOrig()->capacity(), 0u);
  // Appending a list to itself must neither double nor empty it.
  s->MoveAndAppendTo(*s);
  EXPECT_EQ(Times(*s), "513");

  auto copy = NewExemplarSlice();
  // Four elements against three in the source, so the copy also has to drop one.
  FillExemplars(*copy, {9, 9, 9, 9});
  s->At(0).SetDoubleValue(1.5);
  s->CopyTo(*copy);
  EXPECT_EQ(Times(*copy), "513");
  EXPECT_EQ(copy->At(0).DoubleValue(), 1.5);
  copy->At(0).SetDoubleValue(2);
  EXPECT_EQ(s->At(0).DoubleValue(), 1.5);

  s->GetState()->MarkReadOnly();
  EXPECT_MISUSE(s->AppendEmpty(), kSharedAccess);
  // The predicate matches every element, so the length of 3 checked below shows that access is
  // refused before anything is removed.
  EXPECT_MISUSE(s->RemoveIf([](Exemplar) { return true; }), kSharedAccess);
  // The destination is writable; the call is refused because it would empty the read-only source.
  EXPECT_MISUSE(s->MoveAndAppendTo(*copy), kSharedAccess);
  EXPECT_EQ(s->Len(), 3);
  s->CopyTo(*copy);  // a read-only source may be copied from
  EXPECT_MISUSE(s->At(4), "index out of range [4] with length 3");
}

#if QUARNEL_DEBUG_VIEWS
// Built only when QUARNEL_DEBUG_VIEWS is on. The second append makes the view of the first element
// stale, and writing through it must throw. Code that keeps exemplar views has to fetch them again
// after an append.
TEST_P(PointsTest, StaleExemplarViewIsCaught) {
  auto s = NewExemplarSlice();
  Exemplar e = s->AppendEmpty();
  s->AppendEmpty();
  EXPECT_THROW(e.SetIntValue(1), MisuseError);
}
#endif

TEST(DataPointFlagsTest, NoRecordedValueBit) {
  // The flag is the lowest bit and the others must survive: clearing it turns 3 into 2 and
  // 0xFFFFFFFF into 0xFFFFFFFE, setting it turns 0 into 1, and clearing it in 2 changes nothing.
  struct Case {
    uint32_t in;
    bool has;
    bool set;
    uint32_t out;
  } cases[] = {{2, false, false, 2}, {3, true, false, 2}, {0, false, true, 1}, {0xFFFFFFFF, true, false, 0xFFFFFFFE}};
  for (const auto& c : cases) {
    EXPECT_EQ(DataPointFlags(c.in).NoRecordedValue(), c.has) << c.in;
    EXPECT_EQ(DataPointFlags(c.in).WithNoRecordedValue(c.set).AsUint32(), c.out) << c.in;
  }
  // One table serves both enums, since they give the same texts for the same numbers.
  const std::pair<int32_t, const char*> names[] = {{0, "Empty"}, {1, "Int"}, {2, "Double"}, {3, ""}, {7, ""}};
  for (auto [n, text] : names) {
    EXPECT_EQ(String(static_cast<NumberDataPointValueType>(n)), text) << n;
    EXPECT_EQ(String(static_cast<ExemplarValueType>(n)), text) << n;
  }
}

TEST_P(PointsTest, HistogramOptionalFields) {
  auto p = NewHistogramDataPoint();
  EXPECT_FALSE(p->HasSum() || p->HasMin() || p->HasMax());
  EXPECT_EQ(p->Count(), 0u);
  EXPECT_EQ(p->BucketCounts().Len(), 0);
  EXPECT_EQ(p->ExplicitBounds().Len(), 0);

  // A sum of 0 counts as present, because presence is kept apart from the value.
  p->SetSum(0);
  EXPECT_TRUE(p->HasSum());
  EXPECT_FALSE(p->HasMin());
  p->SetMin(-1.5);
  EXPECT_EQ(p->Min(), -1.5);
  // Removing the minimum also resets what Min returns, from -1.5 to 0.0, and leaves the sum
  // present.
  p->RemoveMin();
  EXPECT_FALSE(p->HasMin());
  EXPECT_EQ(p->Min(), 0.0);
  EXPECT_TRUE(p->HasSum());
  // NaN is stored like any other maximum, so presence cannot be judged from the number.
  p->SetMax(std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(p->HasMax());
  EXPECT_TRUE(std::isnan(p->Max()));
  p->RemoveMax();
  p->RemoveMax();  // removing an absent value changes nothing
  EXPECT_FALSE(p->HasMax());

  // Copying a point with a sum and no minimum onto one whose minimum is 7.
  auto src = NewHistogramDataPoint(), dst = NewHistogramDataPoint();
  src->SetSum(12);
  src->SetCount(3);
  // Two counts beside three bounds: OTLP pairs three bounds with four counts, and the point
  // accepts the mismatch.
  src->BucketCounts().Append(1, 2);
  src->ExplicitBounds().Append(1.0, 5.0, 10.0);  // no layout check
  src->Exemplars().AppendEmpty().SetIntValue(4);
  dst->SetMin(7);
  dst->BucketCounts().Append(9, 9, 9, 9);
  src->CopyTo(*dst);
  EXPECT_TRUE(dst->HasSum());
  EXPECT_EQ(dst->Sum(), 12);
  // The copy takes over absence as well: the old minimum of 7 is gone, not merged in.
  EXPECT_FALSE(dst->HasMin());
  EXPECT_EQ(dst->Min(), 0.0);
  EXPECT_EQ(Counts(dst->BucketCounts()), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(dst->ExplicitBounds().Len(), 3);
  EXPECT_EQ(dst->Exemplars().At(0).IntValue(), 4);
  EXPECT_EQ(dst->GetOrig()->metadata[0], src->GetOrig()->metadata[0]);
  dst->BucketCounts().SetAt(0, 100);
  EXPECT_EQ(src->BucketCounts().At(0), 1u);  // no shared storage
  // Copying or moving a point onto itself must leave it whole, so the sum is still 12.
  src->CopyTo(*src);
  src->MoveTo(*src);
  EXPECT_EQ(src->Sum(), 12);

  // The source now has a sum and a maximum but no minimum, and the move must carry both present
  // values across.
  src->SetMax(8);
  src->MoveTo(*dst);
  EXPECT_TRUE(dst->HasSum() && dst->HasMax());
  EXPECT_EQ(dst->Max(), 8);
  EXPECT_FALSE(src->HasSum() || src->HasMin() || src->HasMax());
  EXPECT_EQ(src->Sum(), 0.0);
  EXPECT_EQ(src->BucketCounts().Len(), 0);
  EXPECT_EQ(src->Exemplars().Len(), 0);

  dst->GetState()->MarkReadOnly();
  EXPECT_TRUE(dst->HasSum());
  EXPECT_EQ(dst->Sum(), 12);
  EXPECT_MISUSE(dst->SetSum(1), kSharedAccess);
  EXPECT_MISUSE(dst->RemoveMin(), kSharedAccess);  // even with no minimum present
  EXPECT_MISUSE(dst->SetFlags(DataPointFlags(1)), kSharedAccess);
  EXPECT_EQ(dst->Sum(), 12);
  EXPECT_EQ(dst->Flags().AsUint32(), 0u);
}

TEST_P(PointsTest, HistogramMoveLeavesEmptySource) {
  auto m = NewMetric(), n = NewMetric();
  Histogram h = m->SetEmptyHistogram();
  h.SetAggregationTemporality(AggregationTemporalityDelta);
  h.DataPoints().AppendEmpty().SetCount(4);
  Histogram other = n->SetEmptyHistogram();
  // Two points in the destination against one in the source, so the copy has to shorten the list.
  other.DataPoints().AppendEmpty();
  other.DataPoints().AppendEmpty();
  h.CopyTo(other);
  EXPECT_EQ(other.DataPoints().Len(), 1);
  EXPECT_EQ(other.DataPoints().At(0).Count(), 4u);
  EXPECT_EQ(other.AggregationTemporality(), AggregationTemporalityDelta);
  // Makes the destination longer than the source again, this time for the move.
  other.DataPoints().AppendEmpty();
  h.MoveTo(other);
  EXPECT_EQ(h.DataPoints().Len(), 0);
  // A move resets the temporality of the source along with its points.
  EXPECT_EQ(h.AggregationTemporality(), AggregationTemporalityUnspecified);
  EXPECT_EQ(other.DataPoints().Len(), 1);
  EXPECT_EQ(String(h.AggregationTemporality()), "Unspecified");
}

TEST_P(PointsTest, ExponentialHistogramPointsAndBuckets) {
  auto p = NewExponentialHistogramDataPoint();
  EXPECT_FALSE(p->HasSum() || p->HasMin() || p->HasMax());
  EXPECT_EQ(p->Scale(), 0);
  EXPECT_EQ(p->ZeroCount(), 0u);
  EXPECT_EQ(p->ZeroThreshold(), 0.0);
  EXPECT_EQ(p->Positive().Offset(), 0);
  EXPECT_EQ(p->Negative().BucketCounts().Len(), 0);

  // Scale and offsets are signed, so negative values must come back unchanged.
  p->SetScale(-10);
  p->SetZeroThreshold(0.5);
  p->SetSum(3);
  p->Positive().SetOffset(-3);
  p->Positive().BucketCounts().Append(1, 0, 2);
  p->Negative().SetOffset(2);
  p->Negative().BucketCounts().Append(7);
  EXPECT_EQ(p->Scale(), -10);
  EXPECT_EQ(p->Positive().Offset(), -3);

  auto q = NewExponentialHistogramDataPoint();
  // Only the destination has a maximum, so the copy has to remove it.
  q->SetMax(9);
  p->CopyTo(*q);
  EXPECT_EQ(q->Scale(), -10);
  EXPECT_EQ(q->ZeroThreshold(), 0.5);
  EXPECT_TRUE(q->HasSum());
  EXPECT_FALSE(q->HasMax());
  EXPECT_EQ(q->Max(), 0.0);
  EXPECT_EQ(q->Positive().Offset(), -3);
  EXPECT_EQ(Counts(q->Positive().BucketCounts()), (std::vector<uint64_t>{1, 0, 2}));
  EXPECT_EQ(Counts(q->Negative().BucketCounts()), (std::vector<uint64_t>{7}));

  // A bucket view taken before a move sees the emptied source.
  ExponentialHistogramDataPointBuckets old_positive = p->Positive();
  auto r = NewExponentialHistogramDataPoint();
  p->MoveTo(*r);
  // The view still refers to the buckets of p, which the move reset in place; it does not follow
  // the data to r.
  EXPECT_EQ(old_positive.Offset(), 0);
  EXPECT_EQ(old_positive.BucketCounts().Len(), 0);
  EXPECT_EQ(r->Positive().Offset(), -3);
  EXPECT_EQ(Counts(r->Positive().BucketCounts()), (std::vector<uint64_t>{1, 0, 2}));
  EXPECT_FALSE(p->HasSum());
  EXPECT_EQ(p->Scale(), 0);

  // A point's runs are interchangeable.
  r->Negative().MoveTo(r->Positive());
  // The negative run replaced the positive one completely: offset -3 with counts 1, 0, 2 gave way
  // to offset 2 with count 7.
  EXPECT_EQ(r->Positive().Offset(), 2);
  EXPECT_EQ(Counts(r->Positive().BucketCounts()), (std::vector<uint64_t>{7}));
  EXPECT_EQ(r->Negative().Offset(), 0);
  EXPECT_EQ(r->Negative().BucketCounts().Len(), 0);
  r->Positive().CopyTo(r->Negative());
  EXPECT_EQ(r->Negative().Offset(), 2);

  r->GetState()->MarkReadOnly();
  EXPECT_MISUSE(r->Positive().SetOffset(1), kSharedAccess);
  EXPECT_MISUSE(r->Positive().BucketCounts().Append(1), kSharedAccess);
  EXPECT_MISUSE(r->SetZeroThreshold(1), kSharedAccess);
  EXPECT_EQ(r->Positive().Offset(), 2);
}

TEST_P(PointsTest, SummaryPointsAndQuantiles) {
  auto pts = NewSummaryDataPointSlice();
  // The view src stays in use after the second append, unlike an exemplar view, which an append
  // makes stale.
  SummaryDataPoint src = pts->AppendEmpty(), dst = pts->AppendEmpty();
  EXPECT_EQ(src.Count(), 0u);
  EXPECT_EQ(src.Sum(), 0.0);
  EXPECT_EQ(src.QuantileValues().Len(), 0);
  src.SetSum(-0.0);
  src.SetCount(10);
  // Out of range and descending quantiles are stored unchanged.
  for (auto [q, v] : {std::pair{1.5, 3.0}, {0.9, 2.0}, {0.1, 1.0}}) {
    auto qv = src.QuantileValues().AppendEmpty();
    qv.SetQuantile(q);
    qv.SetValue(v);
  }
  // Five quantiles from 100 to 104 stand in the destination, so the copy must cut the list to
  // three and overwrite the rest.
  for (int i = 0; i < 5; ++i) dst.QuantileValues().AppendEmpty().SetQuantile(100 + i);
  src.CopyTo(dst);
  ASSERT_EQ(dst.QuantileValues().Len(), 3);
  EXPECT_EQ(dst.QuantileValues().At(0).Quantile(), 1.5);
  EXPECT_EQ(dst.QuantileValues().At(2).Value(), 1.0);
  EXPECT_EQ(dst.Count(), 10u);

  // Sorts the copy alone; the source must still start with 1.5, which shows that the two lists
  // share nothing.
  dst.QuantileValues().Sort([](auto a, auto b) { return a.Quantile() < b.Quantile(); });
  EXPECT_EQ(dst.QuantileValues().At(0).Quantile(), 0.1);
  EXPECT_EQ(src.QuantileValues().At(0).Quantile(), 1.5);

  auto qv_src = src.QuantileValues().At(0), qv_dst = src.QuantileValues().At(1);
  // Moving between two elements of one list zeroes the first but does not remove it; the second
  // takes over its 1.5.
  qv_src.MoveTo(qv_dst);
  EXPECT_EQ(qv_src.Quantile(), 0.0);
  EXPECT_EQ(qv_src.Value(), 0.0);
  EXPECT_EQ(qv_dst.Quantile(), 1.5);

  auto m = NewMetric();
  Summary s = m->SetEmptySummary();
  pts->CopyTo(s.DataPoints());
  // A self-move must keep both points.
  s.MoveTo(s);
  EXPECT_EQ(s.DataPoints().Len(), 2);
  auto other = NewMetric();
  Summary dest = other->SetEmptySummary();
  s.MoveTo(dest);
  EXPECT_EQ(s.DataPoints().Len(), 0);
  EXPECT_EQ(dest.DataPoints().Len(), 2);

  // The mark on the slice reaches down to the quantile views of its points, because they all share
  // one State.
  pts->GetState()->MarkReadOnly();
  EXPECT_MISUSE(src.QuantileValues().At(1).SetValue(5), kSharedAccess);
  EXPECT_MISUSE(src.SetSum(1), kSharedAccess);
}

// Runs each PointsTest case with pooling off and on, with the setting as a name suffix.
INSTANTIATE_TEST_SUITE_P(Pooling, PointsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace quarnel::tmetric
