// Condition builders: a list of condition texts parsed with the parser of one
// transform context and returned as that context's condition sequence, a
// BoolExpr that is true as soon as one condition is true, in list order (an
// empty list is always false). The function table is the caller's: every
// name the conditions call must be in it.
//
//   Result<BoolExprPtr<tslspan::TransformContext>> e = NewBoolExprForSpanWithOptions(
//       {R"(name == "health")", R"(kind.string == "Server")"}, functions, mode, settings, {});
//
// Errors of the builders pass up unchanged: those of the context's NewParser
// and of ParseConditions (one "unable to parse TSL condition %q: %w" per
// failing text, joined). At evaluation the sequence follows the error mode
// ("propagate": "failed to eval condition: %v, %w"; "ignore": a warning and
// the condition counts as false; "silent": the same without the warning).
//
// The builders are defined one per file, so that a user links and compiles
// only the contexts it uses.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/filter/expr/expr.h"
#include "tsl/functions.h"
#include "tsl/parser_options.h"

namespace quarnel::component {
struct TelemetrySettings;
}

namespace quarnel::tsl {
template <class K>
class Parser;
struct ErrorMode;
namespace tslspan {
class TransformContext;
}
namespace tslspanevent {
class TransformContext;
}
namespace tslmetric {
class TransformContext;
}
namespace tsldatapoint {
class TransformContext;
}
namespace tslexemplar {
class TransformContext;
}
namespace tsllog {
class TransformContext;
}
namespace tslprofile {
class TransformContext;
}
namespace tslresource {
class TransformContext;
}
namespace tslscope {
class TransformContext;
}
}  // namespace quarnel::tsl

namespace quarnel::filter::expr {

Result<BoolExprPtr<tsl::tslspan::TransformContext>> NewBoolExprForSpanWithOptions(
    const std::vector<std::string>& conditions, const tsl::FactoryMap<tsl::tslspan::TransformContext>& functions,
    const tsl::ErrorMode& error_mode, const component::TelemetrySettings& settings,
    const tsl::ParserOptions& parser_options = {});

Result<BoolExprPtr<tsl::tslspanevent::TransformContext>> NewBoolExprForSpanEventWithOptions(
    const std::vector<std::string>& conditions, const tsl::FactoryMap<tsl::tslspanevent::TransformContext>& functions,
    const tsl::ErrorMode& error_mode, const component::TelemetrySettings& settings,
    const tsl::ParserOptions& parser_options = {});

Result<BoolExprPtr<tsl::tslmetric::TransformContext>> NewBoolExprForMetricWithOptions(
    const std::vector<std::string>& conditions, const tsl::FactoryMap<tsl::tslmetric::TransformContext>& functions,
    const tsl::ErrorMode& error_mode, const component::TelemetrySettings& settings,
    const tsl::ParserOptions& parser_options = {});

Result<BoolExprPtr<tsl::tsldatapoint::TransformContext>> NewBoolExprForDataPointWithOptions(
    const std::vector<std::string>& conditions, const tsl::FactoryMap<tsl::tsldatapoint::TransformContext>& functions,
    const tsl::ErrorMode& error_mode, const component::TelemetrySettings& settings,
    const tsl::ParserOptions& parser_options = {});

Result<BoolExprPtr<tsl::tslexemplar::TransformContext>> NewBoolExprForExemplarWithOptions(
    const std::vector<std::string>& conditions, const tsl::FactoryMap<tsl::tslexemplar::TransformContext>& functions,
    const tsl::ErrorMode& error_mode, const component::TelemetrySettings& settings,
    const tsl::ParserOptions& parser_options = {});

Result<BoolExprPtr<tsl::tsllog::TransformContext>> NewBoolExprForLogWithOptions(
    const std::vector<std::string>& conditions, const tsl::FactoryMap<tsl::tsllog::TransformContext>& functions,
    const tsl::ErrorMode& error_mode, const component::TelemetrySettings& settings,
    const tsl::ParserOptions& parser_options = {});

Result<BoolExprPtr<tsl::tslprofile::TransformContext>> NewBoolExprForProfileWithOptions(
    const std::vector<std::string>& conditions, const tsl::FactoryMap<tsl::tslprofile::TransformContext>& functions,
    const tsl::ErrorMode& error_mode, const component::TelemetrySettings& settings,
    const tsl::ParserOptions& parser_options = {});

Result<BoolExprPtr<tsl::tslresource::TransformContext>> NewBoolExprForResourceWithOptions(
    const std::vector<std::string>& conditions, const tsl::FactoryMap<tsl::tslresource::TransformContext>& functions,
    const tsl::ErrorMode& error_mode, const component::TelemetrySettings& settings,
    const tsl::ParserOptions& parser_options = {});

Result<BoolExprPtr<tsl::tslscope::TransformContext>> NewBoolExprForScopeWithOptions(
    const std::vector<std::string>& conditions, const tsl::FactoryMap<tsl::tslscope::TransformContext>& functions,
    const tsl::ErrorMode& error_mode, const component::TelemetrySettings& settings,
    const tsl::ParserOptions& parser_options = {});

// The metric context's own functions, added last over `base` (a fresh copy;
// an entry of the same name is replaced):
//   HasAttrOnDatapoint(Key string, ExpectedVal string): in the metric's data
//     points taken in order, the first that holds Key decides: true when the
//     value's string content equals ExpectedVal (a value that is not a string
//     has the empty text as content); false when no point holds Key.
//   HasAttrKeyOnDatapoint(Key string): true when any data point holds Key.
// Both fail at evaluation on a metric of the empty type: "unknown metric type".
tsl::FactoryMap<tsl::tslmetric::TransformContext> MetricFuncs(tsl::FactoryMap<tsl::tslmetric::TransformContext> base);

}  // namespace quarnel::filter::expr
