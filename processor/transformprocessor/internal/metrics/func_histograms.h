// Histogram reshaping and metric scaling:
//
//   convert_exponential_histogram_to_histogram(DistributionFn string, ExplicitBounds []float64)   metric
//   scale_metric(Multiplier float64, Unit optional StringGetter)                                 metric
//   merge_histogram_buckets(TargetValue FloatLikeGetter, Method optional string)                 datapoint
//
// scale_metric multiplies values in place; an integer value becomes the
// product truncated toward zero and saturated at the ends of the 64-bit
// range (a plain conversion of an out-of-range double is undefined).
// merge_histogram_buckets removes one explicit bound ("remove_explicit_bound",
// the default) or joins runs of buckets until at most TargetValue remain
// ("limit_buckets").
#pragma once

#include "processor/transformprocessor/internal/metrics/func_convert.h"

namespace quarnel::transformprocessor::metrics {

tsl::FactoryPtr<MetricK> NewConvertExponentialHistToExplicitHistFactory();
tsl::FactoryPtr<MetricK> NewScaleMetricFactory();
tsl::FactoryPtr<DataPointK> NewMergeHistogramBucketsFactory();

}  // namespace quarnel::transformprocessor::metrics
