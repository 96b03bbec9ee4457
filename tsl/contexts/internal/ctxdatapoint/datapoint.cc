/*
 * Names what a DataPoint holds by its variant index, so the case numbers must follow the order of
 * the alternatives in v_; index 5 carries its own text.
 */
#include "tsl/contexts/internal/ctxdatapoint/datapoint.h"

namespace quarnel::tsl::ctxdatapoint {

std::string_view DataPoint::TypeName() const {
  switch (v_.index()) {
    case 0: return "<nil>";
    case 1: return "tmetric.NumberDataPoint";
    case 2: return "tmetric.HistogramDataPoint";
    case 3: return "tmetric.ExponentialHistogramDataPoint";
    case 4: return "tmetric.SummaryDataPoint";
    default: return std::get<5>(v_);
  }
}

}  // namespace quarnel::tsl::ctxdatapoint
