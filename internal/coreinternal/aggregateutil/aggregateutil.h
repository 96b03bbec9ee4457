// Aggregation of the data points of one metric that become alike once
// attributes are removed or unified: points of equal attributes, timestamp
// and kind-specific identity (start timestamp of delta sums and
// histograms, explicit bounds, scale, flags, has-min and has-max) merge
// into one by an aggregation function.
//
//   Result<AggregationType> f = ConvertToAggregationFunction("sum");
//   FilterAttrs(metric, std::vector<std::string>{"host"});
//   AggregateDataPoints(metric, *f);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::aggregateutil {

enum class AggregationType { kSum, kMean, kMin, kMax, kMedian, kCount };

// "sum", "mean", "min", "max", "median", "count", exactly; otherwise
// "unsupported function: '%s'".
Result<AggregationType> ConvertToAggregationFunction(std::string_view name);
// "sum, mean, min, max, median, count".
std::string GetSupportedAggregationFunctionsList();

// Keeps only the listed attribute keys on every data point; no list does
// nothing, an empty list removes every attribute.
void FilterAttrs(tmetric::Metric m, const std::optional<std::vector<std::string>>& keep);

// Calls visit with the attributes of every data point of any kind, in
// order, until it returns false.
void RangeDataPointAttributes(tmetric::Metric m, const std::function<bool(tcommon::Map)>& visit);

// Name, unit, description and an empty data part of the source's kind
// (with its temporality and monotonic flag).
void CopyMetricDetails(tmetric::Metric from, tmetric::Metric to);

// Replaces the metric's content by its details and the merged points, one
// per group in the order groups first appear. Summaries are left alone.
// Integer members of a floating-point value are truncated toward zero and
// saturated at the ends of the 64-bit range.
void AggregateDataPoints(tmetric::Metric m, AggregationType f);

}  // namespace quarnel::aggregateutil
