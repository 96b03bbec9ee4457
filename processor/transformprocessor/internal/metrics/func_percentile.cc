#include "processor/transformprocessor/internal/metrics/func_percentile.h"

#include <cmath>
#include <string>

#include "expohisto/conversion.h"
#include "processor/transformprocessor/internal/metrics/record.h"
#include "tsl/contexts/tslmetric/tslmetric.h"

namespace quarnel::transformprocessor::metrics {
namespace {

using tsl::Val;

Result<double> Linear(double lower, double upper, double ratio) {
  if (!(ratio >= 0 && ratio <= 1)) {
    return Errorf("linear interpolation: invalid ratio {:.6f}, must be between 0 and 1", ratio);
  }
  return lower + ratio * (upper - lower);
}

// Between the boundaries of exponential bucket k at scale s. Their binary
// logarithms are k / 2^s and (k + 1) / 2^s: interpolating those directly
// gives the same estimate as taking log2 of the boundaries, and stays
// finite in a bucket whose upper boundary lies beyond the largest double
// (where log2 of an infinite bound would give infinity or NaN).
Result<double> Logarithmic(double lower, double upper, double ratio, int64_t k, int32_t s) {
  if (!(ratio >= 0 && ratio <= 1)) {
    return Errorf("logarithmic interpolation: invalid ratio {:.6f}, must be between 0 and 1", ratio);
  }
  if (lower <= 0 || upper <= 0) {
    return Errorf("logarithmic interpolation: bounds must be positive, got lowerBound={:.6f}, upperBound={:.6f}", lower,
                  upper);
  }
  const double lo = std::ldexp(static_cast<double>(k), -s);
  const double hi = std::ldexp(static_cast<double>(k + 1), -s);
  return std::exp2(lo + ratio * (hi - lo));
}

uint64_t TargetCount(double percentile, uint64_t count) {
  const double t = std::ceil(percentile / 100 * static_cast<double>(count));
  return t >= 0x1p64 ? ~uint64_t{0} : static_cast<uint64_t>(t);
}

// The lower boundary of bucket k at scale s.
double ExponentialBound(int64_t k, int32_t s) {
  if (s > 0) return std::exp(static_cast<double>(k) * std::log(2.0) * std::ldexp(1.0, -s));
  const int shift = -s;
  if (shift >= 64) return 1;
  // k << shift as a power of two; beyond the doubles' range the result is 0 or infinite.
  const double e = std::ldexp(static_cast<double>(k), shift);
  return std::exp2(e);
}

template <class Slice>
Error ExtractPoints(Slice points, tmetric::NumberDataPointSlice dest, double percentile) {
  for (int i = 0; i < points.Len(); ++i) {
    auto p = points.At(i);
    Result<double> v = [&] {
      if constexpr (std::is_same_v<Slice, tmetric::HistogramDataPointSlice>) {
        return HistogramPercentile(p, percentile);
      } else {
        return ExponentialHistogramPercentile(p, percentile);
      }
    }();
    if (!v.ok()) {
      if (v.error() == SkipDataPoint()) continue;
      return v.error();
    }
    tmetric::NumberDataPoint n = dest.AppendEmpty();
    p.Attributes().CopyTo(n.Attributes());
    n.SetDoubleValue(*v);
    n.SetStartTimestamp(p.StartTimestamp());
    n.SetTimestamp(p.Timestamp());
  }
  return {};
}

const std::vector<tsl::ParamSpec>& PercentileParams() {
  static const std::vector<tsl::ParamSpec> kParams = {{"Percentile", "float64"}, {"Suffix", "string", true}};
  return kParams;
}

}  // namespace

const Error& SkipDataPoint() {
  static const Error kSkip = Error::Sentinel("skipping data point");
  return kSkip;
}

Result<double> HistogramPercentile(const tmetric::HistogramDataPoint& p, double percentile) {
  const tcommon::UInt64Slice counts = p.BucketCounts();
  const tcommon::Float64Slice bounds = p.ExplicitBounds();
  const int n = counts.Len();
  if (p.Count() == 0 || n == 0) return SkipDataPoint();
  if (n != bounds.Len() + 1) {
    return Errorf(
        "calculating histogram percentile: malformed data: bucketCounts length ({}) != explicitBounds length ({}) + 1",
        n, bounds.Len());
  }
  const uint64_t target = TargetCount(percentile, p.Count());
  if (n == 1) {
    if (!p.HasMin() || !p.HasMax()) return SkipDataPoint();
    return Linear(p.Min(), p.Max(), static_cast<double>(target) / static_cast<double>(counts.At(0)));
  }
  uint64_t before = 0, total = 0;
  for (int i = 0; i < n; ++i) total += counts.At(i);
  for (int i = 0; i < n; ++i) {
    const uint64_t c = counts.At(i);
    if (before + c < target) {
      before += c;
      continue;
    }
    const double r = static_cast<double>(target - before) / static_cast<double>(c);
    if (i == 0) {
      const double b0 = bounds.At(0);
      if (p.HasMin() && b0 > p.Min()) return Linear(p.Min(), b0, r);
      if (b0 < 0) return b0;
      return Linear(0, b0, r);
    }
    if (i < n - 1) return Linear(bounds.At(i - 1), bounds.At(i), r);
    const double last = bounds.At(n - 2);
    if (!p.HasMax() || !(p.Max() > last)) return last;
    return Linear(last, p.Max(), r);
  }
  return Errorf(
      "calculating histogram percentile: malformed data: cumulative count doesn't reach target count corresponding "
      "to percentile. targetCount={}, total count={}",
      target, total);
}

Result<double> ExponentialHistogramPercentile(const tmetric::ExponentialHistogramDataPoint& p, double percentile) {
  const tcommon::UInt64Slice neg = p.Negative().BucketCounts();
  const tcommon::UInt64Slice pos = p.Positive().BucketCounts();
  const uint64_t zero = p.ZeroCount();
  if (p.Count() == 0 || (neg.Len() == 0 && pos.Len() == 0 && zero == 0)) return SkipDataPoint();
  const uint64_t target = TargetCount(percentile, p.Count());
  const int32_t s = p.Scale();
  uint64_t before = 0;
  for (int j = neg.Len() - 1; j >= 0; --j) {
    const uint64_t c = neg.At(j);
    if (before + c < target) {
      before += c;
      continue;
    }
    const int64_t k = int64_t{p.Negative().Offset()} + j;
    const double lower = ExponentialBound(k, s), upper = ExponentialBound(k + 1, s);
    if (lower >= upper) {
      return Errorf(
          "calculating exponential histogram percentile: malformed negative bucket bounds: absLowerBound ({:.6f}) >= "
          "absUpperBound ({:.6f}) at histogramIndex={}, scale={}",
          lower, upper, k, s);
    }
    Result<double> v = Logarithmic(lower, upper, 1 - static_cast<double>(target - before) / static_cast<double>(c), k,
                                   s);
    if (!v.ok()) return v;
    return -*v;
  }
  const uint64_t negatives = before;
  if (negatives + zero >= target) {
    const double t = p.ZeroThreshold();
    const bool has_neg = neg.Len() > 0, has_pos = pos.Len() > 0;
    const double lo = has_neg == has_pos ? -t : has_pos ? 0 : -t;
    const double hi = has_neg == has_pos ? t : has_pos ? t : 0;
    return Linear(lo, hi, static_cast<double>(target - negatives) / static_cast<double>(zero));
  }
  before = negatives + zero;
  for (int j = 0; j < pos.Len(); ++j) {
    const uint64_t c = pos.At(j);
    if (before + c < target) {
      before += c;
      continue;
    }
    const int64_t k = int64_t{p.Positive().Offset()} + j;
    return Logarithmic(ExponentialBound(k, s), ExponentialBound(k + 1, s),
                       static_cast<double>(target - before) / static_cast<double>(c), k, s);
  }
  return Errorf(
      "calculating exponential histogram percentile: malformed data: cumulative count doesn't reach target count "
      "corresponding to percentile. targetCount={}, total count={}",
      target, before);
}

Error ExtractPercentileMetric(tmetric::Metric src, tmetric::MetricSlice metrics, double percentile,
                              std::string_view suffix) {
  const tmetric::MetricType type = src.Type();
  int points = 0;
  if (type == tmetric::MetricTypeHistogram) points = src.Histogram().DataPoints().Len();
  if (type == tmetric::MetricTypeExponentialHistogram) points = src.ExponentialHistogram().DataPoints().Len();
  if (points == 0) return {};
  tdata::Owned<tmetric::Metric> out = tmetric::NewMetric();
  const std::string p = expohisto::FormatShortest(percentile);
  out->SetDescription(src.Description().empty() ? "p" + p : std::string(src.Description()) + " (p" + p + ")");
  out->SetName(std::string(src.Name()) + std::string(suffix));
  out->SetUnit(src.Unit());
  tmetric::NumberDataPointSlice dest = out->SetEmptyGauge().DataPoints();
  Error err = type == tmetric::MetricTypeHistogram
                  ? ExtractPoints(src.Histogram().DataPoints(), dest, percentile)
                  : ExtractPoints(src.ExponentialHistogram().DataPoints(), dest, percentile);
  if (err) return err;
  if (dest.Len() > 0) out->MoveTo(metrics.AppendEmpty());
  return {};
}

tsl::FactoryPtr<MetricK> NewExtractPercentileMetricFactory() {
  return tsl::NewFactory<MetricK>(
      "extract_percentile_metric", PercentileParams(),
      [](const tsl::FunctionContext&, tsl::Arguments* a) -> Result<tsl::ExprFunc<MetricK>> {
        if (Error e = CheckRecord(a, PercentileParams(), "extract_percentile_metric")) return e;
        const double pct = a->Get<double>(0);
        if (!(pct > 0 && pct < 100)) {
          return Errorf("percentile must be greater than 0 and less than 100, got {:f}", pct);
        }
        std::string suffix = a->GetOptional<std::string>(1).value_or("");
        if (suffix.empty()) suffix = "_p" + expohisto::FormatShortest(pct);
        return tsl::ExprFunc<MetricK>([pct, suffix](const Context&, MetricK* k) -> Result<Val> {
          if (Error e = ExtractPercentileMetric(k->GetMetric(), k->GetMetrics(), pct, suffix)) return e;
          return Val();
        });
      });
}

}  // namespace quarnel::transformprocessor::metrics
