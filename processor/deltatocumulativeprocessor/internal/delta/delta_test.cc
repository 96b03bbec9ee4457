/*
 * Runs points through the time checks with a real adder inside and looks at both the returned
 * error and the accumulated point. Number points carry most cases because their value shows which
 * path was taken: copied, added or left alone. A failing inner aggregator then covers the error
 * path, and one exponential point shows that the checks are shared.
 */
#include "processor/deltatocumulativeprocessor/internal/delta/delta.h"

#include <gtest/gtest.h>

namespace quarnel::deltatocumulative::delta {
namespace {

using tcommon::Timestamp;

// Both are nanoseconds since the Unix epoch. In the tables below the digit separator splits whole
// seconds from the nanoseconds.
struct Times {
  uint64_t start, time;
};

tdata::Owned<tmetric::NumberDataPoint> Point(Times t, int64_t v) {
  auto p = tmetric::NewNumberDataPoint();
  p->SetStartTimestamp(Timestamp(t.start));
  p->SetTimestamp(Timestamp(t.time));
  p->SetIntValue(v);
  return p;
}

TEST(DeltaTest, FirstPointIsCopiedWhole) {
  data::Adder adder;
  // The aggregator keeps only a reference to the inner one, so the adder has to be declared first
  // and outlive it.
  Aggregator agg(adder);
  // A new point has timestamp 0, which sends the first delta down the copy path, attributes, flags
  // and exemplars included.
  auto state = tmetric::NewNumberDataPoint();
  auto dp = Point({100, 200}, 7);
  dp->Attributes().PutStr("k", "v");
  dp->SetFlags(tmetric::DataPointFlags(1));
  dp->Exemplars().AppendEmpty().SetIntValue(3);
  EXPECT_FALSE(agg.Numbers(*state, *dp));
  EXPECT_EQ(state->IntValue(), 7);
  EXPECT_EQ(static_cast<uint64_t>(state->StartTimestamp()), 100u);
  EXPECT_EQ(static_cast<uint64_t>(state->Timestamp()), 200u);
  EXPECT_EQ(state->Attributes().Len(), 1);
  EXPECT_EQ(state->Flags().AsUint32(), 1u);
  EXPECT_EQ(state->Exemplars().Len(), 1);

  // Later points keep the first point's exemplars and flags.
  auto next = Point({200, 300}, 1);
  EXPECT_FALSE(agg.Numbers(*state, *next));
  // 7 from the copy plus 1 added. The start time stays at 100, as the accumulated point still
  // covers everything since then.
  EXPECT_EQ(state->IntValue(), 8);
  EXPECT_EQ(state->Flags().AsUint32(), 1u);
  EXPECT_EQ(state->Exemplars().Len(), 1);
  EXPECT_EQ(static_cast<uint64_t>(state->StartTimestamp()), 100u);
}

TEST(DeltaTest, TimeChecks) {
  struct Case {
    const char* name;
    Times dp;
    std::string_view kind;  // empty: accepted
    // When empty for a rejected case, only the kind is checked.
    std::string message;
  };
  // The stream is at start 1000 s, time 2000 s.
  const Case cases[] = {
      {"consecutive window", {2000'000000000, 3000'000000000}, "", ""},
      {"later start", {2500'000000000, 3000'000000000}, "", ""},
      {"same start", {1000'000000000, 2000'000000001}, "", ""},
      {"older start",
       {999'000000000, 3000'000000000},
       "delta.ErrOlderStart",
       "dropped sample with start_time=1970-01-01 00:16:39 +0000 UTC, because series only starts at "
       "start_time=1970-01-01 00:16:40 +0000 UTC. consider checking for multiple processes sending the exact "
       "same series"},
      {"no start", {0, 3000'000000000}, "delta.ErrOlderStart", ""},
      {"same time",
       {1000'000000000, 2000'000000000},
       "delta.ErrOutOfOrder",
       "out of order: dropped sample from time=1970-01-01 00:33:20 +0000 UTC, because series is already at "
       "time=1970-01-01 00:33:20 +0000 UTC"},
      {"earlier time",
       {1000'000000000, 1999'500000000},
       "delta.ErrOutOfOrder",
       "out of order: dropped sample from time=1970-01-01 00:33:19.5 +0000 UTC, because series is already at "
       "time=1970-01-01 00:33:20 +0000 UTC"},
  };
  data::Adder adder;
  Aggregator agg(adder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own state with value 5, so an accepted delta of 2 gives 7 and a dropped
    // one leaves 5. The cases sit on the limits: an equal start is accepted, an equal time is
    // dropped, and one nanosecond later is enough.
    auto state = Point({1000'000000000, 2000'000000000}, 5);
    auto dp = Point(c.dp, 2);
    Error err = agg.Numbers(*state, *dp);
    EXPECT_EQ(KindName(err), c.kind);
    if (c.kind.empty()) {
      EXPECT_FALSE(err);
      EXPECT_EQ(state->IntValue(), 7);
      EXPECT_EQ(static_cast<uint64_t>(state->Timestamp()), c.dp.time);
    } else {
      ASSERT_TRUE(err);
      if (!c.message.empty()) {
        EXPECT_EQ(err.Message(), c.message);
      }
      EXPECT_EQ(state->IntValue(), 5);
      EXPECT_EQ(static_cast<uint64_t>(state->Timestamp()), 2000'000000000u);
    }
    // Wrapped, the kind is still found.
    EXPECT_EQ(KindName(Errorf("wrapped: {}", err)), c.kind);
  }
}

// Copying a point whose time is 0 leaves the state's time at 0, so the next point is copied as
// well: the value ends at 9, not 4+9=13, and the start becomes 50.
TEST(DeltaTest, ZeroTimestampKeepsTheStateFresh) {
  data::Adder adder;
  Aggregator agg(adder);
  auto state = tmetric::NewNumberDataPoint();
  auto first = Point({0, 0}, 4);
  EXPECT_FALSE(agg.Numbers(*state, *first));
  EXPECT_EQ(state->IntValue(), 4);
  auto second = Point({50, 60}, 9);
  EXPECT_FALSE(agg.Numbers(*state, *second));
  EXPECT_EQ(state->IntValue(), 9);  // copied again, not added
  EXPECT_EQ(static_cast<uint64_t>(state->StartTimestamp()), 50u);
}

// An inner aggregator that fails: its error comes back unchanged and the
// state's time does not move.
class Failing : public data::Adder {
 public:
  // Only histograms fail; the other point types keep the real additions.
  Error Histograms(tmetric::HistogramDataPoint, tmetric::HistogramDataPoint) const override { return err; }
  Error err = Error::New("inner");
};

TEST(DeltaTest, InnerErrorPassesThrough) {
  Failing inner;
  Aggregator agg(inner);
  auto state = tmetric::NewHistogramDataPoint();
  state->SetStartTimestamp(Timestamp(1));
  state->SetTimestamp(Timestamp(2));
  auto dp = tmetric::NewHistogramDataPoint();
  dp->SetStartTimestamp(Timestamp(2));
  dp->SetTimestamp(Timestamp(3));
  // Start 2 is not before 1 and time 3 is after 2, so both checks pass and the inner aggregator is
  // reached. Its error returns before the state's time would be moved to 3.
  Error err = agg.Histograms(*state, *dp);
  EXPECT_EQ(err, inner.err);
  EXPECT_EQ(KindName(err), "");
  EXPECT_EQ(static_cast<uint64_t>(state->Timestamp()), 2u);

  // Histogram and exponential points run the same checks.
  auto es = tmetric::NewExponentialHistogramDataPoint();
  es->SetStartTimestamp(Timestamp(5));
  es->SetTimestamp(Timestamp(9));
  auto ed = tmetric::NewExponentialHistogramDataPoint();
  ed->SetStartTimestamp(Timestamp(4));
  ed->SetTimestamp(Timestamp(10));
  data::Adder adder;
  // The time 10 is after 9, so only the start, 4 before 5, can cause the drop.
  EXPECT_EQ(KindName(Aggregator(adder).Exponential(*es, *ed)), "delta.ErrOlderStart");
}

}  // namespace
}  // namespace quarnel::deltatocumulative::delta
