// Metrics derived beside the current one (metric context):
//
//   copy_metric(Name optional StringGetter, Description optional StringGetter, Unit optional StringGetter)
//   extract_sum_metric(Monotonic bool, Suffix optional string = "_sum")
//   extract_count_metric(Monotonic bool, Suffix optional string = "_count")
//   extract_avg_metric(Suffix optional string = "_avg")
//
// Each call appends at most one metric at the end of the scope's list and
// reads only the current metric: it never walks the list, so the metrics
// it appends are visited by the walk that called it, not by the call.
// The extractors read histograms, exponential histograms and summaries and
// fail on other kinds with "%s requires an input metric of type Histogram,
// ExponentialHistogram or Summary, got %s".
#pragma once

#include "processor/transformprocessor/internal/metrics/func_convert.h"

namespace quarnel::transformprocessor::metrics {

tsl::FactoryPtr<MetricK> NewCopyMetricFactory();
tsl::FactoryPtr<MetricK> NewExtractSumMetricFactory();
tsl::FactoryPtr<MetricK> NewExtractCountMetricFactory();
tsl::FactoryPtr<MetricK> NewExtractAvgMetricFactory();

}  // namespace quarnel::transformprocessor::metrics
