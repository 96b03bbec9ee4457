/*
 * Turns condition texts about data points into one boolean expression by running the shared
 * BuildConditions steps with the data point context's parser.
 */
#include "internal/filter/expr/builder.h"
#include "internal/filter/expr/conditions.h"
#include "tsl/contexts/tsldatapoint/tsldatapoint.h"

namespace quarnel::filter::expr {

Result<BoolExprPtr<tsl::tsldatapoint::TransformContext>> NewBoolExprForDataPointWithOptions(
    const std::vector<std::string>& conditions, const tsl::FactoryMap<tsl::tsldatapoint::TransformContext>& functions,
    const tsl::ErrorMode& error_mode, const component::TelemetrySettings& settings,
    const tsl::ParserOptions& parser_options) {
  // NewParser is handed over as a pointer and called inside BuildConditions.
  return internal::BuildConditions<tsl::tsldatapoint::TransformContext>(
      &tsl::tsldatapoint::NewParser, conditions, functions, error_mode, settings, parser_options);
}

}  // namespace quarnel::filter::expr
