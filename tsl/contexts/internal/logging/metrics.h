// Renderers of the metric records for debug log entries: the metric with its
// points, the four point kinds and their lists, bucket sets, quantiles and
// exemplars. Keys in the order written; timestamps unsigned nanoseconds;
// identifiers lower-case hex, zeros when empty; the metric type and the
// temporality by name ("" outside the table). A renderer writes every field
// even when a nested one fails and returns the nested errors joined.
#pragma once

#include <memory>
#include <string_view>

#include "tdata/tmetric/views.gen.h"
#include "tsl/contexts/internal/ctxdatapoint/datapoint.h"
#include "tsl/contexts/internal/logging/encoder.h"

namespace quarnel::tsl::logging {

template <class V>
class MetricObject final : public ObjectMarshaler {
 public:
  explicit MetricObject(V v) : v_(v) {}
  Error MarshalLogObject(ObjectEncoder& enc) const override;

 private:
  V v_;
};

template <class L>
class MetricArray final : public ArrayMarshaler {
 public:
  explicit MetricArray(L l) : l_(l) {}
  Error MarshalLogArray(ArrayEncoder& enc) const override;

 private:
  L l_;
};

// Defined for these records and lists only.
template <>
Error MetricObject<tmetric::Metric>::MarshalLogObject(ObjectEncoder& enc) const;
template <>
Error MetricObject<tmetric::NumberDataPoint>::MarshalLogObject(ObjectEncoder& enc) const;
template <>
Error MetricObject<tmetric::HistogramDataPoint>::MarshalLogObject(ObjectEncoder& enc) const;
template <>
Error MetricObject<tmetric::ExponentialHistogramDataPoint>::MarshalLogObject(ObjectEncoder& enc) const;
template <>
Error MetricObject<tmetric::ExponentialHistogramDataPointBuckets>::MarshalLogObject(ObjectEncoder& enc) const;
template <>
Error MetricObject<tmetric::SummaryDataPoint>::MarshalLogObject(ObjectEncoder& enc) const;
template <>
Error MetricObject<tmetric::SummaryDataPointValueAtQuantile>::MarshalLogObject(ObjectEncoder& enc) const;
template <>
Error MetricObject<tmetric::Exemplar>::MarshalLogObject(ObjectEncoder& enc) const;
extern template class MetricArray<tmetric::NumberDataPointSlice>;
extern template class MetricArray<tmetric::HistogramDataPointSlice>;
extern template class MetricArray<tmetric::ExponentialHistogramDataPointSlice>;
extern template class MetricArray<tmetric::SummaryDataPointSlice>;
extern template class MetricArray<tmetric::SummaryDataPointValueAtQuantileSlice>;
extern template class MetricArray<tmetric::ExemplarSlice>;

using Metric = MetricObject<tmetric::Metric>;
using NumberDataPoint = MetricObject<tmetric::NumberDataPoint>;
using HistogramDataPoint = MetricObject<tmetric::HistogramDataPoint>;
using ExponentialHistogramDataPoint = MetricObject<tmetric::ExponentialHistogramDataPoint>;
using ExponentialHistogramDataPointBuckets = MetricObject<tmetric::ExponentialHistogramDataPointBuckets>;
using SummaryDataPoint = MetricObject<tmetric::SummaryDataPoint>;
using SummaryDataPointValueAtQuantile = MetricObject<tmetric::SummaryDataPointValueAtQuantile>;
using Exemplar = MetricObject<tmetric::Exemplar>;
using NumberDataPointSlice = MetricArray<tmetric::NumberDataPointSlice>;
using HistogramDataPointSlice = MetricArray<tmetric::HistogramDataPointSlice>;
using ExponentialHistogramDataPointSlice = MetricArray<tmetric::ExponentialHistogramDataPointSlice>;
using SummaryDataPointSlice = MetricArray<tmetric::SummaryDataPointSlice>;
using SummaryDataPointValueAtQuantileSlice = MetricArray<tmetric::SummaryDataPointValueAtQuantileSlice>;
using ExemplarSlice = MetricArray<tmetric::ExemplarSlice>;

// The renderer of the point's kind; for no point of a supported kind, one
// that writes no field and never fails.
class DataPoint final : public ObjectMarshaler {
 public:
  explicit DataPoint(const ctxdatapoint::DataPoint& p) : p_(p) {}
  Error MarshalLogObject(ObjectEncoder& enc) const override;

 private:
  ctxdatapoint::DataPoint p_;
};

// "Empty", "Gauge", "Sum", "Histogram", "ExponentialHistogram", "Summary";
// "Unspecified", "Delta", "Cumulative" ("" for other values).
std::string_view MetricTypeName(int32_t type);
std::string_view TemporalityName(int32_t temporality);

}  // namespace quarnel::tsl::logging
