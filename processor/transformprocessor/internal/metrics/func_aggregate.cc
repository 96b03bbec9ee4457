/*
 * Builds two metric editors that change data point attributes and then hand the metric to
 * aggregateutil, which merges the points that now look alike. Arguments are checked and the
 * aggregation name is resolved while the statement is being built, so a bad call fails before its
 * closure ever runs. The closure owns copies of its arguments and edits the current metric in
 * place.
 */
#include "processor/transformprocessor/internal/metrics/func_aggregate.h"

#include <optional>
#include <string>
#include <vector>

#include "internal/coreinternal/aggregateutil/aggregateutil.h"
#include "processor/transformprocessor/internal/metrics/record.h"
#include "tsl/contexts/tslmetric/tslmetric.h"

namespace quarnel::transformprocessor::metrics {
namespace {

namespace au = aggregateutil;
using tsl::Val;

// Called by both factories at build time; the error lists the accepted names, so a typo can be
// corrected from the message alone.
Result<au::AggregationType> AggregationFunction(const std::string& name) {
  Result<au::AggregationType> f = au::ConvertToAggregationFunction(name);
  if (!f.ok()) {
    return Errorf("invalid aggregation function: '{}', valid options: {}", f.error(),
                  au::GetSupportedAggregationFunctionsList());
  }
  return f;
}

// The positions passed to Get and GetOptional follow this order. The factory and CheckRecord share
// the one list, so the two cannot drift apart.
const std::vector<tsl::ParamSpec>& OnAttributesParams() {
  static const std::vector<tsl::ParamSpec> kParams = {{"AggregationFunction", "string"},
                                                      {"Attributes", "[]string", true}};
  return kParams;
}
const std::vector<tsl::ParamSpec>& OnValueParams() {
  static const std::vector<tsl::ParamSpec> kParams = {
      {"AggregationFunction", "string"}, {"Attribute", "string"}, {"Values", "[]string"}, {"NewValue", "string"}};
  return kParams;
}

}  // namespace

tsl::FactoryPtr<MetricK> NewAggregateOnAttributesFactory() {
  return tsl::NewFactory<MetricK>(
      "aggregate_on_attributes", OnAttributesParams(),
      [](const tsl::FunctionContext&, tsl::Arguments* a) -> Result<tsl::ExprFunc<MetricK>> {
        if (Error e = CheckRecord(a, OnAttributesParams(), "aggregate_on_attributes")) return e;
        Result<au::AggregationType> f = AggregationFunction(a->Get<std::string>(0));
        if (!f.ok()) return f.error();
        // keep stays an optional, so FilterAttrs can tell an absent list from an empty one.
        return tsl::ExprFunc<MetricK>(
            [f = *f, keep = a->GetOptional<std::vector<std::string>>(1)](const Context&, MetricK* k) -> Result<Val> {
              tmetric::Metric m = k->GetMetric();
              if (m.Type() == tmetric::MetricTypeSummary) {
                return Error::New("aggregate_on_attributes does not support aggregating Summary metrics");
              }
              // Filtering has to come first: with keep {code}, points {host=a, code=1} and
              // {host=b, code=1} both become {code=1}, and only then can they be merged.
              au::FilterAttrs(m, keep);
              au::AggregateDataPoints(m, f);
              return Val();
            });
      });
}

tsl::FactoryPtr<MetricK> NewAggregateOnAttributeValueFactory() {
  return tsl::NewFactory<MetricK>(
      "aggregate_on_attribute_value", OnValueParams(),
      [](const tsl::FunctionContext&, tsl::Arguments* a) -> Result<tsl::ExprFunc<MetricK>> {
        if (Error e = CheckRecord(a, OnValueParams(), "aggregate_on_attribute_value")) return e;
        Result<au::AggregationType> f = AggregationFunction(a->Get<std::string>(0));
        if (!f.ok()) return f.error();
        return tsl::ExprFunc<MetricK>([f = *f, attr = a->Get<std::string>(1),
                                       values = a->Get<std::vector<std::string>>(2),
                                       fresh = a->Get<std::string>(3)](const Context&, MetricK* k) -> Result<Val> {
          tmetric::Metric m = k->GetMetric();
          if (m.Type() == tmetric::MetricTypeSummary) {
            return Error::New("aggregate_on_attribute_value does not support aggregating Summary metrics");
          }
          au::RangeDataPointAttributes(m, [&](tcommon::Map attrs) {
            auto [v, ok] = attrs.Get(attr);
            if (!ok) return true;
            // With values {500, 503} and fresh 5xx, both codes end up as 5xx. Going on after a
            // match is harmless, since a later hit writes the same value again.
            for (const std::string& want : values) {
              // Other kinds than strings read as the empty string.
              if (v.Str() == want) {
                v.SetStr(fresh);
              }
            }
            return true;
          });
          au::AggregateDataPoints(m, f);
          return Val();
        });
      });
}

}  // namespace quarnel::transformprocessor::metrics
