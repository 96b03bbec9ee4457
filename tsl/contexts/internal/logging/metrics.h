// Renderers of metrics and their points for debug log entries (see
// logging.h for the value forms).
#pragma once

#include <variant>

#include "tdata/tmetric/metrics.h"
#include "tsl/contexts/internal/logging/encoder.h"

namespace quarnel::tsl::logging {

// One renderer class per record, holding its view.
#define QUARNEL_TSL_RECORD_RENDERER(Name, Base, Op, Enc) \
  class Name final : public Base {                       \
   public:                                               \
    explicit Name(tmetric::Name v) : v_(v) {}            \
    Error Op(Enc& enc) const override;                   \
                                                         \
   private:                                              \
    tmetric::Name v_;                                    \
  };
#define QUARNEL_TSL_OBJECT(Name) QUARNEL_TSL_RECORD_RENDERER(Name, ObjectMarshaler, MarshalLogObject, ObjectEncoder)
#define QUARNEL_TSL_ARRAY(Name) QUARNEL_TSL_RECORD_RENDERER(Name, ArrayMarshaler, MarshalLogArray, ArrayEncoder)

QUARNEL_TSL_OBJECT(Metric)
QUARNEL_TSL_OBJECT(NumberDataPoint)
QUARNEL_TSL_ARRAY(NumberDataPointSlice)
QUARNEL_TSL_OBJECT(HistogramDataPoint)
QUARNEL_TSL_ARRAY(HistogramDataPointSlice)
QUARNEL_TSL_OBJECT(ExponentialHistogramDataPoint)
QUARNEL_TSL_ARRAY(ExponentialHistogramDataPointSlice)
QUARNEL_TSL_OBJECT(ExponentialHistogramDataPointBuckets)
QUARNEL_TSL_OBJECT(SummaryDataPoint)
QUARNEL_TSL_ARRAY(SummaryDataPointSlice)
QUARNEL_TSL_OBJECT(SummaryDataPointValueAtQuantile)
QUARNEL_TSL_ARRAY(SummaryDataPointValueAtQuantileSlice)
QUARNEL_TSL_OBJECT(Exemplar)
QUARNEL_TSL_ARRAY(ExemplarSlice)

#undef QUARNEL_TSL_ARRAY
#undef QUARNEL_TSL_OBJECT
#undef QUARNEL_TSL_RECORD_RENDERER

// A point of any of the four kinds by its kind's renderer; none renders as
// an object with no fields.
class DataPoint final : public ObjectMarshaler {
 public:
  using Point = std::variant<std::monostate, tmetric::NumberDataPoint, tmetric::HistogramDataPoint,
                             tmetric::ExponentialHistogramDataPoint, tmetric::SummaryDataPoint>;
  DataPoint() = default;
  explicit DataPoint(Point p) : p_(p) {}
  Error MarshalLogObject(ObjectEncoder& enc) const override;

 private:
  Point p_;
};

// "Empty", "Gauge" ... "Summary"; "Unspecified", "Delta", "Cumulative"; ""
// outside the tables.
std::string_view MetricTypeName(int32_t type);
std::string_view TemporalityName(int32_t temporality);

}  // namespace quarnel::tsl::logging
