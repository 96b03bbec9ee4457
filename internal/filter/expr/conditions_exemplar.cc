/*
 * Builds the expression that tests one exemplar by handing the exemplar context's NewParser to the
 * shared builder template.
 */
#include "internal/filter/expr/builder.h"
#include "internal/filter/expr/conditions.h"
#include "tsl/contexts/tslexemplar/tslexemplar.h"

namespace quarnel::filter::expr {

// The empty default of parser_options sits on the declaration in conditions.h and must not be
// repeated here.
Result<BoolExprPtr<tsl::tslexemplar::TransformContext>> NewBoolExprForExemplarWithOptions(
    const std::vector<std::string>& conditions, const tsl::FactoryMap<tsl::tslexemplar::TransformContext>& functions,
    const tsl::ErrorMode& error_mode, const component::TelemetrySettings& settings,
    const tsl::ParserOptions& parser_options) {
  return internal::BuildConditions<tsl::tslexemplar::TransformContext>(&tsl::tslexemplar::NewParser, conditions,
                                                                       functions, error_mode, settings, parser_options);
}

}  // namespace quarnel::filter::expr
