// Metric selection by a free-form expression of the expression language
// (docs/expressions.md). The expression runs once per data point, in order,
// and a metric matches when one of its points gives true. It sees:
//   MetricName      the metric's name
//   MetricType      "Gauge", "Sum", "Histogram", "ExponentialHistogram" or
//                   "Summary"
//   HasLabel(key)   whether the point's attributes hold key
//   Label(key)      the attribute's text; "" when absent or not a string
//
//   Result<Matcher> m = NewMatcher(R"(MetricName == "cpu" && Label("state") == "idle")");
//   Result<bool> hit = m->MatchMetric(metric);
//
// A compile error comes from NewMatcher unchanged. MatchMetric ends at the
// first point whose run fails (the evaluator's error unchanged) or gives
// something other than a bool: "filter returned non-boolean value type=<type>
// result=<value> metric=<name>, attributes=map[<key>:<value> ...]". A metric
// of the empty type, or without data points, does not match.
//
// A Matcher is read-only and may be used by many tasks at once: each
// evaluation borrows its own evaluation state from a process-wide pool.
#pragma once

#include <string_view>

#include "internal/expr/expr.h"

namespace quarnel::tmetric {
class Metric;
}

namespace quarnel::filterexpr {

class Matcher {
 public:
  Result<bool> MatchMetric(const tmetric::Metric& metric) const;

 private:
  friend Result<Matcher> NewMatcher(std::string_view expression);
  explicit Matcher(expr::Program program) : program_(std::move(program)) {}
  expr::Program program_;
};

Result<Matcher> NewMatcher(std::string_view expression);

}  // namespace quarnel::filterexpr
