/*
 * Turns metrics of one kind into another. Gauge and sum are swapped inside the metric itself,
 * while the summary conversions leave the summary alone and append a new metric to the list they
 * are given. The factories check their arguments and resolve the temporality when the statement is
 * built, then return a closure that holds the results. The data point closures run once per point
 * but convert the whole summary, so they search the metric list to avoid doing the work twice.
 */
#include "processor/transformprocessor/internal/metrics/func_convert.h"

#include <optional>
#include <string>

#include "processor/transformprocessor/internal/metrics/record.h"
#include "tsl/contexts/tsldatapoint/tsldatapoint.h"
#include "tsl/contexts/tslmetric/tslmetric.h"

namespace quarnel::transformprocessor::metrics {
namespace {

using tsl::Arguments;
using tsl::FunctionContext;
using tsl::ParamSpec;
using tsl::Val;

// The match is exact and case-sensitive, so "Delta" is an error. The factories call it at build
// time, which keeps a bad name out of the closures.
Result<tmetric::AggregationTemporality> TemporalityByName(std::string_view s) {
  if (s == "delta") return tmetric::AggregationTemporalityDelta;
  if (s == "cumulative") return tmetric::AggregationTemporalityCumulative;
  return Errorf("unknown aggregation temporality: {}", s);
}

const std::vector<ParamSpec>& GaugeToSumParams() {
  static const std::vector<ParamSpec> kParams = {{"StringAggTemp", "string"}, {"Monotonic", "bool"}};
  return kParams;
}
const std::vector<ParamSpec>& NoParams() {
  static const std::vector<ParamSpec> kParams;
  return kParams;
}
const std::vector<ParamSpec>& SummaryToSumParams() {
  static const std::vector<ParamSpec> kParams = {
      {"StringAggTemp", "string"}, {"Monotonic", "bool"}, {"Suffix", "string", true}};
  return kParams;
}
const std::vector<ParamSpec>& QuantileParams() {
  static const std::vector<ParamSpec> kParams = {{"AttributeKey", "string", true}, {"Suffix", "string", true}};
  return kParams;
}

// Moves the points out, changes the kind, then moves them back. A metric of another kind is left
// alone without an error, so one statement can run over mixed metrics.
void GaugeToSum(tmetric::Metric m, tmetric::AggregationTemporality t, bool monotonic) {
  if (m.Type() != tmetric::MetricTypeGauge) return;
  // SetEmptySum below replaces the gauge together with its points, so they are parked in a scratch
  // metric first. held is a view into that metric, so points has to live until the last move.
  tdata::Owned<tmetric::Metric> points = tmetric::NewMetric();
  tmetric::NumberDataPointSlice held = points->SetEmptyGauge().DataPoints();
  m.Gauge().DataPoints().MoveAndAppendTo(held);
  tmetric::Sum sum = m.SetEmptySum();
  sum.SetAggregationTemporality(t);
  sum.SetIsMonotonic(monotonic);
  held.MoveAndAppendTo(sum.DataPoints());
}

// Temporality and the monotonic flag are dropped, as a gauge has no place for them. The points are
// parked for the same reason as in GaugeToSum.
void SumToGauge(tmetric::Metric m) {
  if (m.Type() != tmetric::MetricTypeSum) return;
  tdata::Owned<tmetric::Metric> points = tmetric::NewMetric();
  tmetric::NumberDataPointSlice held = points->SetEmptyGauge().DataPoints();
  m.Sum().DataPoints().MoveAndAppendTo(held);
  held.MoveAndAppendTo(m.SetEmptyGauge().DataPoints());
}

enum class SummaryPart { kCount, kSum };

// One configured conversion, copied into the closure and reused for each point. It keeps no state
// between runs, so spotting a repeat depends on the metric list alone.
struct SummaryToSum {
  SummaryPart part;
  tmetric::AggregationTemporality temporality;
  bool monotonic;
  std::string suffix;

  // A metric that an earlier point of the same summary appended.
  bool AlreadyConverted(tmetric::Metric src, tmetric::MetricSlice metrics, const std::string& name) const {
    // Metrics count only once src has been passed, because Run appends at the end. A sum of the
    // same name that stands before the summary is not taken for a result.
    bool after = false;
    for (int i = 0; i < metrics.Len(); ++i) {
      tmetric::Metric m = metrics.At(i);
      // Compares identity rather than names, as two metrics in the list may share a name.
      if (m.GetOrig() == src.GetOrig()) {
        after = true;
        continue;
      }
      if (!after || m.Type() != tmetric::MetricTypeSum || m.Name() != name) continue;
      if (m.Sum().AggregationTemporality() == temporality && m.Sum().IsMonotonic() == monotonic &&
          m.Sum().DataPoints().Len() == src.Summary().DataPoints().Len()) {
        return true;
      }
    }
    return false;
  }

  // For a summary rpc with 3 points and suffix _count, the first call appends rpc_count with 3
  // points; the calls for the second and third point find it and return.
  void Run(tmetric::Metric src, tmetric::MetricSlice metrics) const {
    if (src.Type() != tmetric::MetricTypeSummary) return;
    const std::string name = std::string(src.Name()) + suffix;
    if (AlreadyConverted(src, metrics, name)) return;
    // src is still read after this append, so its handle must stay valid while the list grows.
    tmetric::Metric out = metrics.AppendEmpty();
    out.SetDescription(src.Description());
    out.SetName(name);
    out.SetUnit(src.Unit());
    tmetric::Sum sum = out.SetEmptySum();
    sum.SetAggregationTemporality(temporality);
    sum.SetIsMonotonic(monotonic);
    tmetric::SummaryDataPointSlice points = src.Summary().DataPoints();
    tmetric::NumberDataPointSlice dest = sum.DataPoints();
    dest.EnsureCapacity(points.Len());
    for (int i = 0; i < points.Len(); ++i) {
      tmetric::SummaryDataPoint p = points.At(i);
      tmetric::NumberDataPoint n = dest.AppendEmpty();
      p.Attributes().CopyTo(n.Attributes());
      if (part == SummaryPart::kCount) {
        n.SetIntValue(static_cast<int64_t>(p.Count()));
      } else {
        n.SetDoubleValue(p.Sum());
      }
      n.SetStartTimestamp(p.StartTimestamp());
      n.SetTimestamp(p.Timestamp());
    }
  }
};

// Yields one gauge point per quantile of each summary point, so 2 points with 3 quantiles each
// give 6. Unlike SummaryToSum it does not look for an earlier result: each call on a summary
// appends another gauge.
void QuantilesToGauge(tmetric::Metric src, tmetric::MetricSlice metrics, const std::string& key,
                      const std::string& suffix) {
  if (src.Type() != tmetric::MetricTypeSummary) return;
  tmetric::Metric out = metrics.AppendEmpty();
  out.SetDescription(src.Description());
  out.SetName(std::string(src.Name()) + suffix);
  out.SetUnit(src.Unit());
  tmetric::NumberDataPointSlice dest = out.SetEmptyGauge().DataPoints();
  tmetric::SummaryDataPointSlice points = src.Summary().DataPoints();
  for (int i = 0; i < points.Len(); ++i) {
    tmetric::SummaryDataPoint p = points.At(i);
    tmetric::SummaryDataPointValueAtQuantileSlice qs = p.QuantileValues();
    for (int j = 0; j < qs.Len(); ++j) {
      tmetric::NumberDataPoint n = dest.AppendEmpty();
      p.Attributes().CopyTo(n.Attributes());
      // Put after the copy, so the quantile joins the attributes taken from the summary point.
      // Without it the points of one summary point could not be told apart.
      n.Attributes().PutDouble(key, qs.At(j).Quantile());
      n.SetDoubleValue(qs.At(j).Value());
      n.SetStartTimestamp(p.StartTimestamp());
      n.SetTimestamp(p.Timestamp());
    }
  }
}

// Shared by the count and the sum variant. name and default_suffix are captured as bare pointers,
// so they must outlive the factory, as the string literals passed below do.
tsl::FactoryPtr<DataPointK> SummaryToSumFactory(const char* name, SummaryPart part, const char* default_suffix) {
  return tsl::NewFactory<DataPointK>(
      name, SummaryToSumParams(),
      [name, part, default_suffix](const FunctionContext&, Arguments* a) -> Result<tsl::ExprFunc<DataPointK>> {
        if (Error e = CheckRecord(a, SummaryToSumParams(), name)) return e;
        Result<tmetric::AggregationTemporality> t = TemporalityByName(a->Get<std::string>(0));
        if (!t.ok()) return t.error();
        // The default applies only when the suffix is absent; an explicit empty string is kept and
        // gives the new metric the summary's own name. The initializers follow the field order of
        // SummaryToSum.
        SummaryToSum conv{part, *t, a->Get<bool>(1), a->GetOptional<std::string>(2).value_or(default_suffix)};
        return tsl::ExprFunc<DataPointK>([conv](const Context&, DataPointK* k) -> Result<Val> {
          conv.Run(k->GetMetric(), k->GetMetrics());
          return Val();
        });
      });
}

}  // namespace

tsl::FactoryPtr<MetricK> NewConvertGaugeToSumFactory() {
  return tsl::NewFactory<MetricK>(
      "convert_gauge_to_sum", GaugeToSumParams(),
      [](const FunctionContext&, Arguments* a) -> Result<tsl::ExprFunc<MetricK>> {
        if (Error e = CheckRecord(a, GaugeToSumParams(), "convert_gauge_to_sum")) return e;
        Result<tmetric::AggregationTemporality> t = TemporalityByName(a->Get<std::string>(0));
        if (!t.ok()) return t.error();
        return tsl::ExprFunc<MetricK>([t = *t, monotonic = a->Get<bool>(1)](const Context&, MetricK* k) -> Result<Val> {
          GaugeToSum(k->GetMetric(), t, monotonic);
          return Val();
        });
      });
}

tsl::FactoryPtr<MetricK> NewConvertSumToGaugeFactory() {
  return tsl::NewFactory<MetricK>("convert_sum_to_gauge", NoParams(),
                                  [](const FunctionContext&, Arguments* a) -> Result<tsl::ExprFunc<MetricK>> {
                                    if (Error e = CheckRecord(a, NoParams(), "convert_sum_to_gauge")) {
                                      return e;
                                    }
                                    return tsl::ExprFunc<MetricK>([](const Context&, MetricK* k) -> Result<Val> {
                                      SumToGauge(k->GetMetric());
                                      return Val();
                                    });
                                  });
}

tsl::FactoryPtr<MetricK> NewConvertSummaryQuantileValToGaugeFactory() {
  return tsl::NewFactory<MetricK>(
      "convert_summary_quantile_val_to_gauge", QuantileParams(),
      [](const FunctionContext&, Arguments* a) -> Result<tsl::ExprFunc<MetricK>> {
        if (Error e = CheckRecord(a, QuantileParams(), "convert_summary_quantile_val_to_gauge")) {
          return e;
        }
        return tsl::ExprFunc<MetricK>([key = a->GetOptional<std::string>(0).value_or("quantile"),
                                       suffix = a->GetOptional<std::string>(1).value_or(".quantiles")](
                                          const Context&, MetricK* k) -> Result<Val> {
          QuantilesToGauge(k->GetMetric(), k->GetMetrics(), key, suffix);
          return Val();
        });
      });
}

tsl::FactoryPtr<DataPointK> NewConvertSummaryCountValToSumFactory() {
  return SummaryToSumFactory("convert_summary_count_val_to_sum", SummaryPart::kCount, "_count");
}

tsl::FactoryPtr<DataPointK> NewConvertSummarySumValToSumFactory() {
  return SummaryToSumFactory("convert_summary_sum_val_to_sum", SummaryPart::kSum, "_sum");
}

}  // namespace quarnel::transformprocessor::metrics
