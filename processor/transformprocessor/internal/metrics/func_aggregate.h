// Aggregation editors of the metric context:
//
//   aggregate_on_attributes(AggregationFunction string, Attributes optional []string)
//   aggregate_on_attribute_value(AggregationFunction string, Attribute string, Values []string, NewValue string)
//
// The first keeps only the listed attributes, the second rewrites chosen
// values of one attribute; both then merge the points that became alike
// (aggregateutil). Summaries are refused.
#pragma once

#include "processor/transformprocessor/internal/metrics/func_convert.h"

namespace quarnel::transformprocessor::metrics {

tsl::FactoryPtr<MetricK> NewAggregateOnAttributesFactory();
tsl::FactoryPtr<MetricK> NewAggregateOnAttributeValueFactory();

}  // namespace quarnel::transformprocessor::metrics
