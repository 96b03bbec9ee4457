/*
 * Drives the processor with small batches of one sum metric and checks the values that come out,
 * the datapoint counts by cause and the number of tracked streams. Most tests go through Fixture,
 * whose hand-set clock makes expiry exact without waiting. SumBatch builds the input and Values
 * reads the result back from the same place in the batch. The last tests add real threads, for two
 * calls racing on one stream and for the expiry task.
 */
#include "processor/deltatocumulativeprocessor/processor.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "processor/deltatocumulativeprocessor/internal/telemetry/observing.h"

namespace quarnel::deltatocumulative {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using TimePoint = std::chrono::steady_clock::time_point;

constexpr const char* kDatapoints = "tessark_deltatocumulative_datapoints";

// Member order matters: proc comes last, so rec and clock exist before it is built, and its
// destructor joins the expiry thread while the clock that thread reads is still there. The default
// limit, the largest int64_t, is out of reach for these tests.
struct Fixture {
  explicit Fixture(int64_t max_streams = std::numeric_limits<int64_t>::max(),
                   std::chrono::nanoseconds stale = minutes(5))
      : rec(std::make_shared<quarnel::telemetry::RecordingMeterProvider>()),
        proc(stale, max_streams, std::move(telemetry::Metrics::New(rec)).value(), [this] { return clock; }) {}

  double Count(std::string_view cause = "") const {
    quarnel::telemetry::AttributeSet attrs;
    if (!cause.empty()) attrs = {{"error", std::string(cause)}};
    double v = rec->Sum(kDatapoints, attrs);
    // A negative sum is taken as nothing recorded, so that tests can compare with 0.
    return v < 0 ? 0 : v;
  }

  std::shared_ptr<quarnel::telemetry::RecordingMeterProvider> rec;
  TimePoint clock{};
  Processor proc;
};

// A batch with one delta sum of the given points (stream attribute, start, time, value).
struct Pt {
  std::string stream;
  uint64_t start, time;
  int64_t value;
};

tmetric::Metrics SumBatch(const std::vector<Pt>& pts,
                          tmetric::AggregationTemporality t = tmetric::AggregationTemporalityDelta) {
  tmetric::Metrics md = tmetric::NewMetrics();
  auto m = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty();
  // The metric is named and shaped alike in each batch, so points with the same stream attribute
  // in different batches meet in the same accumulator.
  m.SetName("requests");
  auto s = m.SetEmptySum();
  s.SetIsMonotonic(true);
  s.SetAggregationTemporality(t);
  for (const Pt& p : pts) {
    auto dp = s.DataPoints().AppendEmpty();
    dp.Attributes().PutStr("stream", p.stream);
    dp.SetStartTimestamp(tcommon::Timestamp(p.start));
    dp.SetTimestamp(tcommon::Timestamp(p.time));
    dp.SetIntValue(p.value);
  }
  return md;
}

std::vector<int64_t> Values(const tmetric::Metrics& md) {
  std::vector<int64_t> out;
  // Process removes emptied resources, so a fully dropped batch has no element 0 to index.
  if (md.ResourceMetrics().Len() == 0) return out;
  auto s = md.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0).Sum();
  for (auto [i, dp] : s.DataPoints().All()) out.push_back(dp.IntValue());
  return out;
}

TEST(ProcessorTest, NonDeltaPassesUntouched) {
  Fixture f;
  tmetric::Metrics md = SumBatch({{"a", 1, 2, 5}}, tmetric::AggregationTemporalityCumulative);
  auto sm = md.ResourceMetrics().At(0).ScopeMetrics().At(0);
  sm.Metrics().AppendEmpty().SetEmptyGauge().DataPoints().AppendEmpty().SetIntValue(3);
  sm.Metrics().AppendEmpty().SetEmptySummary().DataPoints().AppendEmpty().SetCount(4);
  EXPECT_TRUE(f.proc.Process(md));
  EXPECT_EQ(md.MetricCount(), 3);
  EXPECT_EQ(Values(md), (std::vector<int64_t>{5}));
  // Not even a success is counted: metrics that are not delta return before Point, which does the
  // counting and creates the streams.
  EXPECT_EQ(f.Count(), 0);
  EXPECT_EQ(f.proc.Size(), 0);
}

TEST(ProcessorTest, AccumulatesAndDropsByCause) {
  struct Step {
    const char* name;
    std::vector<Pt> in;
    std::vector<int64_t> out;  // the values that come out
  };
  // The steps share one processor, so order matters. Stream a runs 1, 1+2=3, then 3+1=4; stream b
  // runs 100, 300, 301. The two failing steps lie between, a at time 30 again and b with start 5
  // before 10, and the last step shows that they added nothing.
  const Step steps[] = {
      {"first points keep their values", {{"a", 10, 20, 1}, {"b", 10, 20, 100}}, {1, 100}},
      {"later points carry the sums", {{"a", 20, 30, 2}, {"b", 20, 30, 200}}, {3, 300}},
      {"same time is out of order", {{"a", 30, 30, 5}}, {}},
      {"older start", {{"b", 5, 40, 7}}, {}},
      {"the streams are unchanged", {{"a", 30, 40, 1}, {"b", 30, 40, 1}}, {4, 301}},
  };
  Fixture f;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    tmetric::Metrics md = SumBatch(s.in);
    EXPECT_EQ(f.proc.Process(md), !s.out.empty());
    EXPECT_EQ(Values(md), s.out);
    if (!s.out.empty()) {
      auto m = md.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0);
      EXPECT_EQ(m.Sum().AggregationTemporality(), tmetric::AggregationTemporalityCumulative);
    } else {
      EXPECT_EQ(md.ResourceMetrics().Len(), 0);  // emptied metric, scope and resource go
    }
  }
  // Two points each from the first, second and last step succeed, 6 in all; the two rejected ones
  // are counted under their causes.
  EXPECT_EQ(f.Count(), 6);
  EXPECT_EQ(f.Count("delta.ErrOutOfOrder"), 1);
  EXPECT_EQ(f.Count("delta.ErrOlderStart"), 1);
  EXPECT_EQ(f.proc.Size(), 2);
}

TEST(ProcessorTest, StreamLimitAndExpiry) {
  Fixture f(2);
  tmetric::Metrics md = SumBatch({{"a", 1, 2, 1}, {"b", 1, 2, 1}, {"c", 1, 2, 1}});
  EXPECT_TRUE(f.proc.Process(md));
  // Points are taken in order, so a and b fill both places and c is refused.
  EXPECT_EQ(Values(md), (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(f.Count("limit"), 1);
  EXPECT_EQ(f.proc.Size(), 2);

  // Just under max_stale: survives; beyond it: forgotten at the next walk.
  f.clock += minutes(4);
  md = SumBatch({{"a", 2, 3, 1}});
  EXPECT_TRUE(f.proc.Process(md));
  EXPECT_EQ(Values(md), (std::vector<int64_t>{2}));
  f.proc.Expire(f.clock + minutes(5));  // a idle exactly 5 min, b idle 9 min
  EXPECT_EQ(f.proc.Size(), 1);
  // The place b left goes to c, which starts at 7; d finds the limit reached again.
  md = SumBatch({{"c", 1, 2, 7}, {"d", 1, 2, 1}});
  EXPECT_TRUE(f.proc.Process(md));
  EXPECT_EQ(Values(md), (std::vector<int64_t>{7}));
  EXPECT_EQ(f.Count("limit"), 2);
  // Both a and c were last touched at f.clock, so one nanosecond past five minutes is enough to
  // expire them.
  f.proc.Expire(f.clock + minutes(5) + std::chrono::nanoseconds(1));
  EXPECT_EQ(f.proc.Size(), 0);
  // A stream that expired starts afresh.
  md = SumBatch({{"a", 3, 4, 9}});
  EXPECT_TRUE(f.proc.Process(md));
  // 9 and not 2+9=11: the old total went with the expired stream.
  EXPECT_EQ(Values(md), (std::vector<int64_t>{9}));
}

TEST(ProcessorTest, ZeroLimitDropsEveryDeltaPoint) {
  Fixture f(0);
  tmetric::Metrics md = SumBatch({{"a", 1, 2, 1}, {"b", 1, 2, 1}});
  EXPECT_FALSE(f.proc.Process(md));
  EXPECT_EQ(md.MetricCount(), 0);
  EXPECT_EQ(f.Count("limit"), 2);
}

TEST(ProcessorTest, ConfigurationGauges) {
  // 90900 ms is 90.9 s, which the gauge shows as 90 because whole seconds are cut off, not
  // rounded.
  for (auto [stale, want] : {std::pair{std::chrono::nanoseconds(minutes(5)), 300.0},
                             std::pair{std::chrono::nanoseconds(std::chrono::milliseconds(90900)), 90.0}}) {
    Fixture f(12, stale);
    EXPECT_EQ(f.rec->Sum("tessark_deltatocumulative_streams_max_stale", {}), want);
    EXPECT_EQ(f.rec->Sum("tessark_deltatocumulative_streams_limit", {}), 12);
  }
}

TEST(ProcessorTest, TrackedStreamsFollowTheStreamCount) {
  auto p = std::make_shared<telemetry::ObservingProvider>();
  Processor proc(minutes(5), 10, std::move(telemetry::Metrics::New(p)).value());
  const char* kTracked = "tessark_deltatocumulative_streams_tracked";
  // 0 and not the -1 of an instrument without a source: the constructor has already registered the
  // stream count.
  EXPECT_EQ(p->Collect()[kTracked], 0);
  tmetric::Metrics md = SumBatch({{"a", 1, 2, 1}, {"b", 1, 2, 1}});
  EXPECT_TRUE(proc.Process(md));
  EXPECT_EQ(p->Collect()[kTracked], 2);
  // This processor runs on the real steady clock, so the walk is given a time ten minutes ahead,
  // past the five-minute limit.
  proc.Expire(std::chrono::steady_clock::now() + minutes(10));
  EXPECT_EQ(p->Collect()[kTracked], 0);
}

TEST(ProcessorTest, ConcurrentCallsOnOneStreamAreSerialised) {
  // A new Fixture per round makes the stream start empty each time; the repeats give both orders a
  // chance to occur.
  for (int round = 0; round < 100; ++round) {
    Fixture f;
    std::barrier sync(2);
    tmetric::Metrics first = SumBatch({{"a", 10, 20, 1}});
    tmetric::Metrics second = SumBatch({{"a", 20, 30, 2}});
    bool k1 = false, k2 = false;
    std::thread t1([&] {
      sync.arrive_and_wait();
      k1 = f.proc.Process(first);
    });
    std::thread t2([&] {
      sync.arrive_and_wait();
      k2 = f.proc.Process(second);
    });
    // The flags and batches are plain data written by the threads, so they may be read only after
    // both joins.
    t1.join();
    t2.join();
    // Either order is possible; each point sees the accumulation up to itself.
    ASSERT_TRUE(k2);
    if (k1) {
      EXPECT_EQ(Values(first), (std::vector<int64_t>{1}));
      EXPECT_EQ(Values(second), (std::vector<int64_t>{3}));
      EXPECT_EQ(f.Count(), 2);
    } else {
      // The later window went first: the earlier one starts before the stream.
      EXPECT_EQ(Values(second), (std::vector<int64_t>{2}));
      EXPECT_EQ(f.Count("delta.ErrOlderStart"), 1);
    }
  }
}

TEST(ProcessorTest, ExpiryTaskRunsAndStops) {
  Fixture f(10, seconds(1));
  tmetric::Metrics md = SumBatch({{"a", 1, 2, 1}});
  EXPECT_TRUE(f.proc.Process(md));
  // The clock is an unguarded field that the expiry thread reads, so it is moved before Start and
  // left alone afterwards.
  f.clock += seconds(5);
  f.proc.Start(std::chrono::milliseconds(1));
  // Polls for at least two seconds before giving up, since the moment of the first walk depends on
  // the scheduler.
  for (int i = 0; i < 2000 && f.proc.Size() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(f.proc.Size(), 0);
  f.proc.Shutdown();
}

}  // namespace
}  // namespace quarnel::deltatocumulative
