/*
 * Joins the metric context's parser to the shared build steps, giving one expression that tests a
 * metric.
 */
#include "internal/filter/expr/builder.h"
#include "internal/filter/expr/conditions.h"
#include "tsl/contexts/tslmetric/tslmetric.h"

namespace quarnel::filter::expr {

// Nothing is added to the table here: conditions that call HasAttrOnDatapoint need a table that
// already holds it, such as MetricFuncs returns.
Result<BoolExprPtr<tsl::tslmetric::TransformContext>> NewBoolExprForMetricWithOptions(
    const std::vector<std::string>& conditions, const tsl::FactoryMap<tsl::tslmetric::TransformContext>& functions,
    const tsl::ErrorMode& error_mode, const component::TelemetrySettings& settings,
    const tsl::ParserOptions& parser_options) {
  return internal::BuildConditions<tsl::tslmetric::TransformContext>(&tsl::tslmetric::NewParser, conditions, functions,
                                                                     error_mode, settings, parser_options);
}

}  // namespace quarnel::filter::expr
