// The transform processor's own functions of the metric and data point
// contexts.
#pragma once

#include <vector>

#include "processor/transformprocessor/internal/metrics/func_convert.h"

namespace quarnel::transformprocessor::metrics {

// convert_gauge_to_sum, convert_sum_to_gauge,
// convert_summary_quantile_val_to_gauge, copy_metric, extract_sum_metric,
// extract_count_metric, extract_avg_metric, extract_percentile_metric,
// convert_exponential_histogram_to_histogram, scale_metric,
// aggregate_on_attributes, aggregate_on_attribute_value.
std::vector<tsl::FactoryPtr<MetricK>> MetricOwnFunctions();
// convert_summary_count_val_to_sum, convert_summary_sum_val_to_sum,
// merge_histogram_buckets.
std::vector<tsl::FactoryPtr<DataPointK>> DataPointOwnFunctions();

}  // namespace quarnel::transformprocessor::metrics
