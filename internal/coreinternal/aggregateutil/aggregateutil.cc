/*
 * Merges the data points of a metric that agree on attributes, timestamp and some type-specific
 * fields, leaving one point per group. AggregateDataPoints builds a text key for each point, Group
 * collects the indexes that share a key, and a merge function for the point type folds each group
 * into a new metric, which finally replaces the original. The keys carry what the merges rely on
 * being equal, such as histogram bounds or exponential scale, so the two must change together.
 * FilterAttrs alters the keys by removing attributes, so it has to run first for points to merge
 * across them.
 */
#include "internal/coreinternal/aggregateutil/aggregateutil.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "internal/base/plain.h"
#include "internal/coreinternal/aggregateutil/saturate.h"

namespace quarnel::aggregateutil {
namespace {

// The position of a name is cast straight to AggregationType, so the order here must match the
// enumerator values.
constexpr std::string_view kNames[] = {"sum", "mean", "min", "max", "median", "count"};

// ---- group keys: JSON of [attributes (sorted), timestamp, extras...] ----

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the < 0x20 test below,
    // so the comparison needs the unsigned value.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  out += '"';
}

// Writes the shortest text that reads back as the same double, so different finite values get
// different keys. A whole number has no decimal point: 1.0 gives 1, the same text as the integer
// 1.
void AppendDouble(std::string& out, double v) {
  // Not JSON: a key of its own for values JSON cannot write.
  if (std::isnan(v)) return void(out += "NaN");
  if (std::isinf(v)) return void(out += v > 0 ? "+Inf" : "-Inf");
  char buf[64];
  const double a = std::abs(v);
  // Plain notation from 1e-6 up to but not including 1e21, scientific outside: 0.5 stays 0.5,
  // while 1e21 becomes 1e+21. These limits also keep the plain form well inside the 64-byte
  // buffer.
  const bool fixed = a == 0 || (a >= 1e-6 && a < 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v, fixed ? std::chars_format::fixed : std::chars_format::scientific);
  out.append(buf, r.ptr);
}

void AppendBase64(std::string& out, tcommon::ByteSlice b) {
  std::vector<uint8_t> bytes(static_cast<size_t>(b.Len()));
  for (int i = 0; i < b.Len(); ++i) bytes[static_cast<size_t>(i)] = b.At(i);
  out += '"';
  out += Base64Encode(bytes.data(), bytes.size());
  out += '"';
}

// Declared ahead because AppendMap and AppendValue call each other for nested maps.
void AppendValue(std::string& out, const tcommon::Value& v);

// Sorts by key so that two maps with the same entries in a different order give the same text.
// Nested maps get the same treatment through AppendValue.
void AppendMap(std::string& out, const tcommon::Map& m) {
  std::vector<std::pair<std::string_view, tcommon::Value>> items;
  m.Range([&](std::string_view k, const tcommon::Value& v) {
    items.emplace_back(k, v);
    return true;
  });
  // The stable sort keeps equal keys in their original order, so the first occurrence is the one
  // written and the later ones are skipped.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out += '{';
  for (size_t i = 0; i < items.size(); ++i) {
    // A repeated key counts once, as a JSON object would hold it.
    if (i > 0 && items[i].first == items[i - 1].first) continue;
    // The last character is '{' just before the first entry, since no written value ends in one;
    // so this adds commas between entries and none at the front.
    if (out.back() != '{') out += ',';
    AppendQuoted(out, items[i].first);
    out += ':';
    AppendValue(out, items[i].second);
  }
  out += '}';
}

void AppendValue(std::string& out, const tcommon::Value& v) {
  switch (v.Type()) {
    case tcommon::ValueType::Str: return AppendQuoted(out, v.Str());
    case tcommon::ValueType::Int: return void(out += std::to_string(v.Int()));
    case tcommon::ValueType::Double: return AppendDouble(out, v.Double());
    case tcommon::ValueType::Bool: return void(out += v.Bool() ? "true" : "false");
    case tcommon::ValueType::Map: return AppendMap(out, v.Map());
    case tcommon::ValueType::Bytes: return AppendBase64(out, v.Bytes());
    case tcommon::ValueType::Slice: {
      out += '[';
      tcommon::Slice s = v.Slice();
      // Elements keep their order, unlike map entries: [1,2] and [2,1] are different keys.
      for (int i = 0; i < s.Len(); ++i) {
        if (i > 0) out += ',';
        AppendValue(out, s.At(i));
      }
      out += ']';
      return;
    }
    default: out += "null";
  }
}

// Leaves the bracket open for the caller to add its own fields and close. Attributes {a: "x"} at
// timestamp 5 give [{"a":"x"},"5" and a delta start of 3 then makes it [{"a":"x"},"5","3"] in
// NumberKey.
template <class P>
std::string KeyStart(const P& p) {
  std::string key = "[";
  AppendMap(key, p.Attributes());
  key += ",\"" + std::to_string(static_cast<uint64_t>(p.Timestamp())) + "\"";
  return key;
}

void AppendStart(std::string& key, tcommon::Timestamp t) {
  key += ",\"" + std::to_string(static_cast<uint64_t>(t)) + "\"";
}

// With delta temporality the start time is part of the key, so points covering different intervals
// stay apart. Otherwise it is left out, and MergeNumbers keeps the earliest start of the group.
std::string NumberKey(const tmetric::NumberDataPoint& p, bool delta) {
  std::string key = KeyStart(p);
  if (delta) AppendStart(key, p.StartTimestamp());
  return key + "]";
}

// The bounds are in the key because MergeHistograms adds bucket counts by position, which makes
// sense just for equal bounds. The start time is quoted and the bounds are not, so one can't be
// taken for the other. Presence of min and max is included too, so a group agrees on having them.
std::string HistogramKey(const tmetric::HistogramDataPoint& p, bool delta) {
  std::string key = KeyStart(p);
  for (int i = 0; i < p.ExplicitBounds().Len(); ++i) {
    key += ',';
    AppendDouble(key, p.ExplicitBounds().At(i));
  }
  if (delta) AppendStart(key, p.StartTimestamp());
  key += p.HasMin() ? ",true" : ",false";
  key += p.HasMax() ? ",true" : ",false";
  return key + "," + std::to_string(p.Flags().AsUint32()) + "]";
}

// The scale fixes how wide the buckets are, so points of different scale must not share a group:
// MergeBuckets lines counts up by offset and doesn't rescale.
std::string ExponentialKey(const tmetric::ExponentialHistogramDataPoint& p, bool delta) {
  std::string key = KeyStart(p);
  key += "," + std::to_string(p.Scale());
  key += p.HasMin() ? ",true" : ",false";
  key += p.HasMax() ? ",true" : ",false";
  key += "," + std::to_string(p.Flags().AsUint32());
  if (delta) AppendStart(key, p.StartTimestamp());
  return key + "]";
}

// Member indexes grouped by key, groups in order of first appearance.
template <class Slice, class KeyFn>
std::vector<std::vector<int>> Group(Slice points, KeyFn key) {
  std::unordered_map<std::string, size_t> at;
  std::vector<std::vector<int>> groups;
  for (int i = 0; i < points.Len(); ++i) {
    // groups.size() is the index the next group will get, and it is stored just when the key is
    // new. Keys A, B, A give the groups {0, 2} and {1}. A group therefore has at least one member,
    // which lets the merges read g[0] unchecked.
    auto [it, fresh] = at.try_emplace(key(points.At(i)), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  return groups;
}

// ---- merges ----

int64_t AsInt(const tmetric::NumberDataPoint& p) {
  switch (p.ValueType()) {
    case tmetric::NumberDataPointValueTypeInt: return p.IntValue();
    case tmetric::NumberDataPointValueTypeDouble: return SaturatingInt64(p.DoubleValue());
    default: return 0;
  }
}
double AsDouble(const tmetric::NumberDataPoint& p) {
  switch (p.ValueType()) {
    case tmetric::NumberDataPointValueTypeInt: return static_cast<double>(p.IntValue());
    case tmetric::NumberDataPointValueTypeDouble: return p.DoubleValue();
    default: return 0;
  }
}

// Takes v by value because it sorts it; v must not be empty. With an even count the two middle
// values are averaged: 1, 2, 5, 8 gives 3 for integers and 3.5 for doubles.
template <class T>
T Median(std::vector<T> v, T half) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  if (n % 2 == 1) return v[n / 2];
  if constexpr (std::is_integral_v<T>) {
    (void)half;
    // Wrapping like the sums, then truncating toward zero.
    const auto s = static_cast<int64_t>(static_cast<uint64_t>(v[n / 2 - 1]) + static_cast<uint64_t>(v[n / 2]));
    return s / 2;
  } else {
    return (v[n / 2 - 1] + v[n / 2]) * half;
  }
}

// Folds others into v, the value of the group's first point. The loop does the summing and
// comparing; mean, median and count are finished after it. Integer means truncate: 1, 2 and 4 add
// up to 7, and 7 / 3 gives 2.
template <class T>
T MergeValues(T v, const std::vector<T>& others, AggregationType f) {
  std::vector<T> all = {v};
  for (T m : others) {
    switch (f) {
      case AggregationType::kSum:
      case AggregationType::kMean:
        if constexpr (std::is_integral_v<T>) {
          // Adding as unsigned makes an overflow wrap around; signed overflow would be undefined
          // behaviour.
          v = static_cast<T>(static_cast<uint64_t>(v) + static_cast<uint64_t>(m));
        } else {
          v = m + v;
        }
        break;
      case AggregationType::kMax:
        if constexpr (std::is_floating_point_v<T>) {
          // Comparisons with NaN are false, so without this check the result would depend on where
          // in the group the NaN stands. With it, one NaN makes the result NaN.
          if (std::isnan(v) || std::isnan(m)) {
            v = std::numeric_limits<T>::quiet_NaN();
            break;
          }
        }
        if (m > v) v = m;
        break;
      case AggregationType::kMin:
        if constexpr (std::is_floating_point_v<T>) {
          if (std::isnan(v) || std::isnan(m)) {
            v = std::numeric_limits<T>::quiet_NaN();
            break;
          }
        }
        if (m < v) v = m;
        break;
      case AggregationType::kMedian: all.push_back(m); break;
      case AggregationType::kCount: break;
    }
  }
  // The extra one is the first point, which is in v and not in others.
  const auto n = static_cast<T>(others.size() + 1);
  switch (f) {
    case AggregationType::kCount: return n;
    // For integers 0.5 becomes 0 here, which does no harm because Median's integer branch ignores
    // half and divides by 2.
    case AggregationType::kMedian: return Median(all, static_cast<T>(0.5));
    case AggregationType::kMean: return v / n;
    default: return v;
  }
}

void MergeNumbers(tmetric::NumberDataPointSlice src, const std::vector<int>& g, tmetric::NumberDataPoint out,
                  AggregationType f) {
  // The first member supplies the attributes, the timestamp and the value type; later members are
  // converted to that type. If it has no value, the loop passes over the others and the result
  // stays without one.
  src.At(g[0]).MoveTo(out);
  const tmetric::NumberDataPointValueType kind = out.ValueType();
  std::vector<int64_t> ints;
  std::vector<double> doubles;
  for (size_t i = 1; i < g.size(); ++i) {
    tmetric::NumberDataPoint m = src.At(g[i]);
    if (kind == tmetric::NumberDataPointValueTypeEmpty) continue;
    if (kind == tmetric::NumberDataPointValueTypeInt) ints.push_back(AsInt(m));
    if (kind == tmetric::NumberDataPointValueTypeDouble) doubles.push_back(AsDouble(m));
    // Timestamps are compared as unsigned nanosecond counts. A start of 0 is therefore the
    // earliest and wins.
    if (static_cast<uint64_t>(m.StartTimestamp()) < static_cast<uint64_t>(out.StartTimestamp())) {
      out.SetStartTimestamp(m.StartTimestamp());
    }
  }
  if (kind == tmetric::NumberDataPointValueTypeInt) out.SetIntValue(MergeValues(out.IntValue(), ints, f));
  if (kind == tmetric::NumberDataPointValueTypeDouble) out.SetDoubleValue(MergeValues(out.DoubleValue(), doubles, f));
}

// Folds the fields both histogram kinds share from m into out, and moves m's exemplars away, so a
// member can be merged just once.
template <class P>
void MergeCommon(const P& m, const P& out) {
  out.SetCount(out.Count() + m.Count());
  // A sum is kept only while both sides have one. After RemoveSum the merged point has none, so
  // later members can't bring back a partial total.
  if (out.HasSum() && m.HasSum()) {
    out.SetSum(out.Sum() + m.Sum());
  } else {
    out.RemoveSum();
  }
  if (out.HasMin() && m.HasMin() && m.Min() < out.Min()) out.SetMin(m.Min());
  if (out.HasMax() && m.HasMax() && m.Max() > out.Max()) out.SetMax(m.Max());
  m.Exemplars().MoveAndAppendTo(out.Exemplars());
  if (static_cast<uint64_t>(m.StartTimestamp()) < static_cast<uint64_t>(out.StartTimestamp())) {
    out.SetStartTimestamp(m.StartTimestamp());
  }
}

// Folds the group into its first member, which is moved to out. A later member with count 0 is
// skipped whole, so its start time and exemplars have no effect either.
void MergeHistograms(tmetric::HistogramDataPointSlice src, const std::vector<int>& g, tmetric::HistogramDataPoint out) {
  src.At(g[0]).MoveTo(out);
  for (size_t i = 1; i < g.size(); ++i) {
    tmetric::HistogramDataPoint m = src.At(g[i]);
    if (m.Count() == 0) continue;
    MergeCommon(m, out);
    // A member with more bucket counts extends the merged list.
    tcommon::UInt64Slice mc = m.BucketCounts(), oc = out.BucketCounts();
    for (int j = 0; j < mc.Len(); ++j) {
      if (j < oc.Len()) {
        oc.SetAt(j, oc.At(j) + mc.At(j));
      } else {
        oc.Append(mc.At(j));
      }
    }
  }
}

// Adds m's buckets to out's, where position j stands for bucket offset + j. With offset 2 and
// {1,1} in out and offset 0 and {1,0,3} in m, lo is 0 and hi is 4, giving {1,0,4,1} at offset 0.
// Buckets between two separate ranges are filled with zeros. Both points must have the same scale.
void MergeBuckets(tmetric::ExponentialHistogramDataPointBuckets m, tmetric::ExponentialHistogramDataPointBuckets out) {
  tcommon::UInt64Slice mc = m.BucketCounts(), oc = out.BucketCounts();
  if (mc.Len() == 0) return;
  // The offsets are widened to 64 bits so that adding a length to one near the 32-bit limit can't
  // overflow.
  const int64_t mo = m.Offset(), oo = out.Offset();
  // An empty out has no range of its own, so its offset must not stretch the merged one.
  const int64_t lo = oc.Len() == 0 ? mo : std::min(mo, oo);
  const int64_t hi = oc.Len() == 0 ? mo + mc.Len() : std::max(oo + oc.Len(), mo + mc.Len());
  std::vector<uint64_t> merged(static_cast<size_t>(hi - lo), 0);
  for (int j = 0; j < oc.Len(); ++j) merged[static_cast<size_t>(oo - lo + j)] += oc.At(j);
  for (int j = 0; j < mc.Len(); ++j) merged[static_cast<size_t>(mo - lo + j)] += mc.At(j);
  int64_t offset = lo;
  size_t first = 0;
  if (mo != oo) {
    while (first < merged.size() && merged[first] == 0) ++first;
    // Leading zeros are dropped when the offsets differ, and the offset moves up by as many so
    // that the other counts keep their buckets: {0,0,4,1} at 0 becomes {4,1} at 2. With equal
    // offsets they are kept.
    offset += static_cast<int64_t>(first);
  }
  // A scratch point that holds the new list until it is moved over out's counts. Its positive side
  // is used for negative buckets as well.
  tdata::Owned<tmetric::ExponentialHistogramDataPoint> fresh = tmetric::NewExponentialHistogramDataPoint();
  for (size_t j = first; j < merged.size(); ++j) fresh->Positive().BucketCounts().Append(merged[j]);
  fresh->Positive().BucketCounts().MoveTo(oc);
  out.SetOffset(static_cast<int32_t>(offset));
}

void MergeExponential(tmetric::ExponentialHistogramDataPointSlice src, const std::vector<int>& g,
                      tmetric::ExponentialHistogramDataPoint out) {
  src.At(g[0]).MoveTo(out);
  for (size_t i = 1; i < g.size(); ++i) {
    tmetric::ExponentialHistogramDataPoint m = src.At(g[i]);
    if (m.Count() == 0) continue;
    MergeCommon(m, out);
    out.SetZeroCount(out.ZeroCount() + m.ZeroCount());
    MergeBuckets(m.Negative(), out.Negative());
    MergeBuckets(m.Positive(), out.Positive());
  }
}

// Stops at the first point for which visit returns false.
template <class P>
void RangeAttrs(P points, const std::function<bool(tcommon::Map)>& visit) {
  for (int i = 0; i < points.Len(); ++i) {
    if (!visit(points.At(i).Attributes())) return;
  }
}

}  // namespace

// The match is exact and case-sensitive; an unknown or empty name returns an error that quotes it.
Result<AggregationType> ConvertToAggregationFunction(std::string_view name) {
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == name) return static_cast<AggregationType>(i);
  }
  return Errorf("unsupported function: '{}'", name);
}

std::string GetSupportedAggregationFunctionsList() {
  std::string out;
  for (std::string_view n : kNames) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// No list keeps the attributes as they are, while an empty list removes them all. Points that
// become alike are not merged here; that takes AggregateDataPoints.
void FilterAttrs(tmetric::Metric m, const std::optional<std::vector<std::string>>& keep) {
  if (!keep) return;
  RangeDataPointAttributes(m, [&](tcommon::Map attrs) {
    attrs.RemoveIf([&](std::string_view k, const tcommon::Value&) {
      return std::find(keep->begin(), keep->end(), k) == keep->end();
    });
    return true;
  });
}

// visit gets a handle through which it can change the point's attributes, as FilterAttrs does.
// Returning false ends the walk, and a metric without a type has nothing to visit.
void RangeDataPointAttributes(tmetric::Metric m, const std::function<bool(tcommon::Map)>& visit) {
  switch (m.Type()) {
    case tmetric::MetricTypeGauge: return RangeAttrs(m.Gauge().DataPoints(), visit);
    case tmetric::MetricTypeSum: return RangeAttrs(m.Sum().DataPoints(), visit);
    case tmetric::MetricTypeHistogram: return RangeAttrs(m.Histogram().DataPoints(), visit);
    case tmetric::MetricTypeExponentialHistogram: return RangeAttrs(m.ExponentialHistogram().DataPoints(), visit);
    case tmetric::MetricTypeSummary: return RangeAttrs(m.Summary().DataPoints(), visit);
    default: return;
  }
}

// Gives to an empty data set of the same type, without points. AggregateDataPoints relies on this
// when it appends to the matching kind of data in the new metric.
void CopyMetricDetails(tmetric::Metric from, tmetric::Metric to) {
  to.SetName(from.Name());
  to.SetUnit(from.Unit());
  to.SetDescription(from.Description());
  switch (from.Type()) {
    case tmetric::MetricTypeGauge: to.SetEmptyGauge(); break;
    case tmetric::MetricTypeSum: {
      tmetric::Sum s = to.SetEmptySum();
      s.SetAggregationTemporality(from.Sum().AggregationTemporality());
      s.SetIsMonotonic(from.Sum().IsMonotonic());
      break;
    }
    case tmetric::MetricTypeHistogram:
      to.SetEmptyHistogram().SetAggregationTemporality(from.Histogram().AggregationTemporality());
      break;
    case tmetric::MetricTypeExponentialHistogram:
      to.SetEmptyExponentialHistogram().SetAggregationTemporality(from.ExponentialHistogram().AggregationTemporality());
      break;
    case tmetric::MetricTypeSummary: to.SetEmptySummary(); break;
    default: break;
  }
}

// Replaces the points of m with one per group, in order of first appearance. f applies to gauges
// and sums; histograms of both kinds are added together whatever f says. Summaries and metrics
// without a type are returned unchanged.
void AggregateDataPoints(tmetric::Metric m, AggregationType f) {
  const tmetric::MetricType type = m.Type();
  if (type == tmetric::MetricTypeSummary || type == tmetric::MetricTypeEmpty) return;
  tdata::Owned<tmetric::Metric> out = tmetric::NewMetric();
  CopyMetricDetails(m, *out);
  switch (type) {
    case tmetric::MetricTypeGauge:
    case tmetric::MetricTypeSum: {
      const bool delta = type == tmetric::MetricTypeSum &&
                         m.Sum().AggregationTemporality() == tmetric::AggregationTemporalityDelta;
      tmetric::NumberDataPointSlice src = type == tmetric::MetricTypeGauge ? m.Gauge().DataPoints()
                                                                           : m.Sum().DataPoints();
      tmetric::NumberDataPointSlice dest = type == tmetric::MetricTypeGauge ? out->Gauge().DataPoints()
                                                                            : out->Sum().DataPoints();
      // Group runs to its end before the first merge. It has to, because merging moves content out
      // of the source points and a key read afterwards would be wrong.
      for (const auto& g : Group(src, [delta](const auto& p) { return NumberKey(p, delta); })) {
        MergeNumbers(src, g, dest.AppendEmpty(), f);
      }
      break;
    }
    case tmetric::MetricTypeHistogram: {
      const bool delta = m.Histogram().AggregationTemporality() == tmetric::AggregationTemporalityDelta;
      tmetric::HistogramDataPointSlice src = m.Histogram().DataPoints();
      for (const auto& g : Group(src, [delta](const auto& p) { return HistogramKey(p, delta); })) {
        MergeHistograms(src, g, out->Histogram().DataPoints().AppendEmpty());
      }
      break;
    }
    // Just exponential histograms get here, since summaries and untyped metrics returned at the
    // top.
    default: {
      const bool delta = m.ExponentialHistogram().AggregationTemporality() == tmetric::AggregationTemporalityDelta;
      tmetric::ExponentialHistogramDataPointSlice src = m.ExponentialHistogram().DataPoints();
      for (const auto& g : Group(src, [delta](const auto& p) { return ExponentialKey(p, delta); })) {
        MergeExponential(src, g, out->ExponentialHistogram().DataPoints().AppendEmpty());
      }
      break;
    }
  }
  // m is overwritten last, because src is a view of its points and is read until the final group
  // is merged.
  out->MoveTo(m);
}

}  // namespace quarnel::aggregateutil
