// The data point a data point or exemplar context holds: a view of one of
// the four point kinds, nothing, or a value of no supported kind (known by
// its type name only). Paths ask for its kind on every call.
#pragma once

#include <string_view>
#include <variant>

#include "tdata/tmetric/views.gen.h"

namespace quarnel::tsl::ctxdatapoint {

class DataPoint {
 public:
  DataPoint() = default;                                          // no data point: "<nil>"
  DataPoint(tmetric::NumberDataPoint p) : v_(p) {}                // NOLINT(google-explicit-constructor)
  DataPoint(tmetric::HistogramDataPoint p) : v_(p) {}             // NOLINT(google-explicit-constructor)
  DataPoint(tmetric::ExponentialHistogramDataPoint p) : v_(p) {}  // NOLINT(google-explicit-constructor)
  DataPoint(tmetric::SummaryDataPoint p) : v_(p) {}               // NOLINT(google-explicit-constructor)
  // A value of no supported kind; `type_name` is a static text.
  static DataPoint Unsupported(const char* type_name) {
    DataPoint d;
    d.v_ = type_name;
    return d;
  }

  const tmetric::NumberDataPoint* Number() const { return std::get_if<tmetric::NumberDataPoint>(&v_); }
  const tmetric::HistogramDataPoint* Histogram() const { return std::get_if<tmetric::HistogramDataPoint>(&v_); }
  const tmetric::ExponentialHistogramDataPoint* ExponentialHistogram() const {
    return std::get_if<tmetric::ExponentialHistogramDataPoint>(&v_);
  }
  const tmetric::SummaryDataPoint* Summary() const { return std::get_if<tmetric::SummaryDataPoint>(&v_); }
  bool IsNone() const { return v_.index() == 0; }

  // %T of what is held: "<nil>", "tmetric.NumberDataPoint", ... or the
  // unsupported value's name.
  std::string_view TypeName() const;

  // Calls f with the view when the point is of one of the four kinds and
  // returns true; false otherwise.
  template <class F>
  bool Visit(F&& f) const {
    switch (v_.index()) {
      case 1: f(std::get<1>(v_)); return true;
      case 2: f(std::get<2>(v_)); return true;
      case 3: f(std::get<3>(v_)); return true;
      case 4: f(std::get<4>(v_)); return true;
      default: return false;
    }
  }

 private:
  std::variant<std::monostate, tmetric::NumberDataPoint, tmetric::HistogramDataPoint,
               tmetric::ExponentialHistogramDataPoint, tmetric::SummaryDataPoint, const char*>
      v_;
};

}  // namespace quarnel::tsl::ctxdatapoint
