/*
 * Compiles log conditions through the shared BuildConditions, which is instantiated for the log
 * context in this translation unit.
 */
#include "internal/filter/expr/builder.h"
#include "internal/filter/expr/conditions.h"
#include "tsl/contexts/tsllog/tsllog.h"

namespace quarnel::filter::expr {

Result<BoolExprPtr<tsl::tsllog::TransformContext>> NewBoolExprForLogWithOptions(
    const std::vector<std::string>& conditions, const tsl::FactoryMap<tsl::tsllog::TransformContext>& functions,
    const tsl::ErrorMode& error_mode, const component::TelemetrySettings& settings,
    const tsl::ParserOptions& parser_options) {
  // The function table is copied when NewParser takes it by value, so the caller's table stays
  // unchanged.
  return internal::BuildConditions<tsl::tsllog::TransformContext>(&tsl::tsllog::NewParser, conditions, functions,
                                                                  error_mode, settings, parser_options);
}

}  // namespace quarnel::filter::expr
