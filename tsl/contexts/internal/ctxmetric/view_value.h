// Record and list views of the data model (a point list, an exemplar list, a
// bucket set) as values of the statement language: the getters of the
// metric, data point and exemplar paths yield the live view, and their
// setters take one back to copy from it.
//
//   Val v = ViewValue<tmetric::ExemplarSlice>::Make(point.Exemplars());
//   if (const tmetric::ExemplarSlice* s = ViewValue<tmetric::ExemplarSlice>::From(v)) s->CopyTo(dest);
//
// The value's type name (%T) is the view's ("tmetric.ExemplarSlice"); two
// such values are equal when they view the same record or list.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

#include "tdata/tmetric/views.gen.h"
#include "tsl/val.h"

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
class ViewValue final : public OtherValue {
 public:
  explicit ViewValue(V view) : view_(view) {}
  static Val Make(V view) { return Val::OfOther(std::make_shared<const ViewValue>(view)); }
  // The view `v` holds, or null when it holds another kind.
  static const V* From(const Val& v) {
    if (v.Kind() != ValKind::Other) return nullptr;
    const auto* self = dynamic_cast<const ViewValue*>(&v.AsOther());
    return self == nullptr ? nullptr : &self->view_;
  }
  std::string TypeName() const override { return ViewName<V>::kName; }
  bool Equal(const OtherValue& other) const override {
    const auto* o = dynamic_cast<const ViewValue*>(&other);
    return o != nullptr && o->view_.GetOrig() == view_.GetOrig();
  }

 private:
  V view_;
};

// The whole-list setters (points, exemplars, quantiles): no value empties
// `dest`, a list of the same type is deep-copied over it, anything else
// fails with "expects <list type> but got <T>".
template <class L>
Error SetListValue(L dest, const Val& v) {
  if (v.IsNil()) {
    dest.RemoveIf([](const auto&) { return true; });
    return {};
  }
  const L* src = ViewValue<L>::From(v);
  if (src == nullptr) return Errorf("expects {} but got {}", ViewName<L>::kName, v.TypeName());
  src->CopyTo(dest);
  return {};
}

// The value-type check of the setters: none when `v` is of `kind`, else
// "setting a value to nil is not supported" or "expects <type_name> but got
// <its type>".
Error ExpectKind(const Val& v, ValKind kind, std::string_view type_name);

}  // namespace quarnel::tsl::ctxmetric
