// extract_percentile_metric(Percentile float64, Suffix optional string) of
// the metric context: one estimate per point of a histogram or exponential
// histogram, appended as a gauge named after the source plus the suffix
// ("_p" and the percentile by default).
//
// Explicit buckets are interpolated linearly inside the bucket that holds
// the target count ceil(percentile / 100 * count); exponential buckets
// logarithmically, the zero bucket linearly.
#pragma once

#include "internal/base/error.h"
#include "processor/transformprocessor/internal/metrics/func_convert.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::transformprocessor::metrics {

// The error of a point that carries nothing to estimate; such points are
// skipped.
const Error& SkipDataPoint();

Result<double> HistogramPercentile(const tmetric::HistogramDataPoint& p, double percentile);
Result<double> ExponentialHistogramPercentile(const tmetric::ExponentialHistogramDataPoint& p, double percentile);

// The gauge of estimates appended to `metrics` (nothing for no estimate,
// or for a metric of another kind); the first error appends nothing.
Error ExtractPercentileMetric(tmetric::Metric src, tmetric::MetricSlice metrics, double percentile,
                              std::string_view suffix);

tsl::FactoryPtr<MetricK> NewExtractPercentileMetricFactory();

}  // namespace quarnel::transformprocessor::metrics
