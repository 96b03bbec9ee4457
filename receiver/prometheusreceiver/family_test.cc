/*
 * Drives MetricFamily with hand-made samples and checks the metric records it writes. Most tests
 * build a FamilyFixture, construct a family from a sample name and the fixture's metadata store,
 * feed samples with AddSeries, then call AppendMetric and read the result back from the fixture's
 * slice. Samples that share a series hash meet in one group, and a group becomes at most one data
 * point. The later tests reuse a family through Reset and destroy it before reading, so they cover
 * grouping, attribute and text ownership across uses. The last ones check the label and suffix
 * helpers on their own.
 */
#include "receiver/prometheusreceiver/family.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace quarnel::prometheusreceiver {
namespace {

using promengine::textparse::MetricType;
// Sample times go in as milliseconds and come out as nanoseconds, so expected timestamps are kTs *
// 1000000.
constexpr int64_t kTs = 1700000000000;
// Turns a timestamp into a plain integer so that EXPECT_EQ compares it with a nanosecond literal.
uint64_t Ns(tcommon::Timestamp t) { return static_cast<uint64_t>(t); }

// Member order matters here: logger is built from logs and ms from md, and members are initialised
// in the order they are declared. Tests that call AppendMetric more than once on one fixture find
// the records in ms in call order.
struct FamilyFixture {
  scrape::MetadataStore store;
  std::shared_ptr<ObserverCore> logs = std::make_shared<ObserverCore>();
  Logger logger{logs};
  tmetric::Metrics md = tmetric::NewMetrics();
  tmetric::MetricSlice ms = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics();

  FamilyFixture() {
    // Keys are family names without a sample suffix, so a lookup for http_bucket has to reach
    // "http". The unit "seconds" is expected back as "s".
    store.Set("http", {MetricType::Histogram, "latency", "seconds"});
    store.Set("rpc", {MetricType::Summary, "rpc latency", ""});
    store.Set("foo", {MetricType::Counter, "foos", ""});
    store.Set("gh", {MetricType::GaugeHistogram, "", ""});
    store.Set("native", {MetricType::Histogram, "", ""});
  }
  // The labels le and x are present even when left empty. Tests that expect no attributes
  // therefore also show that a label with an empty value does not become one.
  static labels::Labels L(std::string_view name, std::string_view le = "", std::string_view extra = "") {
    return labels::Labels{{"__name__", std::string(name)}, {"le", std::string(le)}, {"x", std::string(extra)}};
  }
};

// One classic histogram group: buckets (le, cumulative count), then _count
// and _sum.
struct HistogramCase {
  std::string_view name;
  std::vector<std::pair<std::string, double>> buckets;
  // With nullopt no _count sample is sent, which differs from sending a count of 0.
  std::optional<double> count;
  double sum;
  // Whether a data point is expected. When false, bounds and counts are not looked at.
  bool point;
  std::vector<double> bounds{};
  std::vector<uint64_t> counts{};
  // The log message expected for a dropped group; when empty, the log is not checked.
  std::string_view dropped_log{};
};

// Cumulative bucket counts must come out as per-bucket counts, with the last bucket filled from
// _count. Groups whose counts contradict each other must give no point and one log line that names
// the series.
TEST(MetricFamily, ClassicHistogramBuckets) {
  // First case traced: cumulative 1, 3 and a total of 4 give 1, 3-1=2 and 4-3=1, with bounds 0.5
  // and 1 only, as +Inf is implied. Without a +Inf bucket and with a total of 7, the last bucket
  // is 7-3=4. A count of 5 with no buckets gives a single bucket of 5 and no bounds.
  const HistogramCase cases[] = {
      {"+Inf bucket from the total", {{"0.5", 1}, {"1", 3}, {"+Inf", 4}}, 4, 10, true, {0.5, 1}, {1, 2, 1}},
      {"no +Inf bucket keeps every bound", {{"0.5", 1}, {"1", 3}}, 7, 10, true, {0.5, 1}, {1, 2, 4}},
      {"buckets given out of order", {{"+Inf", 4}, {"1", 3}, {"0.5", 1}}, 4, 1, true, {0.5, 1}, {1, 2, 1}},
      {"only a count", {}, 5, 1, true, {}, {5}},
      {"no _count writes nothing", {{"0.5", 1}, {"+Inf", 1}}, std::nullopt, 1, false},
      {"decreasing counts",
       {{"0.5", 2}, {"1", 1}, {"+Inf", 2}},
       2,
       1,
       false,
       {},
       {},
       "dropping histogram datapoint with NaN or decreasing bucket counts"},
      {"negative first bucket",
       {{"0.5", -1}, {"+Inf", 2}},
       2,
       1,
       false,
       {},
       {},
       "dropping histogram datapoint with NaN or decreasing bucket counts"},
      {"NaN bucket",
       {{"0.5", std::nan("")}, {"+Inf", 2}},
       2,
       1,
       false,
       {},
       {},
       "dropping histogram datapoint with NaN or decreasing bucket counts"},
      {"count below the largest bucket",
       {{"0.5", 1}, {"1", 5}, {"+Inf", 5}},
       3,
       1,
       false,
       {},
       {},
       "dropping histogram datapoint with count that is NaN or below the largest bucket count"},
  };
  for (const HistogramCase& c : cases) {
    SCOPED_TRACE(c.name);
    FamilyFixture f;
    // The family is built from a sample name with its suffix; the two checks below show that it
    // resolves to the "http" histogram.
    MetricFamily fam("http_bucket", &f.store, f.logger, false);
    ASSERT_EQ(fam.Type(), tmetric::MetricTypeHistogram);
    ASSERT_EQ(fam.Name(), "http");
    for (const auto& [le, v] : c.buckets) {
      // AddSeries returns an Error that tests true on failure, so ASSERT_FALSE means the sample
      // was accepted. Contradictory counts are accepted here too and are only found when
      // AppendMetric looks at the whole group.
      ASSERT_FALSE(fam.AddSeries(1, "http_bucket", f.L("http_bucket", le), kTs, v));
    }
    if (c.count) {
      ASSERT_FALSE(fam.AddSeries(1, "http_count", f.L("http_count"), kTs, *c.count));
    }
    // Hash 1 is used for the buckets, the count and the sum, which is what joins them into one
    // group.
    ASSERT_FALSE(fam.AddSeries(1, "http_sum", f.L("http_sum"), kTs, c.sum));
    fam.AppendMetric(f.ms, false);
    if (!c.point) {
      // A family without a usable point must not leave an empty metric record in the slice.
      EXPECT_EQ(f.ms.Len(), 0);
      if (!c.dropped_log.empty()) {
        auto logged = f.logs->WithMessage(c.dropped_log);
        ASSERT_EQ(logged.size(), 1u);
        // The labels of the group's first sample.
        std::string labels_text;
        for (const Field& field : logged[0].fields) {
          if (field.key == "labels") labels_text = field.value.AsString();
        }
        // The expected text still holds the le of the first bucket sent: the log shows the raw
        // labels of that sample and not the filtered attributes.
        EXPECT_EQ(labels_text, f.L("http_bucket", c.buckets[0].first).String());
      }
      continue;
    }
    ASSERT_EQ(f.ms.Len(), 1);
    tmetric::Metric m = f.ms.At(0);
    EXPECT_EQ(m.Name(), "http");
    EXPECT_EQ(m.Unit(), "s");
    EXPECT_EQ(m.Description(), "latency");
    EXPECT_EQ(m.Metadata().Get("prometheus.type").first.Str(), "histogram");
    EXPECT_EQ(m.Histogram().AggregationTemporality(), tmetric::AggregationTemporalityCumulative);
    tmetric::HistogramDataPoint p = m.Histogram().DataPoints().At(0);
    std::vector<double> bounds;
    for (int i = 0; i < p.ExplicitBounds().Len(); ++i) bounds.push_back(p.ExplicitBounds().At(i));
    std::vector<uint64_t> counts;
    for (int i = 0; i < p.BucketCounts().Len(); ++i) counts.push_back(p.BucketCounts().At(i));
    EXPECT_EQ(bounds, c.bounds);
    EXPECT_EQ(counts, c.counts);
    // Dereferencing count is fine here because each case that expects a point also sets a count.
    EXPECT_EQ(p.Count(), static_cast<uint64_t>(*c.count));
    EXPECT_EQ(p.Sum(), c.sum);
    EXPECT_EQ(Ns(p.Timestamp()), static_cast<uint64_t>(kTs) * 1000000);
    // The name and le are not attributes of a histogram point, and the empty x is dropped.
    EXPECT_EQ(p.Attributes().Len(), 0);
  }
}

// One stale member marks the whole point as having no recorded value. The histogram gets its
// marker through _sum and the summary through _count, so either route has to work, and real values
// already stored in the group must not leak out.
TEST(MetricFamily, StaleHistogramAndSummaryHaveNoRecordedValue) {
  FamilyFixture f;
  MetricFamily h("http_bucket", &f.store, f.logger, false);
  ASSERT_FALSE(h.AddSeries(1, "http_bucket", f.L("http_bucket", "1"), kTs, 3));
  ASSERT_FALSE(h.AddSeries(1, "http_count", f.L("http_count"), kTs, 3));
  ASSERT_FALSE(h.AddSeries(1, "http_sum", f.L("http_sum"), kTs, StaleNaN()));
  h.AppendMetric(f.ms, false);
  MetricFamily s("rpc", &f.store, f.logger, false);
  labels::Labels q{{"__name__", "rpc"}, {"quantile", "0.5"}};
  ASSERT_FALSE(s.AddSeries(2, "rpc", q, kTs, 7));
  ASSERT_FALSE(s.AddSeries(2, "rpc_count", f.L("rpc_count"), kTs, StaleNaN()));
  // Both families append to the same slice, so the histogram is record 0 and the summary is record
  // 1.
  s.AppendMetric(f.ms, false);
  ASSERT_EQ(f.ms.Len(), 2);
  tmetric::HistogramDataPoint hp = f.ms.At(0).Histogram().DataPoints().At(0);
  EXPECT_TRUE(hp.Flags().NoRecordedValue());
  // The layout survives staleness: the bound 1 still gives two buckets, but the 3 that was sent is
  // not written.
  ASSERT_EQ(hp.BucketCounts().Len(), 2);
  EXPECT_EQ(hp.BucketCounts().At(0) + hp.BucketCounts().At(1), 0u);
  EXPECT_EQ(hp.Count(), 0u);
  tmetric::SummaryDataPoint sp = f.ms.At(1).Summary().DataPoints().At(0);
  EXPECT_TRUE(sp.Flags().NoRecordedValue());
  ASSERT_EQ(sp.QuantileValues().Len(), 1);
  EXPECT_EQ(sp.QuantileValues().At(0).Quantile(), 0.5);
  // The quantile 0.5 is still listed, while its value 7 is replaced by 0.
  EXPECT_EQ(sp.QuantileValues().At(0).Value(), 0);
}

// Quantiles must come out in ascending order whatever order they arrive in, and _created must set
// the start time without becoming a point of its own.
TEST(MetricFamily, SummaryQuantilesSortedWithStartTime) {
  FamilyFixture f;
  MetricFamily s("rpc", &f.store, f.logger, false);
  // Sent as 0.9 and then 0.5, so output in arrival order would fail the checks below.
  for (auto [q, v] : {std::pair{"0.9", 9.0}, std::pair{"0.5", 5.0}}) {
    ASSERT_FALSE(s.AddSeries(2, "rpc", labels::Labels{{"__name__", "rpc"}, {"quantile", q}, {"a", "b"}}, kTs, v));
  }
  // These samples lack the label a but share hash 2. The point still has a=b at the end, because a
  // group takes its attributes from its first sample.
  ASSERT_FALSE(s.AddSeries(2, "rpc_sum", f.L("rpc_sum"), kTs, 14));
  ASSERT_FALSE(s.AddSeries(2, "rpc_count", f.L("rpc_count"), kTs, 2));
  ASSERT_FALSE(s.AddSeries(2, "rpc_created", f.L("rpc_created"), kTs, 1700000000.25));
  s.AppendMetric(f.ms, false);
  ASSERT_EQ(f.ms.Len(), 1);
  tmetric::SummaryDataPoint p = f.ms.At(0).Summary().DataPoints().At(0);
  EXPECT_EQ(p.Count(), 2u);
  EXPECT_EQ(p.Sum(), 14);
  // _created is in seconds: 1700000000.25 s is 1700000000250000000 ns, so the fraction must not be
  // lost.
  EXPECT_EQ(Ns(p.StartTimestamp()), 1700000000250000000u);
  ASSERT_EQ(p.QuantileValues().Len(), 2);
  EXPECT_EQ(p.QuantileValues().At(0).Quantile(), 0.5);
  EXPECT_EQ(p.QuantileValues().At(1).Value(), 9);
  EXPECT_EQ(p.Attributes().Len(), 1);  // a, not quantile
}

// Covers the errors AddSeries returns at once, in contrast to the count checks that wait for
// AppendMetric.
TEST(MetricFamily, BoundErrorsAndInconsistentTimestamps) {
  FamilyFixture f;
  MetricFamily h("http_bucket", &f.store, f.logger, false);
  EXPECT_EQ(h.AddSeries(1, "http_bucket", f.L("http_bucket"), kTs, 1).Message(),
            "'le' label on histogram metric is missing or empty");
  // Only the presence of an error is checked for a bound that does not parse, not its text.
  EXPECT_TRUE(h.AddSeries(1, "http_bucket", f.L("http_bucket", "abc"), kTs, 1));
  // The two samples rejected above have already fixed the group's time at kTs, so a count one
  // millisecond later is refused.
  EXPECT_EQ(h.AddSeries(1, "http_count", f.L("http_count"), kTs + 1, 1).Message(),
            "inconsistent timestamps on metric points for metric http_count");
  MetricFamily s("rpc", &f.store, f.logger, false);
  // This label set has no quantile label at all, whereas the histogram check above had an le that
  // was present but empty. Both give the same kind of message.
  EXPECT_EQ(s.AddSeries(2, "rpc", f.L("rpc"), kTs, 1).Message(),
            "'quantile' label on summary metric is missing or empty");
}

// Type, family name and Prometheus type text follow from the sample name, the stored metadata and
// the native flag together.
TEST(MetricFamily, TypesFromMetadata) {
  struct Case {
    std::string_view metric;
    bool native;
    tmetric::MetricType type;
    std::string_view family, prom_type;
  };
  // A counter keeps _total in its family name, and foo_created joins that same family. A name
  // without metadata becomes a gauge of type "unknown". The fixture stores nothing for "up", yet
  // it is known as a gauge. A gauge histogram has no matching output type and gives
  // MetricTypeEmpty.
  const Case cases[] = {
      {"foo_total", false, tmetric::MetricTypeSum, "foo_total", "counter"},
      {"foo_created", false, tmetric::MetricTypeSum, "foo_total", "counter"},
      {"untyped", false, tmetric::MetricTypeGauge, "untyped", "unknown"},
      {"up", false, tmetric::MetricTypeGauge, "up", "gauge"},
      {"gh", false, tmetric::MetricTypeEmpty, "gh", "gaugehistogram"},
      {"native", true, tmetric::MetricTypeExponentialHistogram, "native", "histogram"},
      {"rpc_sum", false, tmetric::MetricTypeSummary, "rpc", "summary"},
  };
  for (const Case& c : cases) {
    FamilyFixture f;
    MetricFamily fam(c.metric, &f.store, f.logger, c.native);
    EXPECT_EQ(fam.Type(), c.type) << c.metric;
    EXPECT_EQ(fam.Name(), c.family) << c.metric;
    EXPECT_EQ(fam.Metadata().type, c.prom_type) << c.metric;
  }
  // A new fixture starts with an empty log, so the count below belongs to this one family.
  FamilyFixture f;
  MetricFamily gh("gh", &f.store, f.logger, false);
  // The message is already there after construction, before a sample is added.
  EXPECT_EQ(f.logs->All().size(), 1u);
  EXPECT_EQ(f.logs->All()[0].entry.message,
            "Unknown-typed metric : gh {MetricFamily:gh Type:gaugehistogram Help: Unit:}");
  ASSERT_FALSE(gh.AddSeries(1, "gh", f.L("gh"), kTs, 2));
  gh.AppendMetric(f.ms, false);
  ASSERT_EQ(f.ms.Len(), 1);
  // Samples of the Empty type are not lost: they are written as a gauge, and the metadata entry
  // still records the Prometheus type.
  EXPECT_EQ(f.ms.At(0).Type(), tmetric::MetricTypeGauge);
  EXPECT_EQ(f.ms.At(0).Metadata().Get("prometheus.type").first.Str(), "gaugehistogram");
}

// A counter family can be opened by its _created sample. The start time belongs to the one series
// that sent it, and trimming changes only the name that is written.
TEST(MetricFamily, CounterWithCreatedAndTrimmedName) {
  FamilyFixture f;
  MetricFamily fam("foo_created", &f.store, f.logger, false);
  // The family was built from foo_created, so accepting foo_total shows that both names are
  // matched to one family.
  EXPECT_TRUE(fam.IncludesMetric("foo_total"));
  EXPECT_FALSE(fam.IncludesMetric("bar_total"));
  ASSERT_FALSE(fam.AddSeries(1, "foo_created", f.L("foo_created"), kTs, 1600000000.5));
  ASSERT_FALSE(fam.AddSeries(1, "foo_total", f.L("foo_total"), kTs, StaleNaN()));
  // A different hash opens a second group. It has no _created sample, so its start time must stay
  // 0 and not take that of the first group.
  ASSERT_FALSE(fam.AddSeries(2, "foo_total", f.L("foo_total", "", "y"), kTs, 3));
  // The second argument turns on suffix trimming: the family foo_total is written as "foo". The
  // other tests pass false and see the full name.
  fam.AppendMetric(f.ms, true);
  ASSERT_EQ(f.ms.Len(), 1);
  tmetric::Metric m = f.ms.At(0);
  EXPECT_EQ(m.Name(), "foo");
  ASSERT_TRUE(m.Sum().IsMonotonic());
  ASSERT_EQ(m.Sum().DataPoints().Len(), 2);
  tmetric::NumberDataPoint stale = m.Sum().DataPoints().At(0);
  EXPECT_TRUE(stale.Flags().NoRecordedValue());
  // A stale point keeps its start time: 1600000000.5 s is 1600000000500000000 ns.
  EXPECT_EQ(Ns(stale.StartTimestamp()), 1600000000500000000u);
  tmetric::NumberDataPoint p = m.Sum().DataPoints().At(1);
  EXPECT_EQ(p.DoubleValue(), 3);
  EXPECT_EQ(Ns(p.StartTimestamp()), 0u);
  EXPECT_EQ(p.Attributes().Get("x").first.Str(), "y");
}

// A trace or span id is taken from exemplar labels only when it is well formed; otherwise the
// label stays an ordinary attribute, so its content is kept.
TEST(MetricFamily, ExemplarIdentifiers) {
  // 32 hex digits in mixed case, to show that upper-case digits are accepted and written back in
  // lower case.
  const std::string trace = "0123456789abcdef0123456789ABCDEF";
  const std::string span = "0123456789abcdef";
  struct Case {
    std::string_view name;
    labels::Labels ls;
    bool trace, span;
    std::vector<std::string> attrs;
  };
  // Label names match without regard to case. A value is refused when it is all zeros, has 31
  // digits instead of 32, or holds a character that is not hex, such as the final g. In those
  // cases attrs lists the label itself.
  const Case cases[] = {
      {"both valid", labels::Labels{{"trace_id", trace}, {"span_id", span}, {"user", "u"}}, true, true, {"user"}},
      {"upper-case names", labels::Labels{{"Trace_ID", trace}, {"SPAN_ID", span}}, true, true, {}},
      {"zero trace", labels::Labels{{"trace_id", std::string(32, '0')}}, false, false, {"trace_id"}},
      {"31 digits", labels::Labels{{"trace_id", trace.substr(1)}}, false, false, {"trace_id"}},
      {"not hex", labels::Labels{{"span_id", "0123456789abcdeg"}}, false, false, {"span_id"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FamilyFixture f;
    MetricFamily fam("g", &f.store, f.logger, false);
    ASSERT_FALSE(fam.AddSeries(1, "g", f.L("g"), kTs, 1));
    fam.AddExemplar(1, scrape::Exemplar{.labels = c.ls, .value = 2.5, .timestamp_ms = 1234});
    // An exemplar whose hash has no group is ignored and creates none; the length check of 1 below
    // depends on this.
    fam.AddExemplar(99, scrape::Exemplar{.labels = c.ls, .value = 1});  // no such group
    fam.AppendMetric(f.ms, false);
    tmetric::ExemplarSlice ex = f.ms.At(0).Gauge().DataPoints().At(0).Exemplars();
    ASSERT_EQ(ex.Len(), 1);
    EXPECT_EQ(ex.At(0).DoubleValue(), 2.5);
    // 1234 ms is 1234000000 ns.
    EXPECT_EQ(Ns(ex.At(0).Timestamp()), 1234000000u);
    EXPECT_EQ(!ex.At(0).TraceID().IsEmpty(), c.trace);
    EXPECT_EQ(!ex.At(0).SpanID().IsEmpty(), c.span);
    if (c.trace) {
      EXPECT_EQ(ex.At(0).TraceID().String(), "0123456789abcdef0123456789abcdef");
    }
    std::vector<std::string> attrs;
    ex.At(0).FilteredAttributes().Range([&](std::string_view k, const tcommon::Value&) {
      attrs.emplace_back(k);
      return true;
    });
    EXPECT_EQ(attrs, c.attrs);
  }
}

// Sparse spans and delta-coded counts must become one dense run of buckets for each sign.
TEST(MetricFamily, ExponentialHistogramBuckets) {
  FamilyFixture f;
  MetricFamily fam("native", &f.store, f.logger, true);
  scrape::NativeHistogram h;
  h.schema = 3;
  h.count = 9;
  h.sum = 4.5;
  h.zero_count = 1;
  h.zero_threshold = 0.001;
  // A span is an offset and a length. The first offset is absolute and later ones are gaps after
  // the previous span, so {-2, 2} covers indexes -2 and -1, and {3, 1} skips 0, 1 and 2 to reach
  // index 3.
  h.positive_spans = {{-2, 2}, {3, 1}};
  h.positive_deltas = {2, 1, -2};  // counts 2, 3, 1
  h.negative_spans = {{5, 1}};
  h.negative_deltas = {2};
  ASSERT_FALSE(fam.AddExponentialHistogramSeries(1, "native", f.L("native"), kTs, h));
  // The same histogram with float counts, sent to the group that already has integer ones. It must
  // be refused, and the checks below show that the first histogram is left as it was.
  scrape::NativeHistogram fh = h;
  fh.float_counts = true;
  fh.positive_counts = {2, 3, 1};
  fh.negative_counts = {2};
  EXPECT_EQ(fam.AddExponentialHistogramSeries(1, "native", f.L("native"), kTs, fh).Message(),
            "exponential histogram native already has integer counts");
  fam.AppendMetric(f.ms, false);
  ASSERT_EQ(f.ms.Len(), 1);
  tmetric::ExponentialHistogramDataPoint p = f.ms.At(0).ExponentialHistogram().DataPoints().At(0);
  EXPECT_EQ(p.Scale(), 3);
  EXPECT_EQ(p.Count(), 9u);
  EXPECT_EQ(p.ZeroCount(), 1u);
  EXPECT_EQ(p.ZeroThreshold(), 0.001);
  // Written offsets are one lower than the first span's offset: -2 becomes -3, and on the negative
  // side 5 becomes 4.
  EXPECT_EQ(p.Positive().Offset(), -3);
  // The gap of three is filled with zeros between the counts 2, 3 and 1. Together with the
  // negative 2 and the zero count 1 they add up to the count of 9.
  EXPECT_EQ(p.Positive().BucketCounts().AsRaw(), (std::vector<uint64_t>{2, 3, 0, 0, 0, 1}));
  EXPECT_EQ(p.Negative().Offset(), 4);
  EXPECT_EQ(p.Negative().BucketCounts().AsRaw(), (std::vector<uint64_t>{2}));
}

// Span data comes from the scraped target and decides how many dense buckets would be written, so
// spans that disagree with the bucket list or stretch too far must be refused by
// AddExponentialHistogramSeries, before output is made.
TEST(MetricFamily, ExponentialHistogramSpansMustMatchBuckets) {
  struct Case {
    std::string_view name;
    std::vector<promengine::textparse::BucketSpan> spans;
    size_t buckets;
  };
  // In the third case one bucket, a gap of kMaxExponentialBuckets and one more bucket run past the
  // bound, although only two counts are carried. In the fourth, lowering the smallest 32-bit
  // offset by one would no longer fit in 32 bits.
  const Case cases[] = {
      {"more buckets covered than carried", {{0, 3}}, 2},
      {"fewer covered than carried", {{0, 1}}, 2},
      {"gap past the bound", {{0, 1}, {kMaxExponentialBuckets, 1}}, 2},
      {"offset below 32 bits once shifted", {{std::numeric_limits<int32_t>::min(), 1}}, 1},
      {"negative gap", {{0, 1}, {-1, 1}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FamilyFixture f;
    MetricFamily fam("native", &f.store, f.logger, true);
    scrape::NativeHistogram h;
    h.count = 1;
    h.positive_spans = c.spans;
    h.positive_deltas.assign(c.buckets, 1);
    Error err = fam.AddExponentialHistogramSeries(1, "native", f.L("native"), kTs, h);
    ASSERT_TRUE(err);
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // detail after it open.
    EXPECT_EQ(err.Message().rfind("exponential histogram native spans", 0), 0u) << err.Message();
    fam.AppendMetric(f.ms, false);
    // A refused histogram must not leave a group that is later written as an empty point.
    EXPECT_EQ(f.ms.Len(), 0);
  }
  // One bucket, a gap of kMaxExponentialBuckets - 2 and one more bucket span exactly
  // kMaxExponentialBuckets positions, and the spans cover the 2 buckets given.
  EXPECT_TRUE(CheckExponentialSpans(
      std::vector<promengine::textparse::BucketSpan>{{-5, 1}, {kMaxExponentialBuckets - 2, 1}}, 2));
}

// Points written with the batch's held keys carry the same attributes as
// points written pair by pair, whatever names the point before them had,
// and a later change to one point shows in no other.
// Samples of one series hash meet one group (its last value wins), new
// hashes make new groups in order, in a family used again and again: the
// walk of a few groups, the index past them, hashes whose low bits
// collide, and series of an earlier use that must not be found again.
TEST(MetricFamily, GroupsFoundAcrossReuse) {
  // The upper end is included: range(1, 40, 3) gives 1, 4, and so on up to 40.
  auto range = [](uint64_t from, uint64_t to, uint64_t step = 1) {
    std::vector<uint64_t> out;
    for (uint64_t r = from; r <= to; r += step) out.push_back(r);
    return out;
  };
  auto cat = [](std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Second use traced: 1 to 10, then 30, 5, 30, 41 gives twelve points in the order 1 to 10, 30,
  // 41. Values are sample positions, so 30 ends with 12, its second position, and 5 with 11.
  const std::vector<std::vector<uint64_t>> uses = {
      cat(range(1, 40), range(1, 40, 3)),  // past the walk, then each again
      cat(range(1, 10), {30, 5, 30, 41}),  // 30 was a group of the last use only
      range(64, 64 * 300, 64),             // same low bits; the index grows
      {7, 7, 8, 9, 7},                     // a few: the walk
      cat(range(1000, 1100), cat(range(64, 640, 64), {1000, 64})),
  };
  FamilyFixture f;
  // One family serves all the uses, so a group left over from the use before would show up as an
  // extra point or a wrong value.
  MetricFamily fam("untyped", &f.store, f.logger, false);
  for (size_t u = 0; u < uses.size(); ++u) {
    fam.Reset("untyped", &f.store, f.logger, false);
    // A simple model of the expected result: order holds the hashes as first seen, last the newest
    // value of each.
    std::vector<uint64_t> order;
    std::map<uint64_t, double> last;
    for (size_t i = 0; i < uses[u].size(); ++i) {
      const uint64_t ref = uses[u][i];
      if (!last.contains(ref)) order.push_back(ref);
      last[ref] = static_cast<double>(i);
      // The hash is also written into the label x, which lets the checks below tell which group a
      // point came from.
      ASSERT_FALSE(fam.AddSeries(ref, "untyped", f.L("untyped", "", std::to_string(ref)), kTs, last[ref]));
    }
    fam.AppendMetric(f.ms, false);
    // Each use adds exactly one record to the shared slice, so use u is found at index u.
    ASSERT_EQ(f.ms.Len(), static_cast<int>(u + 1));
    tmetric::NumberDataPointSlice dps = f.ms.At(static_cast<int>(u)).Gauge().DataPoints();
    ASSERT_EQ(dps.Len(), static_cast<int>(order.size())) << "use " << u;
    for (int i = 0; i < dps.Len(); ++i) {
      const uint64_t ref = order[static_cast<size_t>(i)];
      EXPECT_EQ(dps.At(i).Attributes().Get("x").first.Str(), std::to_string(ref)) << "use " << u;
      EXPECT_EQ(dps.At(i).DoubleValue(), last[ref]) << "use " << u << " ref " << ref;
    }
  }
}

// The metric record keeps its texts when the family that wrote it is
// reused for another metric and then destroyed (its buffers rewritten and
// freed), and whatever writes the record afterwards.
TEST(MetricFamily, MetricRecordOutlivesItsFamily) {
  FamilyFixture f;
  // "bytes_per_second" is expected as "By/s", while the unfamiliar unit "widgets" below passes
  // through unchanged.
  f.store.Set("disk", {MetricType::Gauge, "bytes of the disk", "bytes_per_second"});
  f.store.Set("queue", {MetricType::Unknown, "", "widgets"});
  struct Case {
    std::string_view metric, name, help, unit, prom_type;
  };
  const Case cases[] = {
      {"http_count", "http", "latency", "s", "histogram"},
      {"disk", "disk", "bytes of the disk", "By/s", "gauge"},
      {"queue", "queue", "", "widgets", "unknown"},
      {"foo_total", "foo_total", "foos", "", "counter"},
      {"up", "up", "The scraping was successful", "", "gauge"},
  };
  {
    // The name given here never reaches the output, since Reset replaces it before the first
    // sample.
    auto fam = std::make_unique<MetricFamily>("unused", &f.store, f.logger, false);
    for (const Case& c : cases) {
      fam->Reset(c.metric, &f.store, f.logger, false);
      ASSERT_FALSE(fam->AddSeries(1, c.metric, f.L(c.metric, "1"), kTs, 1)) << c.metric;
      fam->AppendMetric(f.ms, false);
    }
    // No AppendMetric follows, so the record count must stay equal to the number of cases. The
    // family is then destroyed at the end of this block, before a record is read.
    fam->Reset("rpc_sum", &f.store, f.logger, false);  // rewrites the texts of the last one
  }
  ASSERT_EQ(f.ms.Len(), static_cast<int>(std::size(cases)));
  for (int i = 0; i < f.ms.Len(); ++i) {
    const Case& c = cases[i];
    tmetric::Metric m = f.ms.At(i);
    EXPECT_EQ(m.Name(), c.name);
    EXPECT_EQ(m.Description(), c.help) << c.metric;
    EXPECT_EQ(m.Unit(), c.unit) << c.metric;
    // Exactly one entry: reusing the family must not pile up metadata from earlier metrics.
    EXPECT_EQ(m.Metadata().Len(), 1) << c.metric;
    EXPECT_EQ(m.Metadata().Get("prometheus.type").first.Str(), c.prom_type) << c.metric;
  }
  // Texts written over a borrowed one, and a copy of the batch.
  tmetric::Metric first = f.ms.At(0);
  first.Metadata().Get("prometheus.type").first.SetStr("changed");
  first.SetUnit("ms");
  EXPECT_EQ(first.Metadata().Get("prometheus.type").first.Str(), "changed");
  // Changing the first record's text must not reach another record's.
  EXPECT_EQ(f.ms.At(1).Metadata().Get("prometheus.type").first.Str(), "gauge");
  tmetric::Metrics copy = tmetric::NewMetrics();
  f.md.CopyTo(copy);
  // Replacing the original batch after the copy means the texts read below must be held by the
  // copy. From here on the test reads only copied, not f.ms.
  f.md = tmetric::NewMetrics();
  tmetric::MetricSlice copied = copy.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics();
  EXPECT_EQ(copied.At(3).Metadata().Get("prometheus.type").first.Str(), "counter");
  EXPECT_EQ(copied.At(1).Unit(), "By/s");
}

// Writes the pairs in stored order, so two maps with the same entries in a different order compare
// as different. It reads the values as strings, which is what label attributes are.
std::string AttributeText(tcommon::Map m) {
  std::string out;
  m.Range([&](std::string_view k, tcommon::Value v) {
    out += std::string(k) + "=" + std::string(v.Str()) + ";";
    return true;
  });
  return out;
}

// Every kind of point carries the attributes PopulateAttributes gives for
// its group's first labels (each kind leaving out its own names), also when
// the family is used again with larger and smaller label sets and is gone
// before the batch is read.
TEST(MetricFamily, PointAttributesOfEveryKind) {
  const std::vector<labels::Labels> sets = {
      // Long texts that are no attribute, then (the group's next use) a
      // set as long whose texts all are.
      {{"__name__", "m"},
       {"cpu", "0"},
       {"instance", std::string(300, 'i')},
       {"job", std::string(300, 'j')},
       {"mode", "idle"}},
      {{"__name__", "m"}, {"device", "sda"}, {"empty", ""}, {"instance", "h:1"}, {"job", "j"}, {"z", "last"}},
      {{"__name__", "m"}, {"le", "0.5"}, {"otel_scope_name", "s"}, {"quantile", "0.9"}},
      {{"__name__", "m"}},
      {{"__metrics_path__", "/m"}, {"__name__", "m"}, {"__scheme__", "http"}, {"a", std::string(700, 'v')}},
  };
  struct Case {
    std::string_view metric;
    bool native;
    SkippedLabels skip;
  };
  const Case cases[] = {
      {"untyped", false, SkippedLabels::kDefault},      {"foo_total", false, SkippedLabels::kDefault},
      {"http_count", false, SkippedLabels::kHistogram}, {"rpc_count", false, SkippedLabels::kSummary},
      {"native", true, SkippedLabels::kHistogram},
  };
  for (const Case& c : cases) {
    FamilyFixture f;
    // The reference points sit in record 0 of the same slice, so the family's two uses land in
    // records 1 and 2.
    tmetric::NumberDataPointSlice want = f.ms.AppendEmpty().SetEmptyGauge().DataPoints();
    std::vector<size_t> order;
    {
      auto fam = std::make_unique<MetricFamily>(c.metric, &f.store, f.logger, c.native);
      for (int use = 0; use < 2; ++use) {
        fam->Reset(c.metric, &f.store, f.logger, c.native);
        for (size_t k = 0; k < sets.size(); ++k) {
          // The second use takes the sets in reverse, so a group slot that held a long set gets a
          // short one and the other way round. With five sets, slot 0 holds set 0 and then set 4.
          const size_t i = use == 0 ? k : sets.size() - 1 - k;
          order.push_back(i);
          // The expected attributes are written by a direct call without held keys, one point per
          // sample, in the same order as the family's points.
          PopulateAttributes(sets[i], c.skip, want.AppendEmpty().Attributes());
          if (c.native) {
            scrape::NativeHistogram h;
            h.count = 1;
            // The hash i + 1 differs for each set, so each set makes its own group.
            ASSERT_FALSE(fam->AddExponentialHistogramSeries(i + 1, c.metric, sets[i], kTs, h));
          } else {
            ASSERT_FALSE(fam->AddSeries(i + 1, c.metric, sets[i], kTs, 1)) << c.metric;
          }
        }
        fam->AppendMetric(f.ms, false);
      }
    }
    ASSERT_EQ(f.ms.Len(), 3) << c.metric;
    for (int use = 0; use < 2; ++use) {
      tmetric::Metric m = f.ms.At(1 + use);
      // The accessor depends on the metric type, and reading a point through another type's
      // accessor would not reach these attributes. The default branch serves the exponential
      // histogram.
      auto attributes = [&](int i) {
        switch (m.Type()) {
          case tmetric::MetricTypeGauge: return m.Gauge().DataPoints().At(i).Attributes();
          case tmetric::MetricTypeSum: return m.Sum().DataPoints().At(i).Attributes();
          case tmetric::MetricTypeHistogram: return m.Histogram().DataPoints().At(i).Attributes();
          case tmetric::MetricTypeSummary: return m.Summary().DataPoints().At(i).Attributes();
          default: return m.ExponentialHistogram().DataPoints().At(i).Attributes();
        }
      };
      for (int k = 0; k < static_cast<int>(sets.size()); ++k) {
        // Reference points of both uses follow each other, so those of the second use start at
        // sets.size(), which is 5.
        const int at = use * static_cast<int>(sets.size()) + k;
        EXPECT_EQ(AttributeText(attributes(k)), AttributeText(want.At(at).Attributes()))
            << c.metric << " set " << order[static_cast<size_t>(at)];
      }
    }
    // A point's attributes written over stay its own.
    tmetric::Metric m = f.ms.At(1);
    if (m.Type() == tmetric::MetricTypeGauge) {
      m.Gauge().DataPoints().At(0).Attributes().PutStr("mode", "changed");
      EXPECT_EQ(AttributeText(m.Gauge().DataPoints().At(0).Attributes()), "cpu=0;mode=changed;");
      // Because the second use ran in reverse, its last point, 4, comes from set 0 as well. It
      // must still read idle after its twin in the first use was changed.
      EXPECT_EQ(AttributeText(f.ms.At(2).Gauge().DataPoints().At(4).Attributes()), "cpu=0;mode=idle;");
    }
  }
}

TEST(MetricFamily, HeldAttributeKeysGiveTheSameAttributes) {
  const labels::Labels sets[] = {
      {{"__name__", "a"}, {"cpu", "0"}, {"mode", "idle"}},
      {{"__name__", "a"}, {"cpu", "1"}, {"mode", "user"}},
      {{"__name__", "a"}, {"cpu", "1"}, {"state", "x"}},                      // second name differs
      {{"__name__", "a"}, {"mode", "idle"}},                                  // first name differs
      {{"__name__", "a"}, {"device", "sda"}, {"mode", "ro"}, {"z", "last"}},  // one more
      {{"__name__", "a"}, {"otel_scope_name", "s"}, {"le", "1"}, {"job", "j"}},
      {{"__name__", "a"}},
  };
  FamilyFixture f;
  tmetric::NumberDataPointSlice plain = f.ms.AppendEmpty().SetEmptyGauge().DataPoints();
  tmetric::NumberDataPointSlice held = f.ms.AppendEmpty().SetEmptyGauge().DataPoints();
  // Carried from one point to the next on purpose: the sets are ordered so that the keys held from
  // the previous point match wholly, in part or not at all.
  AttributeKeys keys;
  for (const labels::Labels& ls : sets) {
    PopulateAttributes(ls, SkippedLabels::kHistogram, plain.AppendEmpty().Attributes());
    PopulateAttributes(ls, SkippedLabels::kHistogram, held.AppendEmpty().Attributes(), &keys);
  }
  auto text = [](tcommon::Map m) {
    std::string out;
    m.Range([&](std::string_view k, tcommon::Value v) {
      out += std::string(k) + "=" + std::string(v.Str()) + ";";
      return true;
    });
    return out;
  };
  ASSERT_EQ(held.Len(), plain.Len());
  for (int i = 0; i < held.Len(); ++i) EXPECT_EQ(text(held.At(i).Attributes()), text(plain.At(i).Attributes())) << i;
  EXPECT_EQ(text(held.At(1).Attributes()), "cpu=1;mode=user;");
  // The labels of this set are all left out for a histogram, so nothing may remain from the point
  // before.
  EXPECT_EQ(text(held.At(5).Attributes()), "");

  // One write goes through PutStr on an existing key and one through the value itself. Neither may
  // show in the points that have the same key names.
  held.At(0).Attributes().PutStr("mode", "changed");
  held.At(0).Attributes().Get("cpu").first.SetStr("9");
  EXPECT_EQ(text(held.At(0).Attributes()), "cpu=9;mode=changed;");
  EXPECT_EQ(text(held.At(1).Attributes()), "cpu=1;mode=user;");
  EXPECT_EQ(text(held.At(3).Attributes()), "mode=idle;");
}

// The quick check agrees with the lists for every listed name, the names
// of the other lists, and names a byte or a case away from them.
TEST(MetricFamily, SkippedLabelsMatchTheirLists) {
  // Near misses of listed names: shortened, lengthened or with one letter in the other case, plus
  // the empty name and ordinary labels.
  std::vector<std::string> names{"",        "l",         "lf",  "Le",        "jobs", "jo",     "instancE",
                                 "__name_", "__name__x", "cpu", "quantiles", "mode", "device", "__scheme_"};
  for (SkippedLabels which : {SkippedLabels::kDefault, SkippedLabels::kHistogram, SkippedLabels::kSummary}) {
    // Adding the names of the three lists means each list is also tested with names that belong
    // only to another.
    for (const std::string& n : NotUsefulLabels(which)) names.push_back(n);
  }
  for (SkippedLabels which : {SkippedLabels::kDefault, SkippedLabels::kHistogram, SkippedLabels::kSummary}) {
    for (const std::string& n : names) {
      EXPECT_EQ(IsSkippedLabel(which, n), ContainsName(NotUsefulLabels(which), n))
          << n << " in list " << static_cast<int>(which);
    }
  }
  // Fixed answers for one name, since the comparison above would also pass if both functions were
  // wrong in the same way.
  EXPECT_TRUE(IsSkippedLabel(SkippedLabels::kHistogram, "le"));
  EXPECT_FALSE(IsSkippedLabel(SkippedLabels::kSummary, "le"));
}

// Only one suffix is removed, and only from the end: a_sum_count gives a_sum, not a. "_total"
// stays whole, as stripping it would leave an empty name.
TEST(MetricFamily, StripFamilySuffix) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a_bucket", "a"},  {"a_count", "a"},           {"a_sum", "a"},       {"a_total", "a"},
      {"a_info", "a"},    {"a_created", "a"},         {"_total", "_total"}, {"a_sum_count", "a_sum"},
      {"plain", "plain"}, {"a_total_sum", "a_total"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(StripFamilySuffix(in), want) << in;
  }
}

}  // namespace
}  // namespace quarnel::prometheusreceiver
