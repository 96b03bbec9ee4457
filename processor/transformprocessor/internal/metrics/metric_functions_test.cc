#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "component/component.h"
#include "processor/transformprocessor/internal/metrics/func_convert.h"
#include "processor/transformprocessor/internal/metrics/func_percentile.h"
#include "processor/transformprocessor/internal/metrics/own_functions.h"
#include "tsl/contexts/tsldatapoint/tsldatapoint.h"
#include "tsl/contexts/tslmetric/tslmetric.h"

namespace quarnel::transformprocessor::metrics {
namespace {

// One scope of metrics; statements run through the real metric and data
// point contexts with the processor's own functions bound.
struct MetricBatch {
  tmetric::Metrics batch = tmetric::NewMetrics();
  tmetric::ResourceMetrics rm = batch.ResourceMetrics().AppendEmpty();
  tmetric::ScopeMetrics sm = rm.ScopeMetrics().AppendEmpty();
  tmetric::MetricSlice metrics = sm.Metrics();

  tmetric::Metric Add(std::string_view name) {
    tmetric::Metric m = metrics.AppendEmpty();
    m.SetName(name);
    return m;
  }
  tmetric::Metric Gauge(std::string_view name, std::vector<double> values) {
    tmetric::Metric m = Add(name);
    tmetric::NumberDataPointSlice ps = m.SetEmptyGauge().DataPoints();
    for (double v : values) {
      tmetric::NumberDataPoint p = ps.AppendEmpty();
      if (v == std::floor(v) && std::abs(v) < 1e15) {
        p.SetIntValue(static_cast<int64_t>(v));
      } else {
        p.SetDoubleValue(v);
      }
      p.SetTimestamp(tcommon::Timestamp(100));
    }
    return m;
  }
  tmetric::Metric Summary(std::string_view name, int points) {
    tmetric::Metric m = Add(name);
    m.SetUnit("s");
    m.SetDescription("d");
    tmetric::SummaryDataPointSlice ps = m.SetEmptySummary().DataPoints();
    for (int i = 0; i < points; ++i) {
      tmetric::SummaryDataPoint p = ps.AppendEmpty();
      p.Attributes().PutInt("i", i);
      p.Attributes().PutStr("quantile", "old");
      p.SetCount(static_cast<uint64_t>(10 + i));
      p.SetSum(2.5 + i);
      p.SetStartTimestamp(tcommon::Timestamp(5));
      p.SetTimestamp(tcommon::Timestamp(9));
      tmetric::SummaryDataPointValueAtQuantile q = p.QuantileValues().AppendEmpty();
      q.SetQuantile(0.5);
      q.SetValue(1);
      q = p.QuantileValues().AppendEmpty();
      q.SetQuantile(0.99);
      q.SetValue(7);
    }
    return m;
  }
  tmetric::Metric Histogram(std::string_view name, tmetric::AggregationTemporality t) {
    tmetric::Metric m = Add(name);
    m.SetEmptyHistogram().SetAggregationTemporality(t);
    return m;
  }

  // "" or the error of the statement's build ("bind: ") or run.
  std::string RunOnMetric(std::string_view statement, int index) {
    auto parser = tsl::tslmetric::NewParser(tsl::CreateFactoryMap(MetricOwnFunctions()), Settings());
    if (!parser.ok()) return "parser: " + parser.error().Message();
    auto st = parser->ParseStatement(statement);
    if (!st.ok()) return "bind: " + st.error().Message();
    tsl::tslmetric::Record rec = tsl::tslmetric::NewTransformContext(rm, sm, metrics.At(index));
    return (*st)->Execute(Context::Background(), rec.get()).error.Message();
  }
  // The statement on every point of the metric, as the data point context
  // walks them.
  std::string RunOnPoints(std::string_view statement, int index) {
    auto parser = tsl::tsldatapoint::NewParser(tsl::CreateFactoryMap(DataPointOwnFunctions()), Settings());
    if (!parser.ok()) return "parser: " + parser.error().Message();
    auto st = parser->ParseStatement(statement);
    if (!st.ok()) return "bind: " + st.error().Message();
    tmetric::Metric m = metrics.At(index);
    std::vector<tsl::ctxdatapoint::DataPoint> points;
    switch (m.Type()) {
      case tmetric::MetricTypeSummary:
        for (int i = 0; i < m.Summary().DataPoints().Len(); ++i) points.emplace_back(m.Summary().DataPoints().At(i));
        break;
      case tmetric::MetricTypeHistogram:
        for (int i = 0; i < m.Histogram().DataPoints().Len(); ++i) {
          points.emplace_back(m.Histogram().DataPoints().At(i));
        }
        break;
      case tmetric::MetricTypeGauge:
        for (int i = 0; i < m.Gauge().DataPoints().Len(); ++i) points.emplace_back(m.Gauge().DataPoints().At(i));
        break;
      default: break;
    }
    for (const auto& p : points) {
      tsl::tsldatapoint::Record rec = tsl::tsldatapoint::NewTransformContext(rm, sm, m, p);
      Error e = (*st)->Execute(Context::Background(), rec.get()).error;
      if (e) return e.Message();
    }
    return "";
  }
  static component::TelemetrySettings Settings() {
    component::TelemetrySettings s;
    s.logger = Logger();
    return s;
  }
};

std::string Names(const tmetric::MetricSlice& ms) {
  std::string out;
  for (int i = 0; i < ms.Len(); ++i) out += (i ? "," : "") + std::string(ms.At(i).Name());
  return out;
}

TEST(MetricConversions, GaugeAndSum) {
  MetricBatch b;
  b.Gauge("g", {3, 0.5});
  b.Gauge("empty", {});
  b.Histogram("h", tmetric::AggregationTemporalityDelta);
  EXPECT_EQ(b.RunOnMetric(R"(convert_gauge_to_sum("cumulative", true))", 0), "");
  tmetric::Metric g = b.metrics.At(0);
  ASSERT_EQ(g.Type(), tmetric::MetricTypeSum);
  EXPECT_EQ(g.Sum().AggregationTemporality(), tmetric::AggregationTemporalityCumulative);
  EXPECT_TRUE(g.Sum().IsMonotonic());
  ASSERT_EQ(g.Sum().DataPoints().Len(), 2);
  EXPECT_EQ(g.Sum().DataPoints().At(0).IntValue(), 3);
  EXPECT_EQ(g.Sum().DataPoints().At(1).DoubleValue(), 0.5);
  EXPECT_EQ(g.Sum().DataPoints().At(1).Timestamp(), tcommon::Timestamp(100));

  EXPECT_EQ(b.RunOnMetric(R"(convert_gauge_to_sum("delta", false))", 1), "");
  EXPECT_EQ(b.metrics.At(1).Type(), tmetric::MetricTypeSum);
  EXPECT_EQ(b.metrics.At(1).Sum().AggregationTemporality(), tmetric::AggregationTemporalityDelta);
  EXPECT_FALSE(b.metrics.At(1).Sum().IsMonotonic());

  EXPECT_EQ(b.RunOnMetric("convert_sum_to_gauge()", 0), "");
  ASSERT_EQ(g.Type(), tmetric::MetricTypeGauge);
  EXPECT_EQ(g.Gauge().DataPoints().At(0).IntValue(), 3);
  EXPECT_EQ(g.Gauge().DataPoints().At(1).DoubleValue(), 0.5);
  // Other kinds are left alone.
  EXPECT_EQ(b.RunOnMetric("convert_sum_to_gauge()", 2), "");
  EXPECT_EQ(b.RunOnMetric(R"(convert_gauge_to_sum("delta", false))", 2), "");
  EXPECT_EQ(b.metrics.At(2).Type(), tmetric::MetricTypeHistogram);

  const std::string bad = b.RunOnMetric(R"(convert_gauge_to_sum("Delta", false))", 0);
  EXPECT_NE(bad.find("unknown aggregation temporality: Delta"), std::string::npos) << bad;
}

// A summary of N points gains one count metric of N points, not N of them:
// the data point context calls the function once per point.
TEST(MetricConversions, SummaryCountAndSumAppendOneMetricPerSummary) {
  MetricBatch b;
  b.Summary("rpc", 3);
  b.Summary("none", 0);
  EXPECT_EQ(b.RunOnPoints(R"(convert_summary_count_val_to_sum("delta", true))", 0), "");
  EXPECT_EQ(b.RunOnPoints(R"(convert_summary_sum_val_to_sum("cumulative", false, ""))", 0), "");
  ASSERT_EQ(Names(b.metrics), "rpc,none,rpc_count,rpc");
  tmetric::Metric count = b.metrics.At(2);
  EXPECT_EQ(count.Unit(), "s");
  EXPECT_EQ(count.Description(), "d");
  ASSERT_EQ(count.Sum().DataPoints().Len(), 3);
  EXPECT_EQ(count.Sum().AggregationTemporality(), tmetric::AggregationTemporalityDelta);
  EXPECT_TRUE(count.Sum().IsMonotonic());
  EXPECT_EQ(count.Sum().DataPoints().At(2).IntValue(), 12);
  EXPECT_EQ(count.Sum().DataPoints().At(2).Attributes().Get("i").first.Int(), 2);
  EXPECT_EQ(count.Sum().DataPoints().At(2).StartTimestamp(), tcommon::Timestamp(5));
  tmetric::Metric sum = b.metrics.At(3);
  ASSERT_EQ(sum.Type(), tmetric::MetricTypeSum);
  EXPECT_EQ(sum.Sum().DataPoints().At(1).DoubleValue(), 3.5);
  // Another temporality is another metric.
  EXPECT_EQ(b.RunOnPoints(R"(convert_summary_count_val_to_sum("cumulative", true))", 0), "");
  EXPECT_EQ(Names(b.metrics), "rpc,none,rpc_count,rpc,rpc_count");
  // A summary with no points is never visited by the point context.
  EXPECT_EQ(b.RunOnPoints(R"(convert_summary_count_val_to_sum("delta", true))", 1), "");
  EXPECT_EQ(b.metrics.Len(), 5);
  const std::string bad = b.RunOnPoints(R"(convert_summary_sum_val_to_sum("sideways", true))", 0);
  EXPECT_NE(bad.find("unknown aggregation temporality: sideways"), std::string::npos) << bad;
}

TEST(MetricConversions, SummaryQuantilesToGauge) {
  MetricBatch b;
  b.Summary("rpc", 2);
  b.Summary("none", 0);
  EXPECT_EQ(b.RunOnMetric("convert_summary_quantile_val_to_gauge()", 0), "");
  EXPECT_EQ(b.RunOnMetric(R"(convert_summary_quantile_val_to_gauge("q", "_q"))", 1), "");
  ASSERT_EQ(Names(b.metrics), "rpc,none,rpc.quantiles,none_q");
  tmetric::NumberDataPointSlice ps = b.metrics.At(2).Gauge().DataPoints();
  ASSERT_EQ(ps.Len(), 4);
  EXPECT_EQ(ps.At(1).Attributes().Get("quantile").first.Double(), 0.99);
  EXPECT_EQ(ps.At(1).Attributes().Get("quantile").first.Type(), tcommon::ValueType::Double);
  EXPECT_EQ(ps.At(1).DoubleValue(), 7);
  EXPECT_EQ(ps.At(3).Attributes().Get("i").first.Int(), 1);
  EXPECT_EQ(b.metrics.At(3).Gauge().DataPoints().Len(), 0);
}

TEST(DerivedMetrics, CopyAndExtract) {
  MetricBatch b;
  tmetric::Metric h = b.Histogram("lat", tmetric::AggregationTemporalityDelta);
  h.SetUnit("ms");
  for (uint64_t c : {4u, 0u, 2u}) {
    tmetric::HistogramDataPoint p = h.Histogram().DataPoints().AppendEmpty();
    p.SetCount(c);
    if (c != 2) p.SetSum(10.0 * c + 2);
  }
  b.Gauge("g", {1});
  b.Histogram("unspec", tmetric::AggregationTemporalityUnspecified).Histogram().DataPoints().AppendEmpty().SetCount(1);
  b.metrics.At(2).Histogram().DataPoints().At(0).SetSum(3);
  b.Summary("s", 1);

  EXPECT_EQ(b.RunOnMetric("extract_sum_metric(true)", 0), "");
  EXPECT_EQ(b.RunOnMetric(R"(extract_count_metric(false, ""))", 0), "");
  EXPECT_EQ(b.RunOnMetric("extract_avg_metric()", 0), "");
  ASSERT_EQ(Names(b.metrics), "lat,g,unspec,s,lat_sum,lat,lat_avg");
  tmetric::Metric sum = b.metrics.At(4);
  EXPECT_EQ(sum.Unit(), "ms");
  EXPECT_TRUE(sum.Sum().IsMonotonic());
  EXPECT_EQ(sum.Sum().AggregationTemporality(), tmetric::AggregationTemporalityDelta);
  ASSERT_EQ(sum.Sum().DataPoints().Len(), 2);  // the point without a sum is left out
  EXPECT_EQ(sum.Sum().DataPoints().At(1).DoubleValue(), 2);
  tmetric::Metric count = b.metrics.At(5);
  EXPECT_EQ(count.Unit(), "1");
  ASSERT_EQ(count.Sum().DataPoints().Len(), 3);
  EXPECT_EQ(count.Sum().DataPoints().At(1).IntValue(), 0);
  tmetric::Metric avg = b.metrics.At(6);
  ASSERT_EQ(avg.Type(), tmetric::MetricTypeGauge);
  ASSERT_EQ(avg.Gauge().DataPoints().Len(), 1);  // count 0 and no sum are skipped
  EXPECT_EQ(avg.Gauge().DataPoints().At(0).DoubleValue(), 42.0 / 4);

  const std::string type_error = " requires an input metric of type Histogram, ExponentialHistogram or Summary, got ";
  EXPECT_EQ(b.RunOnMetric("extract_sum_metric(true)", 1), "extract_sum_metric" + type_error + "Gauge");
  EXPECT_EQ(b.RunOnMetric("extract_count_metric(true)", 2), "extract_count_metric" + type_error + "Histogram");
  EXPECT_EQ(b.RunOnMetric("extract_avg_metric()", 1), "extract_avg_metric" + type_error + "Gauge");
  // An extractor on its own output fails: it is a sum.
  EXPECT_EQ(b.RunOnMetric("extract_sum_metric(true)", 4), "extract_sum_metric" + type_error + "Sum");
  EXPECT_EQ(b.RunOnMetric("extract_avg_metric()", 2), "");
  EXPECT_EQ(b.RunOnMetric("extract_sum_metric(false)", 3), "");
  EXPECT_EQ(b.RunOnMetric("extract_count_metric(false)", 3), "");
  ASSERT_EQ(Names(b.metrics), "lat,g,unspec,s,lat_sum,lat,lat_avg,unspec_avg,s_sum,s_count");
  EXPECT_EQ(b.metrics.At(8).Sum().AggregationTemporality(), tmetric::AggregationTemporalityCumulative);
  EXPECT_EQ(b.metrics.At(9).Sum().DataPoints().At(0).IntValue(), 10);

  // A histogram without sums appends nothing, and fails nothing.
  tmetric::Metric nosum = b.Histogram("nosum", tmetric::AggregationTemporalityCumulative);
  nosum.Histogram().DataPoints().AppendEmpty().SetCount(3);
  const int before = b.metrics.Len();
  EXPECT_EQ(b.RunOnMetric("extract_sum_metric(true)", before - 1), "");
  EXPECT_EQ(b.metrics.Len(), before);

  EXPECT_EQ(b.RunOnMetric("copy_metric()", 0), "");
  EXPECT_EQ(b.RunOnMetric(R"(copy_metric(name = "lat_copy", unit = "us"))", 0), "");
  // A failing getter ends the call; the copy stays, with the overrides before it.
  const std::string failed = b.RunOnMetric(R"(copy_metric(name = "partial", unit = metadata["missing"]))", 0);
  EXPECT_EQ(failed, "expected string but got nil");
  EXPECT_EQ(b.metrics.At(before + 2).Name(), "partial");
  EXPECT_EQ(b.metrics.At(before + 2).Unit(), "ms");
  tmetric::Metric exact = b.metrics.At(before), renamed = b.metrics.At(before + 1);
  EXPECT_EQ(exact.Name(), "lat");
  EXPECT_EQ(exact.Histogram().DataPoints().Len(), 3);
  EXPECT_EQ(renamed.Name(), "lat_copy");
  EXPECT_EQ(renamed.Unit(), "us");
  EXPECT_EQ(renamed.Histogram().DataPoints().At(0).Sum(), 42);
}

struct ExplicitPercentileCase {
  std::vector<double> bounds;
  std::vector<uint64_t> counts;
  bool has_min;
  double min;
  bool has_max;
  double max;
  double percentile;
  double want;
};
const std::vector<ExplicitPercentileCase> kExplicitPercentiles = {
#define QUARNEL_PERCENTILE_EXPLICIT
#include "processor/transformprocessor/internal/metrics/percentile_cases.inc"
#undef QUARNEL_PERCENTILE_EXPLICIT
};
struct ExponentialPercentileCase {
  int32_t scale;
  uint64_t zero;
  double threshold;
  int32_t positive_offset;
  std::vector<uint64_t> positive;
  int32_t negative_offset;
  std::vector<uint64_t> negative;
  double percentile;
  double want;
};
const std::vector<ExponentialPercentileCase> kExponentialPercentiles = {
#include "processor/transformprocessor/internal/metrics/percentile_cases.inc"
};

// Against exact values (gen_percentile_cases.py): rationals for explicit
// buckets, 2^((k + r) / 2^s) for exponential ones, at scales -10 to 20,
// with targets inside buckets and on their edges. The code's double
// arithmetic may differ from the rounded exact value by a few units in
// the last place, more where exp and log2 of a large exponent compound.
TEST(PercentileExtraction, EstimatesAgainstExactArithmetic) {
  constexpr double kEps = std::numeric_limits<double>::epsilon();
  for (const ExplicitPercentileCase& c : kExplicitPercentiles) {
    tdata::Owned<tmetric::HistogramDataPoint> p = tmetric::NewHistogramDataPoint();
    uint64_t n = 0;
    for (uint64_t v : c.counts) {
      p->BucketCounts().Append(v);
      n += v;
    }
    for (double v : c.bounds) p->ExplicitBounds().Append(v);
    p->SetCount(n);
    if (c.has_min) p->SetMin(c.min);
    if (c.has_max) p->SetMax(c.max);
    Result<double> got = HistogramPercentile(*p, c.percentile);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    const double scale = std::max(
        {std::abs(c.bounds.front()), std::abs(c.bounds.back()), std::abs(c.min), std::abs(c.max), 1.0});
    EXPECT_NEAR(*got, c.want, 4 * kEps * scale) << "percentile " << c.percentile << " of " << n;
  }
  for (const ExponentialPercentileCase& c : kExponentialPercentiles) {
    tdata::Owned<tmetric::ExponentialHistogramDataPoint> p = tmetric::NewExponentialHistogramDataPoint();
    uint64_t n = c.zero;
    p->SetScale(c.scale);
    p->SetZeroCount(c.zero);
    p->SetZeroThreshold(c.threshold);
    p->Positive().SetOffset(c.positive_offset);
    p->Negative().SetOffset(c.negative_offset);
    for (uint64_t v : c.positive) {
      p->Positive().BucketCounts().Append(v);
      n += v;
    }
    for (uint64_t v : c.negative) {
      p->Negative().BucketCounts().Append(v);
      n += v;
    }
    p->SetCount(n);
    Result<double> got = ExponentialHistogramPercentile(*p, c.percentile);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    const double exponent = std::abs(std::log2(std::abs(c.want) + 1e-300));
    const double tol = std::abs(c.want) < c.threshold * 2 ? 4 * kEps : (8 + 4 * exponent) * kEps * std::abs(c.want);
    EXPECT_NEAR(*got, c.want, tol) << "scale " << c.scale << " percentile " << c.percentile;
  }
}

TEST(PercentileExtraction, WorkedEstimatesAndErrors) {
  auto hist = [](std::vector<double> bounds, std::vector<uint64_t> counts) {
    tdata::Owned<tmetric::HistogramDataPoint> p = tmetric::NewHistogramDataPoint();
    uint64_t n = 0;
    for (uint64_t v : counts) {
      p->BucketCounts().Append(v);
      n += v;
    }
    for (double v : bounds) p->ExplicitBounds().Append(v);
    p->SetCount(n);
    return p;
  };
  auto worked = hist({1, 2, 5}, {1, 2, 3, 4});
  EXPECT_EQ(*HistogramPercentile(*worked, 50), 4);
  auto last_bound = hist({1}, {0, 5});
  EXPECT_EQ(*HistogramPercentile(*last_bound, 10), 1);
  auto negative = hist({-3, 0}, {5, 0, 0});
  EXPECT_EQ(*HistogramPercentile(*negative, 50), -3);
  auto single = hist({}, {4});
  EXPECT_EQ(HistogramPercentile(*single, 50).error(), SkipDataPoint());
  single->SetMin(2);
  single->SetMax(10);
  EXPECT_EQ(*HistogramPercentile(*single, 50), 6);
  auto no_buckets = hist({1}, {});
  EXPECT_EQ(HistogramPercentile(*no_buckets, 50).error(), SkipDataPoint());
  auto malformed = hist({1, 2}, {1, 1});
  EXPECT_EQ(HistogramPercentile(*malformed, 50).error().Message(),
            "calculating histogram percentile: malformed data: bucketCounts length (2) != explicitBounds length (2) "
            "+ 1");
  auto short_counts = hist({1, 2}, {1, 1, 1});
  short_counts->SetCount(10);
  EXPECT_EQ(HistogramPercentile(*short_counts, 50).error().Message(),
            "calculating histogram percentile: malformed data: cumulative count doesn't reach target count "
            "corresponding to percentile. targetCount=5, total count=3");

  // One bucket holding fewer than the point's count: the ratio leaves 0 to 1.
  auto thin = hist({}, {1});
  thin->SetCount(10);
  thin->SetMin(0);
  thin->SetMax(1);
  EXPECT_EQ(HistogramPercentile(*thin, 50).error().Message(),
            "linear interpolation: invalid ratio 5.000000, must be between 0 and 1");

  tdata::Owned<tmetric::ExponentialHistogramDataPoint> e = tmetric::NewExponentialHistogramDataPoint();
  e->SetCount(4);
  e->Positive().BucketCounts().Append(uint64_t{4});
  EXPECT_NEAR(*ExponentialHistogramPercentile(*e, 50), std::sqrt(2.0), 1e-15);
  e->SetCount(5);
  EXPECT_EQ(ExponentialHistogramPercentile(*e, 99).error().Message(),
            "calculating exponential histogram percentile: malformed data: cumulative count doesn't reach target "
            "count corresponding to percentile. targetCount=5, total count=4");
  tdata::Owned<tmetric::ExponentialHistogramDataPoint> z = tmetric::NewExponentialHistogramDataPoint();
  z->SetCount(4);
  z->SetZeroCount(4);
  z->SetZeroThreshold(0.001);
  EXPECT_EQ(*ExponentialHistogramPercentile(*z, 50), 0);
  // Boundaries below the smallest double.
  tdata::Owned<tmetric::ExponentialHistogramDataPoint> tiny = tmetric::NewExponentialHistogramDataPoint();
  tiny->SetCount(1);
  tiny->Positive().SetOffset(-1100);
  tiny->Positive().BucketCounts().Append(uint64_t{1});
  EXPECT_EQ(ExponentialHistogramPercentile(*tiny, 50).error().Message(),
            "logarithmic interpolation: bounds must be positive, got lowerBound=0.000000, upperBound=0.000000");
  // Bucket boundaries that are no longer increasing (beyond the doubles).
  tdata::Owned<tmetric::ExponentialHistogramDataPoint> huge = tmetric::NewExponentialHistogramDataPoint();
  huge->SetCount(1);
  huge->SetScale(-10);
  huge->Negative().SetOffset(5);
  huge->Negative().BucketCounts().Append(uint64_t{1});
  EXPECT_EQ(ExponentialHistogramPercentile(*huge, 50).error().Message(),
            "calculating exponential histogram percentile: malformed negative bucket bounds: absLowerBound (inf) >= "
            "absUpperBound (inf) at histogramIndex=5, scale=-10");
}

TEST(PercentileExtraction, Editor) {
  MetricBatch b;
  tmetric::Metric h = b.Histogram("lat", tmetric::AggregationTemporalityDelta);
  h.SetDescription("D");
  h.SetUnit("ms");
  tmetric::HistogramDataPoint p = h.Histogram().DataPoints().AppendEmpty();
  p.SetCount(10);
  for (double v : {1.0, 2.0, 5.0}) p.ExplicitBounds().Append(v);
  for (uint64_t v : {1u, 2u, 3u, 4u}) p.BucketCounts().Append(v);
  p.Attributes().PutStr("k", "v");
  h.Histogram().DataPoints().AppendEmpty();  // count 0: skipped
  b.Histogram("zeros", tmetric::AggregationTemporalityDelta).Histogram().DataPoints().AppendEmpty();
  b.Gauge("g", {1});
  EXPECT_EQ(b.RunOnMetric("extract_percentile_metric(99.9)", 0), "");
  EXPECT_EQ(b.RunOnMetric(R"(extract_percentile_metric(50.0, "_median"))", 0), "");
  EXPECT_EQ(b.RunOnMetric("extract_percentile_metric(0.00001)", 1), "");
  EXPECT_EQ(b.RunOnMetric("extract_percentile_metric(50.0)", 2), "");
  ASSERT_EQ(Names(b.metrics), "lat,zeros,g,lat_p99.9,lat_median");
  EXPECT_EQ(b.metrics.At(3).Description(), "D (p99.9)");
  EXPECT_EQ(b.metrics.At(4).Description(), "D (p50)");
  EXPECT_EQ(b.metrics.At(4).Unit(), "ms");
  ASSERT_EQ(b.metrics.At(4).Gauge().DataPoints().Len(), 1);
  EXPECT_EQ(b.metrics.At(4).Gauge().DataPoints().At(0).DoubleValue(), 4);
  EXPECT_EQ(b.metrics.At(4).Gauge().DataPoints().At(0).Attributes().Get("k").first.Str(), "v");
  for (const char* bad : {"extract_percentile_metric(0.0)", "extract_percentile_metric(100.0)"}) {
    const std::string got = b.RunOnMetric(bad, 0);
    EXPECT_NE(got.find("percentile must be greater than 0 and less than 100, got "), std::string::npos) << got;
  }
  EXPECT_NE(b.RunOnMetric("extract_percentile_metric(100.0)", 0).find("got 100.000000"), std::string::npos);
  // A malformed point fails the call and appends nothing.
  p.SetCount(20);
  EXPECT_NE(b.RunOnMetric("extract_percentile_metric(90.0)", 0).find("cumulative count doesn't reach"),
            std::string::npos);
  EXPECT_EQ(b.metrics.Len(), 5);
}

TEST(ExponentialToExplicit, Editor) {
  MetricBatch b;
  tmetric::Metric e = b.Add("e");
  e.SetUnit("s");
  e.Metadata().PutStr("m", "x");
  e.SetEmptyExponentialHistogram().SetAggregationTemporality(tmetric::AggregationTemporalityCumulative);
  tmetric::ExponentialHistogramDataPoint p = e.ExponentialHistogram().DataPoints().AppendEmpty();
  p.SetCount(4);
  p.SetSum(40);
  p.Positive().SetOffset(3);
  p.Positive().BucketCounts().Append(uint64_t{4});
  p.Attributes().PutStr("k", "v");
  p.SetTimestamp(tcommon::Timestamp(7));
  tmetric::ExponentialHistogramDataPoint bad = e.ExponentialHistogram().DataPoints().AppendEmpty();
  bad.SetCount(2);
  b.Gauge("g", {1});

  EXPECT_EQ(b.RunOnMetric(R"(convert_exponential_histogram_to_histogram("uniform", [0.0, 10.0]))", 0),
            "converting exponential histogram data point 1: source histogram count 2 does not match bucket count 0");
  EXPECT_EQ(e.Type(), tmetric::MetricTypeExponentialHistogram);
  bad.SetCount(0);
  EXPECT_EQ(b.RunOnMetric(R"(convert_exponential_histogram_to_histogram("uniform", [0.0, 10.0]))", 0), "");
  ASSERT_EQ(e.Type(), tmetric::MetricTypeHistogram);
  EXPECT_EQ(e.Unit(), "s");
  EXPECT_EQ(e.Metadata().Len(), 0);
  EXPECT_EQ(e.Histogram().AggregationTemporality(), tmetric::AggregationTemporalityCumulative);
  tmetric::HistogramDataPoint h = e.Histogram().DataPoints().At(0);
  EXPECT_EQ(h.Count(), 4u);
  EXPECT_EQ(h.Sum(), 40);
  EXPECT_FALSE(h.HasMin());
  EXPECT_EQ(h.Timestamp(), tcommon::Timestamp(7));
  EXPECT_EQ(h.Attributes().Get("k").first.Str(), "v");
  ASSERT_EQ(h.BucketCounts().Len(), 3);
  EXPECT_EQ(h.BucketCounts().At(1), 1u);
  EXPECT_EQ(h.BucketCounts().At(2), 3u);
  EXPECT_EQ(h.ExplicitBounds().At(1), 10);
  EXPECT_EQ(b.RunOnMetric(R"(convert_exponential_histogram_to_histogram("upper", [1.0]))", 1), "");
  EXPECT_EQ(b.metrics.At(1).Type(), tmetric::MetricTypeGauge);

  struct Bind {
    std::string statement, error;
  };
  const std::vector<Bind> binds = {
      {R"(convert_exponential_histogram_to_histogram("upper", []))", "explicit bounds cannot be empty"},
      {R"(convert_exponential_histogram_to_histogram("upper", [1.0, 1.0]))",
       "explicit bounds are not strictly increasing at index 1: 1 <= 1"},
      {R"(convert_exponential_histogram_to_histogram("Uniform", [1.0]))", R"(invalid distribution "Uniform")"},
  };
  for (const Bind& c : binds) {
    const std::string got = b.RunOnMetric(c.statement, 0);
    EXPECT_EQ(got.rfind("bind: ", 0), 0u) << got;
    EXPECT_NE(got.find(c.error), std::string::npos) << got;
  }
  // An empty mode is "random".
  EXPECT_EQ(b.RunOnMetric(R"(convert_exponential_histogram_to_histogram("", [1.0]))", 0), "");
}

TEST(ScaleMetric, ValuesUnitsAndSaturation) {
  MetricBatch b;
  tmetric::Metric g = b.Gauge("g", {3, 0.5, -3});
  g.Gauge().DataPoints().AppendEmpty();  // no value
  tmetric::Metric big = b.Gauge("big", {0x1p62, -0x1p62});
  big.Gauge().DataPoints().At(0).SetIntValue(int64_t{1} << 62);
  big.Gauge().DataPoints().At(1).SetIntValue(-(int64_t{1} << 62));
  tmetric::Metric h = b.Histogram("h", tmetric::AggregationTemporalityDelta);
  tmetric::HistogramDataPoint hp = h.Histogram().DataPoints().AppendEmpty();
  hp.ExplicitBounds().Append(1.0, 5.0);
  hp.BucketCounts().Append(uint64_t{1}, uint64_t{2}, uint64_t{3});
  hp.SetMin(0.5);
  hp.Exemplars().AppendEmpty().SetIntValue(int64_t{1} << 62);
  b.Summary("s", 1);
  b.Add("empty");
  tmetric::Metric e = b.Add("e");
  e.SetEmptyExponentialHistogram();

  EXPECT_EQ(b.RunOnMetric(R"(scale_metric(1000.0, "ms"))", 0), "");
  EXPECT_EQ(g.Unit(), "ms");
  EXPECT_EQ(g.Gauge().DataPoints().At(0).IntValue(), 3000);
  EXPECT_EQ(g.Gauge().DataPoints().At(1).DoubleValue(), 500);
  EXPECT_EQ(g.Gauge().DataPoints().At(3).ValueType(), tmetric::NumberDataPointValueTypeEmpty);
  EXPECT_EQ(b.RunOnMetric("scale_metric(0.0005)", 0), "");
  EXPECT_EQ(g.Gauge().DataPoints().At(0).IntValue(), 1);
  EXPECT_EQ(g.Gauge().DataPoints().At(2).IntValue(), -1);

  // Products beyond the 64-bit range saturate; a NaN product gives 0.
  EXPECT_EQ(b.RunOnMetric("scale_metric(4.0)", 1), "");
  EXPECT_EQ(big.Gauge().DataPoints().At(0).IntValue(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(big.Gauge().DataPoints().At(1).IntValue(), std::numeric_limits<int64_t>::min());

  EXPECT_EQ(b.RunOnMetric("scale_metric(1000.0)", 2), "");
  EXPECT_EQ(hp.ExplicitBounds().At(0), 1000);
  EXPECT_EQ(hp.ExplicitBounds().At(1), 5000);
  EXPECT_EQ(hp.BucketCounts().At(2), 3u);
  EXPECT_FALSE(hp.HasSum());
  EXPECT_EQ(hp.Min(), 500);
  EXPECT_EQ(hp.Exemplars().At(0).IntValue(), std::numeric_limits<int64_t>::max());

  EXPECT_EQ(b.RunOnMetric("scale_metric(2.0)", 3), "");
  tmetric::SummaryDataPoint sp = b.metrics.At(3).Summary().DataPoints().At(0);
  EXPECT_EQ(sp.Sum(), 5);
  EXPECT_EQ(sp.Count(), 10u);
  EXPECT_EQ(sp.QuantileValues().At(1).Value(), 14);
  EXPECT_EQ(sp.QuantileValues().At(1).Quantile(), 0.99);

  EXPECT_EQ(b.RunOnMetric(R"(scale_metric(2.0, "x"))", 4), "unsupported metric type: 'Empty'");
  EXPECT_EQ(b.RunOnMetric(R"(scale_metric(2.0, "x"))", 5),
            "exponential histograms are not supported by the 'scale_metric' function");
  EXPECT_EQ(e.Unit(), "");
  const std::string unit_error = b.RunOnMetric(R"(scale_metric(2.0, metadata["missing"]))", 0);
  EXPECT_EQ(unit_error.rfind("could not get unit from ScaleArguments: ", 0), 0u) << unit_error;
  EXPECT_EQ(g.Unit(), "ms");
  EXPECT_EQ(b.RunOnMetric("scale_metric(2.0, description)", 5),
            "exponential histograms are not supported by the 'scale_metric' function");
}

TEST(MergeHistogramBuckets, RemoveAndLimit) {
  MetricBatch b;
  auto add = [&](std::vector<double> bounds, std::vector<uint64_t> counts) {
    tmetric::Metric h = b.Histogram("h", tmetric::AggregationTemporalityDelta);
    tmetric::HistogramDataPoint p = h.Histogram().DataPoints().AppendEmpty();
    for (double v : bounds) p.ExplicitBounds().Append(v);
    for (uint64_t v : counts) p.BucketCounts().Append(v);
    p.Attributes().PutDouble("t", 2.5);
    return p;
  };
  auto text = [](tmetric::HistogramDataPoint p) {
    std::string out;
    for (int i = 0; i < p.ExplicitBounds().Len(); ++i) out += fmt::format("{} ", p.ExplicitBounds().At(i));
    out += "|";
    for (int i = 0; i < p.BucketCounts().Len(); ++i) out += fmt::format(" {}", p.BucketCounts().At(i));
    return out;
  };
  const std::vector<double> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<uint64_t> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  struct Case {
    std::vector<double> bounds;
    std::vector<uint64_t> counts;
    std::string statement;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{1, 2, 5}, {1, 2, 3, 4}, "merge_histogram_buckets(2.0)", "1 5 | 1 5 4"},
      {{1, 2, 5}, {1, 2, 3, 4}, "merge_histogram_buckets(2.0000000000001)", "1 5 | 1 5 4"},
      {{1, 2, 5}, {1, 2, 3, 4}, "merge_histogram_buckets(2.001)", "1 2 5 | 1 2 3 4"},
      {{1, 2, 5}, {1, 2, 3, 4}, R"(merge_histogram_buckets(5, "remove_explicit_bound"))", "1 2 | 1 2 7"},
      {{1, 2}, {1, 2}, "merge_histogram_buckets(2.0)", "1 2 | 1 2"},
      {nine, ten, R"(merge_histogram_buckets(3, "limit_buckets"))", "4 8 | 10 26 19"},
      {nine, ten, R"(merge_histogram_buckets(5, "limit_buckets"))", "2 4 6 8 | 3 7 11 15 19"},
      {nine, ten, R"(merge_histogram_buckets(9, "limit_buckets"))", "2 4 6 8 | 3 7 11 15 19"},
      {nine, ten, R"(merge_histogram_buckets(10, "limit_buckets"))", "1 2 3 4 5 6 7 8 9 | 1 2 3 4 5 6 7 8 9 10"},
      {nine, ten, R"(merge_histogram_buckets(1, "limit_buckets"))", "| 55"},
      {{5, 3}, {1, 2, 3}, R"(merge_histogram_buckets(2, "limit_buckets"))", "5 3 | 1 2 3"},
      {{1, 2, 5},
       {1, 2, 3, 4},
       R"(merge_histogram_buckets(attributes["t"], "limit_buckets"))",
       "target_value must be a positive integer when method is \"limit_buckets\", got 2.5"},
      {{1, 2, 5}, {1, 2, 3, 4}, R"(merge_histogram_buckets(attributes["none"]))", "target_value must not be nil"},
  };
  for (const Case& c : cases) {
    tmetric::HistogramDataPoint p = add(c.bounds, c.counts);
    const std::string err = b.RunOnPoints(c.statement, b.metrics.Len() - 1);
    EXPECT_EQ(err.empty() ? text(p) : err, c.want) << c.statement;
  }
  for (const auto& [statement, error] : std::vector<std::pair<std::string, std::string>>{
           {R"(merge_histogram_buckets(2.5, "limit_buckets"))",
            "target_value must be a positive integer when method is \"limit_buckets\", got 2.5"},
           {R"(merge_histogram_buckets(0, "limit_buckets"))",
            "target_value must be a positive integer when method is \"limit_buckets\", got 0"},
           {R"(merge_histogram_buckets(nil))", "target_value must not be nil"},
           {R"(merge_histogram_buckets(2, "merge"))",
            R"(unsupported method "merge", expected "remove_explicit_bound" or "limit_buckets")"},
       }) {
    const std::string got = b.RunOnPoints(statement, 0);
    EXPECT_EQ(got.rfind("bind: ", 0), 0u) << got;
    EXPECT_NE(got.find(error), std::string::npos) << got;
  }
  // Points of other kinds are left alone.
  b.Gauge("g", {1});
  EXPECT_EQ(b.RunOnPoints("merge_histogram_buckets(1.0)", b.metrics.Len() - 1), "");
}

// The points of a metric as "attrs=value@start" texts, in order.
std::string PointsText(tmetric::Metric m) {
  std::string out;
  auto number = [&](tmetric::NumberDataPointSlice ps) {
    for (int i = 0; i < ps.Len(); ++i) {
      tmetric::NumberDataPoint p = ps.At(i);
      std::string attrs;
      p.Attributes().Range([&](std::string_view k, const tcommon::Value& v) {
        attrs += std::string(k) + ":" + v.AsString() + " ";
        return true;
      });
      const std::string v = p.ValueType() == tmetric::NumberDataPointValueTypeInt ? std::to_string(p.IntValue())
                            : p.ValueType() == tmetric::NumberDataPointValueTypeDouble
                                ? fmt::format("{:.1f}", p.DoubleValue())
                                : "none";
      out += (out.empty() ? "" : "; ") + attrs + "=" + v + "@" +
             std::to_string(static_cast<uint64_t>(p.StartTimestamp()));
    }
  };
  if (m.Type() == tmetric::MetricTypeGauge) number(m.Gauge().DataPoints());
  if (m.Type() == tmetric::MetricTypeSum) number(m.Sum().DataPoints());
  return out;
}

TEST(MetricAggregation, NumberPoints) {
  struct Point {
    std::vector<std::pair<std::string, std::string>> attrs;
    double value;
    uint64_t ts = 10, start = 0;
    bool as_double = false;
  };
  struct Case {
    std::string name;
    tmetric::MetricType type;
    tmetric::AggregationTemporality temporality;
    std::vector<Point> points;
    std::string statement;
    std::string want;
  };
  const std::vector<Point> pods = {{{{"host", "a"}, {"pod", "1"}}, 3}, {{{"host", "a"}, {"pod", "2"}}, 5}};
  const std::vector<Point> ints = {{{}, 1}, {{}, 2}, {{}, 4}};
  const std::vector<Point> four = {{{}, 1}, {{}, 2}, {{}, 4}, {{}, 7}};
  const std::vector<Point> floats = {
      {{}, 1, 10, 0, true}, {{}, 2, 10, 0, true}, {{}, 4, 10, 0, true}, {{}, 7, 10, 0, true}};
  const auto gauge = tmetric::MetricTypeGauge;
  const auto none = tmetric::AggregationTemporalityUnspecified;
  const std::vector<Case> cases = {
      {"sum", gauge, none, pods, R"(aggregate_on_attributes("sum", ["host"]))", "host:a =8@0"},
      {"mean", gauge, none, pods, R"(aggregate_on_attributes("mean", ["host"]))", "host:a =4@0"},
      {"median of two", gauge, none, pods, R"(aggregate_on_attributes("median", ["host"]))", "host:a =4@0"},
      {"count", gauge, none, pods, R"(aggregate_on_attributes("count", ["host"]))", "host:a =2@0"},
      {"max", gauge, none, pods, R"(aggregate_on_attributes("max", ["host"]))", "host:a =5@0"},
      {"min", gauge, none, pods, R"(aggregate_on_attributes("min", ["host"]))", "host:a =3@0"},
      {"median odd", gauge, none, ints, R"(aggregate_on_attributes("median"))", "=2@0"},
      {"median even", gauge, none, four, R"(aggregate_on_attributes("median"))", "=3@0"},
      {"median floats", gauge, none, floats, R"(aggregate_on_attributes("median"))", "=3.0@0"},
      {"mean floats", gauge, none, floats, R"(aggregate_on_attributes("mean"))", "=3.5@0"},
      {"count of one", gauge, none, {{{}, 9}}, R"(aggregate_on_attributes("count"))", "=1@0"},
      {"count of one double", gauge, none, {{{}, 9, 10, 0, true}}, R"(aggregate_on_attributes("count"))", "=1.0@0"},
      {"timestamps apart",
       gauge,
       none,
       {{{}, 1, 10}, {{}, 2, 20}},
       R"(aggregate_on_attributes("sum", []))",
       "=1@0; =2@0"},
      {"no list keeps attributes", gauge, none, pods, R"(aggregate_on_attributes("sum"))",
       "host:a pod:1 =3@0; host:a pod:2 =5@0"},
      {"empty list drops all", gauge, none, pods, R"(aggregate_on_attributes("sum", []))", "=8@0"},
      {"cumulative starts merge",
       tmetric::MetricTypeSum,
       tmetric::AggregationTemporalityCumulative,
       {{{}, 1, 10, 100}, {{}, 2, 10, 50}},
       R"(aggregate_on_attributes("sum"))",
       "=3@50"},
      {"delta starts apart",
       tmetric::MetricTypeSum,
       tmetric::AggregationTemporalityDelta,
       {{{}, 1, 10, 100}, {{}, 2, 10, 50}},
       R"(aggregate_on_attributes("sum"))",
       "=1@100; =2@50"},
      // An integer group reads a double member truncated and saturated.
      {"saturated member",
       gauge,
       none,
       {{{}, 1}, {{}, 1e300, 10, 0, true}, {{}, -2.9, 10, 0, true}},
       R"(aggregate_on_attributes("max"))",
       "=9223372036854775807@0"},
      {"truncated member",
       gauge,
       none,
       {{{}, 1}, {{}, -2.9, 10, 0, true}},
       R"(aggregate_on_attributes("min"))",
       "=-2@0"},
      {"value rewrite",
       gauge,
       none,
       {{{{"k", "a"}}, 1}, {{{"k", "b"}}, 2}, {{{"k", "d"}}, 4}},
       R"(aggregate_on_attribute_value("sum", "k", ["a", "b"], "c"))",
       "k:c =3@0; k:d =4@0"},
      {"value rewrite chains",
       gauge,
       none,
       {{{{"k", "a"}}, 1}, {{{"k", "b"}}, 2}},
       R"(aggregate_on_attribute_value("sum", "k", ["a", "b"], "b"))",
       "k:b =3@0"},
  };
  for (const Case& c : cases) {
    MetricBatch b;
    tmetric::Metric m = b.Add("m");
    m.Metadata().PutStr("x", "y");
    tmetric::NumberDataPointSlice ps;
    if (c.type == tmetric::MetricTypeGauge) {
      ps = m.SetEmptyGauge().DataPoints();
    } else {
      m.SetEmptySum().SetAggregationTemporality(c.temporality);
      ps = m.Sum().DataPoints();
    }
    for (const Point& p : c.points) {
      tmetric::NumberDataPoint d = ps.AppendEmpty();
      for (const auto& [k, v] : p.attrs) d.Attributes().PutStr(k, v);
      if (p.as_double) {
        d.SetDoubleValue(p.value);
      } else {
        d.SetIntValue(static_cast<int64_t>(p.value));
      }
      d.SetTimestamp(tcommon::Timestamp(p.ts));
      d.SetStartTimestamp(tcommon::Timestamp(p.start));
    }
    EXPECT_EQ(b.RunOnMetric(c.statement, 0), "") << c.name;
    EXPECT_EQ(PointsText(m), c.want) << c.name;
    EXPECT_EQ(m.Metadata().Len(), 0) << c.name;
    EXPECT_EQ(m.Type(), c.type) << c.name;
  }
}

// Group keys write numbers in their shortest form: 1 and 1.0 are alike; a
// value JSON cannot write still keeps its point apart.
TEST(MetricAggregation, AttributeValuesInKeys) {
  MetricBatch b;
  tmetric::Metric g = b.Gauge("g", {1, 2, 4, 8, 16});
  tmetric::NumberDataPointSlice ps = g.Gauge().DataPoints();
  ps.At(0).Attributes().PutInt("k", 1);
  ps.At(1).Attributes().PutDouble("k", 1.0);
  ps.At(2).Attributes().PutDouble("k", std::nan(""));
  ps.At(3).Attributes().PutStr("k", "NaN");
  ps.At(4).Attributes().PutEmptyMap("k").PutStr("z", "1");
  EXPECT_EQ(b.RunOnMetric(R"(aggregate_on_attributes("sum"))", 0), "");
  EXPECT_EQ(PointsText(g), "k:1 =3@0; k:NaN =4@0; k:NaN =8@0; k:{\"z\":\"1\"} =16@0");
}

TEST(MetricAggregation, HistogramsSummariesAndErrors) {
  MetricBatch b;
  tmetric::Metric h = b.Histogram("h", tmetric::AggregationTemporalityCumulative);
  for (uint64_t c : {3u, 0u, 4u}) {
    tmetric::HistogramDataPoint p = h.Histogram().DataPoints().AppendEmpty();
    p.Attributes().PutInt("n", static_cast<int64_t>(c));
    p.SetCount(c);
    p.SetSum(1.5 * c);
    p.SetMin(c);
    p.SetMax(c);
    p.ExplicitBounds().Append(1.0);
    p.BucketCounts().Append(c, uint64_t{1});
    p.Exemplars().AppendEmpty().SetIntValue(static_cast<int64_t>(c));
    p.SetStartTimestamp(tcommon::Timestamp(100 - c));
  }
  h.Histogram().DataPoints().At(2).BucketCounts().Append(uint64_t{5});  // a longer member
  EXPECT_EQ(b.RunOnMetric(R"(aggregate_on_attributes("sum", []))", 0), "");
  ASSERT_EQ(h.Histogram().DataPoints().Len(), 1);
  tmetric::HistogramDataPoint p = h.Histogram().DataPoints().At(0);
  EXPECT_EQ(p.Count(), 7u);
  EXPECT_EQ(p.Sum(), 10.5);
  EXPECT_EQ(p.Min(), 3);
  EXPECT_EQ(p.Max(), 4);
  ASSERT_EQ(p.BucketCounts().Len(), 3);
  EXPECT_EQ(p.BucketCounts().At(0), 7u);
  EXPECT_EQ(p.BucketCounts().At(1), 2u);
  EXPECT_EQ(p.BucketCounts().At(2), 5u);
  EXPECT_EQ(p.Exemplars().Len(), 2);  // the empty member's went with it
  EXPECT_EQ(p.StartTimestamp(), tcommon::Timestamp(96));

  tmetric::Metric e = b.Add("e");
  e.SetEmptyExponentialHistogram().SetAggregationTemporality(tmetric::AggregationTemporalityDelta);
  for (int off : {0, -1}) {
    tmetric::ExponentialHistogramDataPoint q = e.ExponentialHistogram().DataPoints().AppendEmpty();
    q.Positive().SetOffset(off);
    if (off == 0) {
      q.Positive().BucketCounts().Append(uint64_t{1}, uint64_t{1});
    } else {
      q.Positive().BucketCounts().Append(uint64_t{2}, uint64_t{3});
    }
    q.SetCount(off == 0 ? 2 : 5);
    q.SetZeroCount(1);
  }
  EXPECT_EQ(b.RunOnMetric(R"(aggregate_on_attributes("sum"))", 1), "");
  ASSERT_EQ(e.ExponentialHistogram().DataPoints().Len(), 1);
  tmetric::ExponentialHistogramDataPoint q = e.ExponentialHistogram().DataPoints().At(0);
  EXPECT_EQ(q.Positive().Offset(), -1);
  ASSERT_EQ(q.Positive().BucketCounts().Len(), 3);
  EXPECT_EQ(q.Positive().BucketCounts().At(0), 2u);
  EXPECT_EQ(q.Positive().BucketCounts().At(1), 4u);
  EXPECT_EQ(q.Positive().BucketCounts().At(2), 1u);
  EXPECT_EQ(q.ZeroCount(), 2u);
  EXPECT_EQ(q.Count(), 7u);

  b.Summary("s", 2);
  EXPECT_EQ(b.RunOnMetric(R"(aggregate_on_attributes("sum", []))", 2),
            "aggregate_on_attributes does not support aggregating Summary metrics");
  EXPECT_EQ(b.RunOnMetric(R"(aggregate_on_attribute_value("sum", "i", ["0", "1"], "x"))", 2),
            "aggregate_on_attribute_value does not support aggregating Summary metrics");
  EXPECT_EQ(b.metrics.At(2).Summary().DataPoints().Len(), 2);
  EXPECT_EQ(b.metrics.At(2).Summary().DataPoints().At(0).Attributes().Get("i").first.Int(), 0);
  const std::string bad = b.RunOnMetric(R"(aggregate_on_attributes("avg"))", 0);
  EXPECT_NE(bad.find("invalid aggregation function: 'unsupported function: 'avg'', valid options: sum, mean, min, "
                     "max, median, count"),
            std::string::npos)
      << bad;
}

TEST(MetricOwnFunctions, NamesAndRecordCheck) {
  std::vector<std::string> names;
  for (const auto& f : MetricOwnFunctions()) names.push_back(f->Name());
  for (const auto& f : DataPointOwnFunctions()) names.push_back(f->Name());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "convert_gauge_to_sum", "convert_sum_to_gauge", "convert_summary_quantile_val_to_gauge",
                       "copy_metric", "extract_sum_metric", "extract_count_metric", "extract_avg_metric",
                       "extract_percentile_metric", "convert_exponential_histogram_to_histogram", "scale_metric",
                       "aggregate_on_attributes", "aggregate_on_attribute_value", "convert_summary_count_val_to_sum",
                       "convert_summary_sum_val_to_sum", "merge_histogram_buckets"}));
  tsl::Arguments wrong(std::vector<tsl::ParamSpec>{});
  static const std::vector<tsl::ParamSpec> kOther = {{"X", "string"}};
  tsl::Arguments other(kOther);
  Result<tsl::ExprFunc<MetricK>> r = MetricOwnFunctions()[9]->CreateFunction(tsl::FunctionContext{}, &other);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "ScaleMetricFactory args must be of type *ScaleArguments");
}

}  // namespace
}  // namespace quarnel::transformprocessor::metrics
