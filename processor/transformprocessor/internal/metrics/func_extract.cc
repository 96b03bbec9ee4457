/*
 * Derives new metrics from the current one and appends them to the scope's list, leaving the
 * source as it was. The three extractors share one factory and one Extractor, which builds the
 * result aside and adds it only if it has points. copy_metric works the other way round: it
 * appends a full copy first and then overwrites the fields for which an argument was given. Kind
 * errors arise when the closure runs, argument errors when the statement is built.
 */
#include "processor/transformprocessor/internal/metrics/func_extract.h"

#include <optional>
#include <string>

#include "processor/transformprocessor/internal/metrics/record.h"
#include "tsl/contexts/tslmetric/tslmetric.h"
#include "tsl/getter.h"

namespace quarnel::transformprocessor::metrics {
namespace {

using tsl::Arguments;
using tsl::FunctionContext;
using tsl::ParamSpec;
using tsl::Val;
using SG = std::shared_ptr<const tsl::StringGetter<MetricK>>;

enum class Extract { kSum, kCount, kAvg };

Error InvalidMetricType(std::string_view fn, tmetric::Metric m) {
  return Errorf("{} requires an input metric of type Histogram, ExponentialHistogram or Summary, got {}", fn,
                tmetric::String(m.Type()));
}

// A summary stores no temporality and is treated as cumulative. Unspecified is also the answer for
// kinds the extractors do not read, and Run uses it as its test for them.
tmetric::AggregationTemporality SourceTemporality(tmetric::Metric m) {
  switch (m.Type()) {
    case tmetric::MetricTypeHistogram: return m.Histogram().AggregationTemporality();
    case tmetric::MetricTypeExponentialHistogram: return m.ExponentialHistogram().AggregationTemporality();
    case tmetric::MetricTypeSummary: return tmetric::AggregationTemporalityCumulative;
    default: return tmetric::AggregationTemporalityUnspecified;
  }
}

// The settings of one extract function. It is copied into the closure and its methods are const,
// so runs do not affect each other.
struct Extractor {
  Extract what;
  std::string name;  // of the function
  bool monotonic;
  std::string suffix;

  template <class P>
  void Add(P p, tmetric::NumberDataPointSlice dest) const {
    // A histogram sum is optional; a point without one is skipped rather than reported as zero.
    // For summary points the check is left out at compile time and the sum is taken as it stands.
    if (what == Extract::kSum) {
      if constexpr (!std::is_same_v<P, tmetric::SummaryDataPoint>) {
        if (!p.HasSum()) return;
      }
    }
    if (what == Extract::kAvg) {
      if constexpr (!std::is_same_v<P, tmetric::SummaryDataPoint>) {
        if (!p.HasSum()) return;
      }
      // Guards the division below, as a point without observations has no average. A sum of 10
      // over a count of 4 gives 2.5.
      if (p.Count() == 0) return;
    }
    tmetric::NumberDataPoint n = dest.AppendEmpty();
    p.Attributes().CopyTo(n.Attributes());
    switch (what) {
      case Extract::kSum: n.SetDoubleValue(p.Sum()); break;
      case Extract::kCount: n.SetIntValue(static_cast<int64_t>(p.Count())); break;
      case Extract::kAvg: n.SetDoubleValue(p.Sum() / static_cast<double>(p.Count())); break;
    }
    n.SetStartTimestamp(p.StartTimestamp());
    n.SetTimestamp(p.Timestamp());
  }

  template <class Slice>
  void AddAll(Slice points, tmetric::NumberDataPointSlice dest) const {
    for (int i = 0; i < points.Len(); ++i) Add(points.At(i), dest);
  }

  // Checks the kind before anything is built, so a refused metric leaves the list untouched.
  Error Run(tmetric::Metric src, tmetric::MetricSlice metrics) const {
    const tmetric::AggregationTemporality t = SourceTemporality(src);
    const tmetric::MetricType type = src.Type();
    // For sums and counts the temporality stands in for the kind, so a histogram whose own
    // temporality is unspecified is refused here too. An average becomes a gauge, which carries
    // none, so the next test looks at the kind alone.
    if (what != Extract::kAvg && t == tmetric::AggregationTemporalityUnspecified) return InvalidMetricType(name, src);
    if (what == Extract::kAvg && type != tmetric::MetricTypeHistogram &&
        type != tmetric::MetricTypeExponentialHistogram && type != tmetric::MetricTypeSummary) {
      return InvalidMetricType(name, src);
    }
    tdata::Owned<tmetric::Metric> out = tmetric::NewMetric();
    out->SetDescription(src.Description());
    out->SetName(std::string(src.Name()) + suffix);
    // A count is a number of observations, so it does not take over the unit of the observed
    // values.
    out->SetUnit(what == Extract::kCount ? std::string_view("1") : src.Unit());
    tmetric::NumberDataPointSlice dest;
    if (what == Extract::kAvg) {
      dest = out->SetEmptyGauge().DataPoints();
    } else {
      tmetric::Sum sum = out->SetEmptySum();
      sum.SetAggregationTemporality(t);
      sum.SetIsMonotonic(monotonic);
      dest = sum.DataPoints();
    }
    switch (type) {
      case tmetric::MetricTypeHistogram: AddAll(src.Histogram().DataPoints(), dest); break;
      case tmetric::MetricTypeExponentialHistogram: AddAll(src.ExponentialHistogram().DataPoints(), dest); break;
      // Only a summary can get here, because the tests above have turned away the other kinds.
      default: AddAll(src.Summary().DataPoints(), dest); break;
    }
    // If each point was skipped, or the source had none, no empty metric is added and the call
    // still succeeds.
    if (dest.Len() > 0) out->MoveTo(metrics.AppendEmpty());
    return {};
  }
};

const std::vector<ParamSpec>& CopyParams() {
  static const std::vector<ParamSpec> kParams = {
      {"Name", "StringGetter", true}, {"Description", "StringGetter", true}, {"Unit", "StringGetter", true}};
  return kParams;
}
const std::vector<ParamSpec>& SumCountParams() {
  static const std::vector<ParamSpec> kParams = {{"Monotonic", "bool"}, {"Suffix", "string", true}};
  return kParams;
}
const std::vector<ParamSpec>& AvgParams() {
  static const std::vector<ParamSpec> kParams = {{"Suffix", "string", true}};
  return kParams;
}

tsl::FactoryPtr<MetricK> ExtractFactory(const char* name, Extract what, const char* default_suffix) {
  // The closure below keeps a reference to this list. That works because both candidates are
  // function-local statics that live until the program ends.
  const std::vector<ParamSpec>& params = what == Extract::kAvg ? AvgParams() : SumCountParams();
  return tsl::NewFactory<MetricK>(
      name, params,
      [name, what, default_suffix, &params](const FunctionContext&, Arguments* a) -> Result<tsl::ExprFunc<MetricK>> {
        if (Error e = CheckRecord(a, params, name)) return e;
        // The average takes no Monotonic argument, so its suffix moves up to position 0.
        const size_t suffix_at = what == Extract::kAvg ? 0 : 1;
        Extractor x{what, name, what == Extract::kAvg ? false : a->Get<bool>(0),
                    a->GetOptional<std::string>(suffix_at).value_or(default_suffix)};
        return tsl::ExprFunc<MetricK>([x](const Context&, MetricK* k) -> Result<Val> {
          if (Error e = x.Run(k->GetMetric(), k->GetMetrics())) return e;
          return Val();
        });
      });
}

}  // namespace

tsl::FactoryPtr<MetricK> NewCopyMetricFactory() {
  return tsl::NewFactory<MetricK>(
      "copy_metric", CopyParams(), [](const FunctionContext&, Arguments* a) -> Result<tsl::ExprFunc<MetricK>> {
        if (Error e = CheckRecord(a, CopyParams(), "copy_metric")) return e;
        std::optional<SG> name = a->GetOptional<SG>(0), desc = a->GetOptional<SG>(1), unit = a->GetOptional<SG>(2);
        return tsl::ExprFunc<MetricK>([name, desc, unit](const Context& ctx, MetricK* k) -> Result<Val> {
          tmetric::Metric src = k->GetMetric();
          tmetric::Metric copy = k->GetMetrics().AppendEmpty();
          src.CopyTo(copy);
          // Pairs each optional getter with the setter it feeds. An absent argument leaves the
          // value that CopyTo brought over.
          const std::pair<const std::optional<SG>*, void (tmetric::Metric::*)(std::string_view) const> sets[] = {
              {&name, &tmetric::Metric::SetName},
              {&desc, &tmetric::Metric::SetDescription},
              {&unit, &tmetric::Metric::SetUnit}};
          for (const auto& [g, set] : sets) {
            if (!*g) continue;
            // Evaluated against k rather than the copy, so an expression for the name refers to
            // the context's current metric.
            Result<tsl::Text> v = (**g)->Get(ctx, k);
            if (!v.ok()) return v.error();
            (copy.*set)(v->View());
          }
          return Val();
        });
      });
}

tsl::FactoryPtr<MetricK> NewExtractSumMetricFactory() {
  return ExtractFactory("extract_sum_metric", Extract::kSum, "_sum");
}
tsl::FactoryPtr<MetricK> NewExtractCountMetricFactory() {
  return ExtractFactory("extract_count_metric", Extract::kCount, "_count");
}
tsl::FactoryPtr<MetricK> NewExtractAvgMetricFactory() {
  return ExtractFactory("extract_avg_metric", Extract::kAvg, "_avg");
}

}  // namespace quarnel::transformprocessor::metrics
