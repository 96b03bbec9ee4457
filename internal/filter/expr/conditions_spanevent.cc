/*
 * Makes the expression for span event conditions from the shared build steps and that context's
 * parser.
 */
#include "internal/filter/expr/builder.h"
#include "internal/filter/expr/conditions.h"
#include "tsl/contexts/tslspanevent/tslspanevent.h"

namespace quarnel::filter::expr {

Result<BoolExprPtr<tsl::tslspanevent::TransformContext>> NewBoolExprForSpanEventWithOptions(
    const std::vector<std::string>& conditions, const tsl::FactoryMap<tsl::tslspanevent::TransformContext>& functions,
    const tsl::ErrorMode& error_mode, const component::TelemetrySettings& settings,
    const tsl::ParserOptions& parser_options) {
  // The explicit template argument fixes K, on which the parser, the table and the returned
  // expression must agree.
  return internal::BuildConditions<tsl::tslspanevent::TransformContext>(
      &tsl::tslspanevent::NewParser, conditions, functions, error_mode, settings, parser_options);
}

}  // namespace quarnel::filter::expr
