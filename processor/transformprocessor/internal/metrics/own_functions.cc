/*
 * Builds two lists of function factories, one whose functions act on a whole metric and one whose
 * functions act on a single data point.
 */
#include "processor/transformprocessor/internal/metrics/own_functions.h"

#include "processor/transformprocessor/internal/metrics/func_aggregate.h"
#include "processor/transformprocessor/internal/metrics/func_extract.h"
#include "processor/transformprocessor/internal/metrics/func_histograms.h"
#include "processor/transformprocessor/internal/metrics/func_percentile.h"

namespace quarnel::transformprocessor::metrics {

std::vector<tsl::FactoryPtr<MetricK>> MetricOwnFunctions() {
  // The braces copy each element into the vector, so FactoryPtr has to stay copyable; a move-only
  // pointer would not compile here.
  return {NewConvertGaugeToSumFactory(),
          NewConvertSumToGaugeFactory(),
          NewConvertSummaryQuantileValToGaugeFactory(),
          NewCopyMetricFactory(),
          NewExtractSumMetricFactory(),
          NewExtractCountMetricFactory(),
          NewExtractAvgMetricFactory(),
          NewExtractPercentileMetricFactory(),
          NewConvertExponentialHistToExplicitHistFactory(),
          NewScaleMetricFactory(),
          NewAggregateOnAttributesFactory(),
          NewAggregateOnAttributeValueFactory()};
}

// A function added to either list also needs its entry in kMetricDocs, which covers both in one
// table and in another order, so match by name, not index.
std::vector<tsl::FactoryPtr<DataPointK>> DataPointOwnFunctions() {
  return {NewConvertSummaryCountValToSumFactory(), NewConvertSummarySumValToSumFactory(),
          NewMergeHistogramBucketsFactory()};
}

}  // namespace quarnel::transformprocessor::metrics
