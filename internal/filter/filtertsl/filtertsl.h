// Legacy include/exclude match properties rewritten as conditions of the
// statement language and compiled into one skip expression: true for an
// item that fails include or matches exclude (the include condition,
// "not (...)", is evaluated first); always false with neither. Used by the
// legacy skip expressions while their bridge gate is on.
//
//   Result<BoolExprPtr<tsllog::TransformContext>> skip = filtertsl::NewLogSkipExprBridge(mc);
//
// One properties record becomes one condition: its criteria in the order
// service names, span names, span kinds, scope names, scope versions,
// attributes, resource attributes, bodies, severity texts, severity number,
// joined with " and "; the entries of a list or-ed (in parentheses when
// there are two or more), the attributes and-ed. "strict" compares with
// ==, "regexp" calls IsMatch (a search). Every configured text is written
// as an escaped string literal, so quotes and backslashes reach the
// condition as they were configured; an attribute without a value is a
// presence test (!= nil). Strict values keep their type: integers and
// booleans as literals, doubles as float literals.
//
// Errors: a match type other than "strict" or "regexp" (the empty text
// included) fails with "unrecognized match_type: '<type>', valid types are:
// [regexp strict]"; a map, list or byte value cannot be written ("<key>: a
// value of type <type> cannot be written as a condition"), nor a double that
// is not finite; parse errors of the conditions pass up unchanged. Only the
// log bridge validates its properties first (ValidateForLogs). The metric
// bridge reads metric_names alone ("regexp" calls IsMatch, any other match
// type compares); "expr" with expressions fails, as they cannot be
// converted. Evaluation errors propagate ("failed to eval condition: ...").
#pragma once

#include <optional>
#include <string>

#include "internal/filter/expr/expr.h"
#include "internal/filter/filterconfig/filterconfig.h"

namespace quarnel::tsl {
namespace tsllog {
class TransformContext;
}
namespace tslspan {
class TransformContext;
}
namespace tslresource {
class TransformContext;
}
namespace tslmetric {
class TransformContext;
}
}  // namespace quarnel::tsl

namespace quarnel::filtertsl {

template <class K>
using SkipExpr = Result<filter::expr::BoolExprPtr<K>>;

SkipExpr<tsl::tsllog::TransformContext> NewLogSkipExprBridge(const filterconfig::MatchConfig& mc);
SkipExpr<tsl::tslspan::TransformContext> NewSpanSkipExprBridge(const filterconfig::MatchConfig& mc);
// The properties' resources are read as the resource's own attributes.
SkipExpr<tsl::tslresource::TransformContext> NewResourceSkipExprBridge(const filterconfig::MatchConfig& mc);
// Null (no expression) when neither side gives a condition.
SkipExpr<tsl::tslmetric::TransformContext> NewMetricSkipExprBridge(
    const std::optional<filterconfig::MetricMatchProperties>& include,
    const std::optional<filterconfig::MetricMatchProperties>& exclude);

// The condition of one properties record; empty with no criteria.
Result<std::string> CreateStatement(const filterconfig::MatchProperties& mp);
// The condition of one metric rule, or none.
Result<std::optional<std::string>> CreateMetricStatement(const filterconfig::MetricMatchProperties& mp);
// text as a string literal of the statement language.
std::string Quote(std::string_view text);

}  // namespace quarnel::filtertsl
