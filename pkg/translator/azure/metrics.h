// Azure metric records into gauges: the "records" document of one Event Hub
// event, each record its own resource. A platform record (one aggregate of
// one metric over a PT1M grain) gives up to five gauges named
// <metric>_total, _count, _minimum, _maximum, _average ("Percentage CPU" gives
// percentage_cpu_total ...), or one <metric> under the aggregation
// "average"; an application record ("Type": "AppMetrics") gives four.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::azure {

// telemetry.sdk.name of the metric resources.
inline constexpr std::string_view kMetricsSdkName = "tessark/receiver/azureeventhubreceiver";

struct ResourceMetricsUnmarshaler {
  std::string version{};
  Logger logger{};
  std::vector<std::string> time_formats{};
  std::string aggregation{};

  // A document or record that does not decode fails the whole event; a record
  // that cannot be translated is logged and left out.
  Result<tmetric::Metrics> UnmarshalMetrics(std::string_view body) const;
};

}  // namespace quarnel::azure
