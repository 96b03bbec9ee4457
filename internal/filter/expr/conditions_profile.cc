/*
 * Binds the shared build steps to the profile context, whose header lies under xprofile although
 * its namespace is plain tsl::tslprofile.
 */
#include "internal/filter/expr/builder.h"
#include "internal/filter/expr/conditions.h"
#include "tsl/contexts/xprofile/tslprofile/tslprofile.h"

namespace quarnel::filter::expr {

Result<BoolExprPtr<tsl::tslprofile::TransformContext>> NewBoolExprForProfileWithOptions(
    const std::vector<std::string>& conditions, const tsl::FactoryMap<tsl::tslprofile::TransformContext>& functions,
    const tsl::ErrorMode& error_mode, const component::TelemetrySettings& settings,
    const tsl::ParserOptions& parser_options) {
  // An error from NewParser returns at once, before a single condition text is parsed.
  return internal::BuildConditions<tsl::tslprofile::TransformContext>(&tsl::tslprofile::NewParser, conditions,
                                                                      functions, error_mode, settings, parser_options);
}

}  // namespace quarnel::filter::expr
