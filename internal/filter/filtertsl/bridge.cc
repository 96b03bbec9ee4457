/*
 * Rewrites include/exclude properties as condition texts and compiles them into a single skip
 * expression. The log, span and resource bridges collect their texts through Conditions, while the
 * metric bridge gathers its own because a metric rule may yield no condition. Each then passes its
 * list to Compile with the builder and function set of its context. The first error ends the work
 * and is returned unchanged.
 */
#include <utility>
#include <vector>

#include "component/component.h"
#include "internal/filter/expr/funcs.h"
#include "internal/filter/filtertsl/filtertsl.h"
#include "tsl/statements.h"

namespace quarnel::filtertsl {

namespace {

// "not (<include>)" first, then the exclude condition.
Result<std::vector<std::string>> Conditions(const filterconfig::MatchConfig& mc, bool validate_for_logs) {
  // Include name a and exclude name b give two entries: not (name == "a"), then name == "b". With
  // neither side the list stays empty.
  std::vector<std::string> out;
  if (mc.include) {
    if (validate_for_logs) {
      if (Error err = mc.include->ValidateForLogs()) return err;
    }
    Result<std::string> s = CreateStatement(*mc.include);
    if (!s.ok()) return s.error();
    // The parentheses make the negation cover the whole condition, which may be several criteria
    // joined by "and". A record without criteria gives "not ()", which is rejected later, when the
    // conditions are parsed.
    out.push_back("not (" + *s + ")");
  }
  if (mc.exclude) {
    if (validate_for_logs) {
      if (Error err = mc.exclude->ValidateForLogs()) return err;
    }
    Result<std::string> s = CreateStatement(*mc.exclude);
    if (!s.ok()) return s.error();
    out.push_back(std::move(s).value());
  }
  return out;
}

// Compiled with the error mode "propagate" and a logger that discards.
template <class K, class Builder, class Funcs>
SkipExpr<K> Compile(Builder builder, const std::vector<std::string>& conditions, Funcs funcs) {
  // With this mode an evaluation error reaches the caller instead of being taken as a non-match.
  tsl::ErrorMode mode;
  mode.value = tsl::ErrorMode::kPropagate;
  const component::TelemetrySettings set;
  return builder(conditions, funcs(), mode, set, {});
}

}  // namespace

SkipExpr<tsl::tsllog::TransformContext> NewLogSkipExprBridge(const filterconfig::MatchConfig& mc) {
  Result<std::vector<std::string>> c = Conditions(mc, true);
  if (!c.ok()) return c.error();
  return Compile<tsl::tsllog::TransformContext>(filter::expr::NewBoolExprForLogWithOptions, *c,
                                                filter::expr::StandardLogFuncs);
}

SkipExpr<tsl::tslspan::TransformContext> NewSpanSkipExprBridge(const filterconfig::MatchConfig& mc) {
  // Without validation, a criterion foreign to spans fails only at parsing: log_bodies becomes
  // body.string, which is not a valid span path.
  Result<std::vector<std::string>> c = Conditions(mc, false);
  if (!c.ok()) return c.error();
  return Compile<tsl::tslspan::TransformContext>(filter::expr::NewBoolExprForSpanWithOptions, *c,
                                                 filter::expr::StandardSpanFuncs);
}

SkipExpr<tsl::tslresource::TransformContext> NewResourceSkipExprBridge(const filterconfig::MatchConfig& mc) {
  // In the resource context `attributes` are the resource's own.
  filterconfig::MatchConfig moved = mc;
  // Works on the copy, through pointers to its optionals, so the caller's configuration is
  // unchanged. A resource entry host = a then reads attributes["host"] == "a" instead of
  // resource.attributes["host"]. The moved-from list is cleared because its contents are
  // unspecified after the move, and leftovers would be written as conditions.
  for (auto* side : {&moved.include, &moved.exclude}) {
    if (!*side) continue;
    (*side)->attributes = std::move((*side)->resources);
    (*side)->resources.clear();
  }
  Result<std::vector<std::string>> c = Conditions(moved, false);
  if (!c.ok()) return c.error();
  return Compile<tsl::tslresource::TransformContext>(filter::expr::NewBoolExprForResourceWithOptions, *c,
                                                     filter::expr::StandardResourceFuncs);
}

SkipExpr<tsl::tslmetric::TransformContext> NewMetricSkipExprBridge(
    const std::optional<filterconfig::MetricMatchProperties>& include,
    const std::optional<filterconfig::MetricMatchProperties>& exclude) {
  std::vector<std::string> conditions;
  if (include) {
    Result<std::optional<std::string>> s = CreateMetricStatement(*include);
    if (!s.ok()) return s.error();
    // An empty optional is a rule with no criteria, such as match type "expr" without expressions;
    // it adds nothing to the list.
    if (*s) conditions.push_back("not (" + **s + ")");
  }
  if (exclude) {
    Result<std::optional<std::string>> s = CreateMetricStatement(*exclude);
    if (!s.ok()) return s.error();
    if (*s) conditions.push_back(std::move(**s));
  }
  // Callers have to check for null before evaluating. The other bridges compile an empty list
  // instead.
  if (conditions.empty()) return filter::expr::BoolExprPtr<tsl::tslmetric::TransformContext>();
  return Compile<tsl::tslmetric::TransformContext>(filter::expr::NewBoolExprForMetricWithOptions, conditions,
                                                   filter::expr::StandardMetricFuncs);
}

}  // namespace quarnel::filtertsl
