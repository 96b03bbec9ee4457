/*
 * Rewrites histogram data and scales metric values. Converting an exponential histogram replaces
 * the whole metric, scaling multiplies the stored values in place, and merging buckets works on a
 * single histogram point. Argument checks happen as early as they can: modes, bounds and literal
 * targets are tried when the statement is built, while computed targets are checked for each
 * point. Where a step can fail, it comes before the first change to the metric, so an error leaves
 * the data as it was.
 */
#include "processor/transformprocessor/internal/metrics/func_histograms.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "expohisto/conversion.h"
#include "internal/coreinternal/aggregateutil/saturate.h"
#include "processor/transformprocessor/internal/metrics/record.h"
#include "tsl/contexts/tsldatapoint/tsldatapoint.h"
#include "tsl/contexts/tslmetric/tslmetric.h"
#include "tsl/getter.h"

namespace quarnel::transformprocessor::metrics {
namespace {

using tsl::Arguments;
using tsl::FunctionContext;
using tsl::ParamSpec;
using tsl::Val;

// ---- exponential to explicit ----

std::vector<uint64_t> CountsOf(tcommon::UInt64Slice s) {
  std::vector<uint64_t> v(static_cast<size_t>(s.Len()));
  for (int i = 0; i < s.Len(); ++i) v[static_cast<size_t>(i)] = s.At(i);
  return v;
}

// Works in two passes. The first computes the explicit counts for each point and may fail; the
// second builds the new metric and takes exemplars and attributes out of the old one. Merging the
// passes would let an error at a later point leave the earlier ones stripped.
Error ConvertExponential(tmetric::Metric m, const std::vector<double>& bounds, const std::string& mode) {
  if (m.Type() != tmetric::MetricTypeExponentialHistogram) return {};
  tmetric::ExponentialHistogramDataPointSlice src = m.ExponentialHistogram().DataPoints();
  std::vector<std::vector<uint64_t>> counts;
  counts.reserve(static_cast<size_t>(src.Len()));
  for (int i = 0; i < src.Len(); ++i) {
    tmetric::ExponentialHistogramDataPoint p = src.At(i);
    const std::vector<uint64_t> pos = CountsOf(p.Positive().BucketCounts());
    const std::vector<uint64_t> neg = CountsOf(p.Negative().BucketCounts());
    expohisto::ExpPoint e{.count = p.Count(),
                          .scale = p.Scale(),
                          .zero_count = p.ZeroCount(),
                          .zero_threshold = p.ZeroThreshold(),
                          .positive = {p.Positive().Offset(), pos},
                          .negative = {p.Negative().Offset(), neg}};
    Result<std::vector<uint64_t>> c = expohisto::ToExplicit(e, bounds, mode);
    // Nothing has been moved yet, so returning here keeps the metric whole. The index tells which
    // point was refused.
    if (!c.ok()) return Errorf("converting exponential histogram data point {}: {}", i, c.error());
    counts.push_back(std::move(*c));
  }
  tdata::Owned<tmetric::Metric> out = tmetric::NewMetric();
  out->SetName(m.Name());
  out->SetDescription(m.Description());
  out->SetUnit(m.Unit());
  tmetric::Histogram h = out->SetEmptyHistogram();
  h.SetAggregationTemporality(m.ExponentialHistogram().AggregationTemporality());
  tmetric::HistogramDataPointSlice dest = h.DataPoints();
  dest.EnsureCapacity(src.Len());
  for (int i = 0; i < src.Len(); ++i) {
    tmetric::ExponentialHistogramDataPoint p = src.At(i);
    tmetric::HistogramDataPoint d = dest.AppendEmpty();
    d.SetStartTimestamp(p.StartTimestamp());
    d.SetTimestamp(p.Timestamp());
    d.SetCount(p.Count());
    d.SetFlags(p.Flags());
    // Sum, min and max are optional on both sides; copying them unasked would turn an absent value
    // into a present one.
    if (p.HasSum()) d.SetSum(p.Sum());
    if (p.HasMin()) d.SetMin(p.Min());
    if (p.HasMax()) d.SetMax(p.Max());
    // Exemplars and attributes can be moved instead of copied, because the old points are
    // discarded when out replaces m.
    p.Exemplars().MoveAndAppendTo(d.Exemplars());
    p.Attributes().MoveTo(d.Attributes());
    d.ExplicitBounds().EnsureCapacity(static_cast<int>(bounds.size()));
    for (double b : bounds) d.ExplicitBounds().Append(b);
    const std::vector<uint64_t>& c = counts[static_cast<size_t>(i)];
    d.BucketCounts().EnsureCapacity(static_cast<int>(c.size()));
    for (uint64_t n : c) d.BucketCounts().Append(n);
  }
  // Overwrites the metric in its place in the list. src is a view of the old content, so it must
  // not be read after this.
  out->MoveTo(m);
  return {};
}

const std::vector<ParamSpec>& ExpToExplicitParams() {
  static const std::vector<ParamSpec> kParams = {{"DistributionFn", "string"}, {"ExplicitBounds", "[]float64"}};
  return kParams;
}

// ---- scale ----

template <class P>
void ScaleNumber(P p, double x) {
  // An int point stays an int. The product is formed in double, so values beyond 2^53 may lose low
  // digits, and SaturatingInt64 brings it back into range. A point without a value is left alone.
  if (p.ValueType() == tmetric::NumberDataPointValueTypeInt) {
    p.SetIntValue(aggregateutil::SaturatingInt64(static_cast<double>(p.IntValue()) * x));
  } else if (p.ValueType() == tmetric::NumberDataPointValueTypeDouble) {
    p.SetDoubleValue(x * p.DoubleValue());
  }
}

void ScaleExemplar(tmetric::Exemplar e, double x) {
  if (e.ValueType() == tmetric::ExemplarValueTypeInt) {
    e.SetIntValue(aggregateutil::SaturatingInt64(static_cast<double>(e.IntValue()) * x));
  } else if (e.ValueType() == tmetric::ExemplarValueTypeDouble) {
    e.SetDoubleValue(x * e.DoubleValue());
  }
}

// Changes what was measured, not how often, so the count and the bucket counts stay. Going from
// seconds to milliseconds with x = 1000, bounds {0.1, 0.5} become {100, 500} and a sum of 2
// becomes 2000.
void ScaleHistogram(tmetric::HistogramDataPointSlice points, double x) {
  for (int i = 0; i < points.Len(); ++i) {
    tmetric::HistogramDataPoint p = points.At(i);
    if (p.HasSum()) p.SetSum(p.Sum() * x);
    if (p.HasMin()) p.SetMin(p.Min() * x);
    if (p.HasMax()) p.SetMax(p.Max() * x);
    tcommon::Float64Slice b = p.ExplicitBounds();
    // The bounds must follow the values, or the unchanged bucket counts would describe the wrong
    // ranges.
    for (int j = 0; j < b.Len(); ++j) b.SetAt(j, b.At(j) * x);
    for (int j = 0; j < p.Exemplars().Len(); ++j) ScaleExemplar(p.Exemplars().At(j), x);
  }
}

void ScaleSummary(tmetric::SummaryDataPointSlice points, double x) {
  for (int i = 0; i < points.Len(); ++i) {
    tmetric::SummaryDataPoint p = points.At(i);
    p.SetSum(p.Sum() * x);
    tmetric::SummaryDataPointValueAtQuantileSlice q = p.QuantileValues();
    // Only the value at each quantile is scaled; the quantile itself is a rank between 0 and 1 and
    // has no unit.
    for (int j = 0; j < q.Len(); ++j) q.At(j).SetValue(q.At(j).Value() * x);
  }
}

// Refuses a kind before touching it, so the caller can leave the unit alone on an error.
Error ScaleMetric(tmetric::Metric m, double x) {
  switch (m.Type()) {
    case tmetric::MetricTypeGauge:
    case tmetric::MetricTypeSum: {
      tmetric::NumberDataPointSlice points = m.Type() == tmetric::MetricTypeGauge ? m.Gauge().DataPoints()
                                                                                  : m.Sum().DataPoints();
      for (int i = 0; i < points.Len(); ++i) ScaleNumber(points.At(i), x);
      return {};
    }
    case tmetric::MetricTypeHistogram: ScaleHistogram(m.Histogram().DataPoints(), x); return {};
    case tmetric::MetricTypeSummary: ScaleSummary(m.Summary().DataPoints(), x); return {};
    case tmetric::MetricTypeExponentialHistogram:
      // Such a histogram gets its buckets from a scale and an offset, not from stored bounds that
      // could simply be multiplied.
      return Error::New("exponential histograms are not supported by the 'scale_metric' function");
    default: return Errorf("unsupported metric type: '{}'", tmetric::String(m.Type()));
  }
}

const std::vector<ParamSpec>& ScaleParams() {
  static const std::vector<ParamSpec> kParams = {{"Multiplier", "float64"}, {"Unit", "StringGetter", true}};
  return kParams;
}

// ---- merge buckets ----

constexpr std::string_view kRemoveBound = "remove_explicit_bound";
constexpr std::string_view kLimitBuckets = "limit_buckets";

Result<int64_t> MaxBuckets(double v) {
  // Written as a negated range so that NaN, which fails each comparison, is refused as well. 3
  // passes, while 0, -1 and 2.5 do not.
  if (!(v >= 1 && v <= 0x1p63) || v != std::floor(v)) {
    return Errorf("target_value must be a positive integer when method is \"{}\", got {}", kLimitBuckets,
                  expohisto::FormatShortest(v));
  }
  // 2^63 is let through above but does not fit an int64, and casting it would be undefined, so it
  // becomes the largest int64 instead.
  return v >= 0x1p63 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(v);
}

// Removes one bound and joins the two buckets it separated. Counts {4, 3, 2, 1} with bounds {1, 2,
// 5} and target 2 become {4, 5, 1} with {1, 5}. The total stays the same, and a target that
// matches no bound changes nothing.
void RemoveBound(tmetric::HistogramDataPoint p, double target) {
  tcommon::UInt64Slice counts = p.BucketCounts();
  tcommon::Float64Slice bounds = p.ExplicitBounds();
  const int n = counts.Len();
  // There must be one more count than bounds, which also rules out a point without buckets. A
  // single bucket has no bound to remove.
  if (n != bounds.Len() + 1 || n == 1) return;
  int at = -1;
  for (int i = 0; i < bounds.Len(); ++i) {
    // Allows for rounding, so a target of 0.3 finds a bound computed as 0.1 + 0.2. The tolerance
    // is absolute: near 1e6 neighbouring doubles lie about 1.2e-10 apart, so there the match has
    // to be exact.
    if (std::abs(bounds.At(i) - target) < 1e-12) {
      at = i;
      break;
    }
  }
  if (at < 0) return;
  // The bucket that ends at the bound joins the one above it.
  std::vector<uint64_t> c;
  std::vector<double> b;
  for (int i = 0; i < n; ++i) {
    if (i != at) c.push_back(i == at + 1 ? counts.At(i) + counts.At(at) : counts.At(i));
    // The last bucket has no upper bound, so i stops one short here; without the test the final
    // round would read past the bounds.
    if (i != at && i < n - 1) b.push_back(bounds.At(i));
  }
  tdata::Owned<tmetric::HistogramDataPoint> fresh = tmetric::NewHistogramDataPoint();
  for (uint64_t v : c) fresh->BucketCounts().Append(v);
  for (double v : b) fresh->ExplicitBounds().Append(v);
  // The new values are complete before they replace the old ones, since the loop above reads
  // through counts and bounds.
  fresh->BucketCounts().MoveTo(counts);
  fresh->ExplicitBounds().MoveTo(bounds);
}

// Joins neighbouring buckets in groups of equal size until at most limit remain. Counts {1, 2, 3,
// 4, 5} with bounds {10, 20, 30, 40} and limit 2 become {6, 9} with {30}. A point already within
// the limit is left as it is.
void LimitBuckets(tmetric::HistogramDataPoint p, int64_t limit) {
  tcommon::UInt64Slice counts = p.BucketCounts();
  tcommon::Float64Slice bounds = p.ExplicitBounds();
  const int64_t n = counts.Len();
  if (n != bounds.Len() + 1 || limit >= n || n <= 1) return;
  // Bounds that do not strictly increase, or that hold a NaN, leave the point unchanged, as
  // neighbouring buckets would not form one range.
  for (int i = 1; i < bounds.Len(); ++i) {
    if (!(bounds.At(i) > bounds.At(i - 1))) return;
  }
  // This is n / limit rounded up, so 5 buckets with limit 2 give groups of 3. The result can fall
  // below the limit: 5 buckets with limit 4 give groups of 2 and so 3 buckets.
  const int64_t g = (n - 1) / limit + 1;
  tdata::Owned<tmetric::HistogramDataPoint> fresh = tmetric::NewHistogramDataPoint();
  for (int64_t i = 0; i < n; i += g) {
    uint64_t sum = 0;
    for (int64_t j = i; j < std::min(n, i + g); ++j) sum += counts.At(static_cast<int>(j));
    fresh->BucketCounts().Append(sum);
    // A group keeps the upper bound of its last bucket. The final group reaches the open-ended
    // bucket and has no bound to add.
    if (i + g - 1 < bounds.Len()) fresh->ExplicitBounds().Append(bounds.At(static_cast<int>(i + g - 1)));
  }
  fresh->BucketCounts().MoveTo(counts);
  fresh->ExplicitBounds().MoveTo(bounds);
}

const std::vector<ParamSpec>& MergeParams() {
  static const std::vector<ParamSpec> kParams = {{"TargetValue", "FloatLikeGetter"}, {"Method", "string", true}};
  return kParams;
}

// The settings of one merge call. constant is filled when the target is a literal, and target is
// then not evaluated again for each point.
struct Merge {
  bool limit;
  std::shared_ptr<const tsl::FloatLikeGetter<DataPointK>> target;
  std::optional<double> constant;

  // Turns v into a bucket limit or uses it as the bound to remove, depending on the method. Only
  // the limit can fail, and it does so before the point is changed.
  Error Apply(tmetric::HistogramDataPoint p, double v) const {
    if (!limit) {
      RemoveBound(p, v);
      return {};
    }
    Result<int64_t> l = MaxBuckets(v);
    if (!l.ok()) return l.error();
    LimitBuckets(p, *l);
    return {};
  }
};

}  // namespace

tsl::FactoryPtr<MetricK> NewConvertExponentialHistToExplicitHistFactory() {
  return tsl::NewFactory<MetricK>(
      "convert_exponential_histogram_to_histogram", ExpToExplicitParams(),
      [](const FunctionContext&, Arguments* a) -> Result<tsl::ExprFunc<MetricK>> {
        if (Error e = CheckRecord(a, ExpToExplicitParams(), "convert_exponential_histogram_to_histogram")) {
          return e;
        }
        std::string mode = a->Get<std::string>(0);
        // An empty mode selects "random", and this has to happen before the trial call below sees
        // it.
        if (mode.empty()) mode = "random";
        std::vector<double> bounds = a->Get<std::vector<double>>(1);
        // A trial run on an empty point lets ToExplicit judge the bounds and the mode now, so a
        // bad argument fails at build time instead of at the first exponential histogram.
        Result<std::vector<uint64_t>> check = expohisto::ToExplicit(expohisto::ExpPoint{}, bounds, mode);
        if (!check.ok()) return check.error();
        return tsl::ExprFunc<MetricK>([bounds, mode](const Context&, MetricK* k) -> Result<Val> {
          if (Error e = ConvertExponential(k->GetMetric(), bounds, mode)) return e;
          return Val();
        });
      });
}

tsl::FactoryPtr<MetricK> NewScaleMetricFactory() {
  using SG = std::shared_ptr<const tsl::StringGetter<MetricK>>;
  return tsl::NewFactory<MetricK>(
      "scale_metric", ScaleParams(), [](const FunctionContext&, Arguments* a) -> Result<tsl::ExprFunc<MetricK>> {
        if (Error e = CheckRecord(a, ScaleParams(), "scale_metric", "ScaleArguments")) return e;
        return tsl::ExprFunc<MetricK>(
            [x = a->Get<double>(0), unit = a->GetOptional<SG>(1)](const Context& ctx, MetricK* k) -> Result<Val> {
              // The unit is read before scaling and written after it. A failing getter thus leaves
              // the values alone, and a refused metric keeps its unit.
              std::optional<std::string> u;
              if (unit) {
                Result<tsl::Text> t = (*unit)->Get(ctx, k);
                if (!t.ok()) return Errorf("could not get unit from ScaleArguments: {}", t.error());
                u = std::string(t->View());
              }
              tmetric::Metric m = k->GetMetric();
              if (Error e = ScaleMetric(m, x)) return e;
              if (u) m.SetUnit(*u);
              return Val();
            });
      });
}

tsl::FactoryPtr<DataPointK> NewMergeHistogramBucketsFactory() {
  return tsl::NewFactory<DataPointK>(
      "merge_histogram_buckets", MergeParams(),
      [](const FunctionContext&, Arguments* a) -> Result<tsl::ExprFunc<DataPointK>> {
        if (Error e = CheckRecord(a, MergeParams(), "merge_histogram_buckets")) return e;
        const std::string method = a->GetOptional<std::string>(1).value_or(std::string(kRemoveBound));
        if (method != kRemoveBound && method != kLimitBuckets) {
          return Errorf("unsupported method {}, expected \"{}\" or \"{}\"", Quote(method), kRemoveBound, kLimitBuckets);
        }
        Merge m{method == kLimitBuckets, a->Get<std::shared_ptr<const tsl::FloatLikeGetter<DataPointK>>>(0), {}};
        const auto [value, present, literal] = tsl::TryGetLiteralValue(*m.target);
        // A literal target is checked once here and stored, so a missing value or a limit such as
        // 2.5 stops the statement from being built.
        if (literal) {
          if (!present) return Error::New("target_value must not be nil");
          if (m.limit) {
            if (Result<int64_t> l = MaxBuckets(value); !l.ok()) return l.error();
          }
          m.constant = value;
        }
        return tsl::ExprFunc<DataPointK>([m](const Context& ctx, DataPointK* k) -> Result<Val> {
          const tmetric::HistogramDataPoint* p = k->GetDataPoint().Histogram();
          // Points of other kinds pass through without an error, and their target expression is
          // not evaluated.
          if (p == nullptr) return Val();
          double v = 0;
          if (m.constant) {
            v = *m.constant;
          } else {
            Result<std::optional<double>> r = m.target->Get(ctx, k);
            if (!r.ok()) return r.error();
            // A computed target may have no value for some points. That is an error, not a zero,
            // which would otherwise be taken as the bound to remove.
            if (!*r) return Error::New("target_value must not be nil");
            v = **r;
          }
          if (Error e = m.Apply(*p, v)) return e;
          return Val();
        });
      });
}

}  // namespace quarnel::transformprocessor::metrics
