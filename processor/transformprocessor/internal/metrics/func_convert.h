// Metric kind conversions of the metric and data point contexts:
//
//   convert_gauge_to_sum(StringAggTemp string, Monotonic bool)        metric
//   convert_sum_to_gauge()                                             metric
//   convert_summary_count_val_to_sum(StringAggTemp, Monotonic, Suffix optional string = "_count")   datapoint
//   convert_summary_sum_val_to_sum(StringAggTemp, Monotonic, Suffix optional string = "_sum")       datapoint
//   convert_summary_quantile_val_to_gauge(AttributeKey optional string = "quantile",
//                                         Suffix optional string = ".quantiles")               metric
//
// The summary conversions append one metric beside the summary. The data
// point context runs a statement once per point, but a summary gains one
// count (or sum) metric, not one per point: the call converts the whole
// summary, and a call finds the metric an earlier point of the same
// summary appended (its name, a Sum of the chosen temporality and
// monotonic flag, one point per summary point, after the summary) and
// leaves it as it is.
#pragma once

#include "tsl/functions.h"

namespace quarnel::tsl::tslmetric {
class TransformContext;
}
namespace quarnel::tsl::tsldatapoint {
class TransformContext;
}

namespace quarnel::transformprocessor::metrics {

using MetricK = tsl::tslmetric::TransformContext;
using DataPointK = tsl::tsldatapoint::TransformContext;

tsl::FactoryPtr<MetricK> NewConvertGaugeToSumFactory();
tsl::FactoryPtr<MetricK> NewConvertSumToGaugeFactory();
tsl::FactoryPtr<MetricK> NewConvertSummaryQuantileValToGaugeFactory();
tsl::FactoryPtr<DataPointK> NewConvertSummaryCountValToSumFactory();
tsl::FactoryPtr<DataPointK> NewConvertSummarySumValToSumFactory();

}  // namespace quarnel::transformprocessor::metrics
