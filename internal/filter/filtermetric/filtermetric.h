// The skip expression of metrics from legacy metric properties: true for a
// metric that does not match include or does match exclude; null when
// neither side gives a matcher (nothing is skipped).
//
//   Result<BoolExprPtr<tslmetric::TransformContext>> skip = filtermetric::NewSkipExpr(include, exclude);
//
// A side gives a matcher when
//   - match_type is "expr" and expressions are set: the metric matches when
//     one expression matches it (filterexpr; metric_names are ignored), and
//     an expression's evaluation error ends the evaluation with that error;
//   - any other match type with metric_names set: the metric's name must
//     match the names under match_type and regexp (filter set errors such as
//     an unrecognized match type come unwrapped).
// Otherwise (resource_attributes alone, or "expr" without expressions) it
// gives none. Include is built before exclude.
//
// With the gate filter.filtermetric.useTSLBridge on, properties are
// converted into conditions instead (filtermatcher/gates.h).
#pragma once

#include <optional>

#include "internal/filter/expr/expr.h"
#include "internal/filter/filterconfig/filterconfig.h"

namespace quarnel::tsl::tslmetric {
class TransformContext;
}

namespace quarnel::filtermetric {

Result<filter::expr::BoolExprPtr<tsl::tslmetric::TransformContext>> NewSkipExpr(
    const std::optional<filterconfig::MetricMatchProperties>& include,
    const std::optional<filterconfig::MetricMatchProperties>& exclude);

}  // namespace quarnel::filtermetric
