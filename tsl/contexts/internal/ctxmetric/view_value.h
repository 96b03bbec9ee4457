// Record and list views of the metric data model (point lists, exemplar
// lists, bucket sets, quantile lists) as values of the statement language,
// under the names of their view types (the %T of messages).
//
//   Val v = ViewVal(point.Exemplars());                       // "tmetric.ExemplarSlice"
//   Result<tmetric::ExemplarSlice> s = ExpectView<tmetric::ExemplarSlice>(v);
#pragma once

#include "tdata/tmetric/views.gen.h"
#include "tsl/contexts/internal/ctxutil/ctxutil.h"

namespace quarnel::tsl::ctxmetric {

template <class V>
struct ViewName;
#define QUARNEL_METRIC_VIEW_NAME(V)                     \
  template <>                                           \
  struct ViewName<tmetric::V> {                         \
    static constexpr const char* kName = "tmetric." #V; \
  }
QUARNEL_METRIC_VIEW_NAME(NumberDataPoint);
QUARNEL_METRIC_VIEW_NAME(HistogramDataPoint);
QUARNEL_METRIC_VIEW_NAME(ExponentialHistogramDataPoint);
QUARNEL_METRIC_VIEW_NAME(SummaryDataPoint);
QUARNEL_METRIC_VIEW_NAME(NumberDataPointSlice);
QUARNEL_METRIC_VIEW_NAME(HistogramDataPointSlice);
QUARNEL_METRIC_VIEW_NAME(ExponentialHistogramDataPointSlice);
QUARNEL_METRIC_VIEW_NAME(SummaryDataPointSlice);
QUARNEL_METRIC_VIEW_NAME(ExemplarSlice);
QUARNEL_METRIC_VIEW_NAME(ExponentialHistogramDataPointBuckets);
QUARNEL_METRIC_VIEW_NAME(SummaryDataPointValueAtQuantileSlice);
#undef QUARNEL_METRIC_VIEW_NAME

template <class V>
Val ViewVal(V view) {
  return ctxutil::RecordValue(view, ViewName<V>::kName);
}

// The view a value carries (to copy from: it has no sharing state), or the
// type error.
template <class V>
Result<V> ExpectView(const Val& v) {
  return ctxutil::ExpectRecordView<V>(v, ViewName<V>::kName);
}

// The whole-list setters: no value empties `dest`, a list of its type is
// deep-copied over it.
template <class L, class NewEmpty>
Error SetListValue(L dest, const Val& v, NewEmpty new_empty) {
  return ctxutil::SetPSliceValue(dest, v, ViewName<L>::kName, new_empty);
}

}  // namespace quarnel::tsl::ctxmetric
