/*
 * Makes the expression for scope conditions by running the shared build steps with the scope
 * context's parser.
 */
#include "internal/filter/expr/builder.h"
#include "internal/filter/expr/conditions.h"
#include "tsl/contexts/tslscope/tslscope.h"

namespace quarnel::filter::expr {

Result<BoolExprPtr<tsl::tslscope::TransformContext>> NewBoolExprForScopeWithOptions(
    const std::vector<std::string>& conditions, const tsl::FactoryMap<tsl::tslscope::TransformContext>& functions,
    const tsl::ErrorMode& error_mode, const component::TelemetrySettings& settings,
    const tsl::ParserOptions& parser_options) {
  // The error mode plays no part in parsing; it is used after that has succeeded, when the
  // sequence is made.
  return internal::BuildConditions<tsl::tslscope::TransformContext>(&tsl::tslscope::NewParser, conditions, functions,
                                                                    error_mode, settings, parser_options);
}

}  // namespace quarnel::filter::expr
