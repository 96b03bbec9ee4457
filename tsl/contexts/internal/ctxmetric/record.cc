/*
 * Renders a data point for logging: Visit passes the kind held, which is then wrapped for the
 * encoder.
 */
#include "tsl/contexts/internal/ctxmetric/record.h"

namespace quarnel::tsl::ctxmetric {

Error MetricRecord::RenderDataPoint(logging::ObjectEncoder& enc, const ctxdatapoint::DataPoint& point) {
  logging::DataPoint::Point p;
  point.Visit([&](auto v) { p = v; });
  return enc.AddObject("datapoint", logging::DataPoint(p));
}

}  // namespace quarnel::tsl::ctxmetric
