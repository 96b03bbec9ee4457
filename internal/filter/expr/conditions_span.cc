/*
 * Makes the expression for span conditions by running the shared build steps with the span
 * context's parser.
 */
#include "internal/filter/expr/builder.h"
#include "internal/filter/expr/conditions.h"
#include "tsl/contexts/tslspan/tslspan.h"

namespace quarnel::filter::expr {

Result<BoolExprPtr<tsl::tslspan::TransformContext>> NewBoolExprForSpanWithOptions(
    const std::vector<std::string>& conditions, const tsl::FactoryMap<tsl::tslspan::TransformContext>& functions,
    const tsl::ErrorMode& error_mode, const component::TelemetrySettings& settings,
    const tsl::ParserOptions& parser_options) {
  // The result is a shared pointer to a const object, so copies of it share one condition
  // sequence.
  return internal::BuildConditions<tsl::tslspan::TransformContext>(&tsl::tslspan::NewParser, conditions, functions,
                                                                   error_mode, settings, parser_options);
}

}  // namespace quarnel::filter::expr
