#include "tsl/contexts/internal/logging/logging.h"

#include <gtest/gtest.h>

#include "tsl/contexts/internal/logging/metrics.h"

namespace quarnel::tsl::logging {
namespace {

std::string Json(const ObjectMarshaler& m) {
  Rendered r = ToJson(m);
  EXPECT_FALSE(r.error) << r.error.Message();
  return r.json;
}

TEST(Rendering, MapsAndLists) {
  auto m = tcommon::NewMap();
  m->PutStr("s", "t");
  m->PutEmpty("gone");
  m->PutDouble("d", 1.5);
  m->PutEmptyBytes("b").FromRaw(std::vector<uint8_t>{'r', 'a', 'w'});
  tcommon::Slice l = m->PutEmptySlice("l");
  l.AppendEmpty().SetInt(1);
  l.AppendEmpty();
  l.AppendEmpty().SetBool(false);
  m->PutEmptyMap("m").PutInt("i", -2);
  EXPECT_EQ(Json(Map(*m)), R"({"s":"t","d":1.5,"b":"raw","l":[1,false],"m":{"i":-2}})");
}

TEST(Rendering, MetricsGoldenLines) {
  auto metric = tmetric::NewMetric();
  metric->SetName("m");
  metric->SetUnit("1");
  EXPECT_EQ(Json(Metric(*metric)), R"({"description":"","name":"m","unit":"1","type":"Empty","metadata":{}})");

  tmetric::Sum sum = metric->SetEmptySum();
  sum.SetAggregationTemporality(tmetric::AggregationTemporality(2));
  sum.SetIsMonotonic(true);
  tmetric::NumberDataPoint p = sum.DataPoints().AppendEmpty();
  p.SetIntValue(5);
  p.Attributes().PutStr("k", "v");
  tmetric::Exemplar ex = p.Exemplars().AppendEmpty();
  ex.SetDoubleValue(0.5);
  sum.DataPoints().AppendEmpty();  // no value
  EXPECT_EQ(Json(Metric(*metric)),
            R"({"description":"","name":"m","unit":"1","type":"Sum","metadata":{},)"
            R"("aggregation_temporality":"Cumulative","is_monotonic":true,"datapoints":[)"
            R"({"attributes":{"k":"v"},"exemplars":[{"filtered_attributes":{},"span_id":"0000000000000000",)"
            R"("time_unix_nano":0,"trace_id":"00000000000000000000000000000000","value_double":0.5}],)"
            R"("flags":0,"start_time_unix_nano":0,"time_unix_nano":0,"value_int":5},)"
            R"({"attributes":{},"exemplars":[],"flags":0,"start_time_unix_nano":0,"time_unix_nano":0}]})");

  tmetric::Histogram h = metric->SetEmptyHistogram();
  h.SetAggregationTemporality(tmetric::AggregationTemporality(9));
  tmetric::HistogramDataPoint hp = h.DataPoints().AppendEmpty();
  hp.SetCount(3);
  hp.BucketCounts().Append(uint64_t{1}, uint64_t{2});
  hp.ExplicitBounds().Append(0.5);
  hp.SetMin(-1);
  EXPECT_EQ(Json(Metric(*metric)),
            R"({"description":"","name":"m","unit":"1","type":"Histogram","metadata":{},)"
            R"("aggregation_temporality":"","datapoints":[{"attributes":{},"bucket_counts":[1,2],"count":3,)"
            R"("exemplars":[],"explicit_bounds":[0.5],"flags":0,"max":0,"min":-1,"start_time_unix_nano":0,)"
            R"("sum":0,"time_unix_nano":0}]})");

  tmetric::ExponentialHistogram e = metric->SetEmptyExponentialHistogram();
  tmetric::ExponentialHistogramDataPoint ep = e.DataPoints().AppendEmpty();
  ep.SetScale(-2);
  ep.Positive().SetOffset(-1);
  ep.Positive().BucketCounts().Append(uint64_t{4});
  ep.SetZeroCount(1);
  EXPECT_EQ(Json(ExponentialHistogramDataPoint(ep)),
            R"({"attributes":{},"count":0,"exemplars":[],"flags":0,"max":0,"min":0,)"
            R"("negative":{"bucket_counts":[],"offset":0},"positive":{"bucket_counts":[4],"offset":-1},)"
            R"("scale":-2,"start_time_unix_nano":0,"sum":0,"time_unix_nano":0,"zero_count":1,"zero_threshold":0})");

  tmetric::Summary s = metric->SetEmptySummary();
  tmetric::SummaryDataPoint sp = s.DataPoints().AppendEmpty();
  tmetric::SummaryDataPointValueAtQuantile q = sp.QuantileValues().AppendEmpty();
  q.SetQuantile(0.9);
  q.SetValue(12);
  EXPECT_EQ(Json(Metric(*metric)),
            R"({"description":"","name":"m","unit":"1","type":"Summary","metadata":{},"datapoints":[)"
            R"({"attributes":{},"count":0,"flags":0,"start_time_unix_nano":0,"sum":0,"time_unix_nano":0,)"
            R"("quantile_values":[{"value":12,"quantile":0.9}]}]})");

  EXPECT_EQ(Json(DataPoint()), "{}");
  EXPECT_EQ(Json(DataPoint(sp)), Json(SummaryDataPoint(sp)));
}

}  // namespace
}  // namespace quarnel::tsl::logging
