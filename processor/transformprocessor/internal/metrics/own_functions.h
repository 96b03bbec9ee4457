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

// What each function here does, with an example the statement reference
// (docs/components/statements.md) shows and its test runs.
inline constexpr tsl::FunctionDoc kMetricDocs[] = {
    {"convert_sum_to_gauge", "Turns a sum into a gauge of the same points (`type` 1, METRIC_DATA_TYPE_GAUGE).",
     "convert_sum_to_gauge()", "1", "type", "sum"},
    {"convert_gauge_to_sum",
     R"(Turns a gauge into a sum of the given temporality ("cumulative" or "delta") and monotonicity (`type` 2, METRIC_DATA_TYPE_SUM).)",
     R"(convert_gauge_to_sum("cumulative", false))", "2", "type", "gauge"},
    {"convert_summary_quantile_val_to_gauge",
     R"(Adds a gauge of a summary's quantile values, each point with its quantile under AttributeKey ("quantile").)",
     "convert_summary_quantile_val_to_gauge()", R"("rpc.latency"; "rpc.latency.quantiles")", "name", "summary"},
    {"copy_metric", "Adds a copy of the metric, with the name, description and unit given.",
     R"(copy_metric("requests.copy"))", R"("requests"; "requests.copy")", "name", "sum"},
    {"extract_sum_metric", R"(Adds a sum of a histogram's or summary's point sums (name with the suffix "_sum").)",
     "extract_sum_metric(true)", R"("http.duration"; "http.duration_sum")", "name", "histogram"},
    {"extract_count_metric",
     R"(Adds a sum of a histogram's or summary's point counts (name with the suffix "_count").)",
     "extract_count_metric(true)", R"("http.duration"; "http.duration_count")", "name", "histogram"},
    {"extract_avg_metric",
     R"(Adds a gauge of a histogram's or summary's point averages, sum over count (suffix "_avg").)",
     "extract_avg_metric()", R"("http.duration"; "http.duration_avg")", "name", "histogram"},
    {"extract_percentile_metric", "Adds a gauge of a percentile estimated from a histogram's buckets.",
     "extract_percentile_metric(50.0)", R"("http.duration"; "http.duration_p50")", "name", "histogram"},
    {"convert_exponential_histogram_to_histogram",
     "Turns an exponential histogram into a histogram of the given bounds, splitting buckets by DistributionFn: upper, "
     "midpoint, uniform or random (`type` 3, METRIC_DATA_TYPE_HISTOGRAM).",
     R"(convert_exponential_histogram_to_histogram("upper", [1.0, 2.0, 4.0]))", "3", "type", "exponential histogram"},
    {"scale_metric", "Multiplies every value of the metric, and sets the unit when given.",
     R"(scale_metric(1000.0, "us"))", R"("us")", "unit", "histogram"},
    {"aggregate_on_attributes",
     "Merges the points that share the listed attributes (all when none are listed), by sum, mean, min, max, median or "
     "count (here the two points become one).",
     R"(aggregate_on_attributes("sum", []))", "1", "Len(data_points)", "sum"},
    {"aggregate_on_attribute_value",
     "Merges the points whose Attribute is one of Values into one point with NewValue (here the two points become "
     "one).",
     R"(aggregate_on_attribute_value("sum", "host", ["a", "b"], "all"))", "1", "Len(data_points)", "sum"},
    {"convert_summary_count_val_to_sum", R"(Adds a sum of a summary point's count (name with the suffix "_count").)",
     R"(convert_summary_count_val_to_sum("delta", true))", R"("rpc.latency"; "rpc.latency_count")", "metric.name",
     "summary"},
    {"convert_summary_sum_val_to_sum", R"(Adds a sum of a summary point's sum (name with the suffix "_sum").)",
     R"(convert_summary_sum_val_to_sum("delta", true))", R"("rpc.latency"; "rpc.latency_sum")", "metric.name",
     "summary"},
    {"merge_histogram_buckets", "Removes a histogram point's bound TargetValue, merging the buckets on either side.",
     "merge_histogram_buckets(5)", "[1,3]", "bucket_counts", "histogram"},
};

}  // namespace quarnel::transformprocessor::metrics
