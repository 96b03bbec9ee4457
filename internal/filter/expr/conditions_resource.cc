/*
 * Produces the expression evaluated against one resource by passing the resource context's
 * NewParser to BuildConditions.
 */
#include "internal/filter/expr/builder.h"
#include "internal/filter/expr/conditions.h"
#include "tsl/contexts/tslresource/tslresource.h"

namespace quarnel::filter::expr {

Result<BoolExprPtr<tsl::tslresource::TransformContext>> NewBoolExprForResourceWithOptions(
    const std::vector<std::string>& conditions, const tsl::FactoryMap<tsl::tslresource::TransformContext>& functions,
    const tsl::ErrorMode& error_mode, const component::TelemetrySettings& settings,
    const tsl::ParserOptions& parser_options) {
  // The parameters of NewParser must match NewParserFunc exactly, since a function pointer
  // converts no parameter types and carries no default arguments.
  return internal::BuildConditions<tsl::tslresource::TransformContext>(&tsl::tslresource::NewParser, conditions,
                                                                       functions, error_mode, settings, parser_options);
}

}  // namespace quarnel::filter::expr
