/*
 * Builds the metrics processor from the first configured source among condition groups,
 * per-context lists and include/exclude rules. Each source becomes a list of MetricsConsumer
 * records, which the processor runs in order over a batch. The helpers before NewMetricsProcessor
 * serve the include/exclude rules: they turn resource attributes into a skip expression and log
 * the rules in force. A failure at any step returns its error instead of a processor.
 */
#include <utility>

#include "internal/filter/filtermatcher/filtermatcher.h"
#include "internal/filter/filtermatcher/gates.h"
#include "internal/filter/filtermetric/filtermetric.h"
#include "internal/filter/filtertsl/filtertsl.h"
#include "processor/filterprocessor/processors.h"
#include "tsl/contexts/tslresource/tslresource.h"

namespace quarnel::filterprocessor::internal {

namespace {

using ResourceExpr = filter::expr::BoolExprPtr<tsl::tslresource::TransformContext>;

// A legacy rule's resource attributes as an expression over the resource:
// whether the resource's attributes match; never an error.
class ResExpr final : public filter::expr::BoolExpr<tsl::tslresource::TransformContext> {
 public:
  explicit ResExpr(filtermatcher::AttributesMatcher m) : matcher_(std::move(m)) {}
  // tctx is dereferenced unchecked, so callers must pass a context. Only the resource's attributes
  // are read, never metrics or data points.
  Result<bool> Eval(const Context&, tsl::tslresource::TransformContext* tctx) const override {
    return matcher_.Match(tctx->GetResource().Attributes());
  }

 private:
  filtermatcher::AttributesMatcher matcher_;
};

Result<ResourceExpr> NewResExpr(const std::optional<filterconfig::MetricMatchProperties>& rule) {
  // A rule that is absent or names no resource attributes gives a null expression, meaning "no
  // condition on this side". That differs from an expression that evaluates to false, and
  // NewMetricsProcessor tests for null to see whether there is anything to do.
  if (!rule || rule->resource_attributes.empty()) return ResourceExpr();
  filterset::Config config{.match_type = rule->match_type, .regexp = rule->regexp};
  Result<filtermatcher::AttributesMatcher> m = filtermatcher::NewAttributesMatcher(config, rule->resource_attributes);
  if (!m.ok()) return m.error();
  return ResourceExpr(std::make_shared<const ResExpr>(std::move(m).value()));
}

Result<ResourceExpr> NewSkipResExpr(const std::optional<filterconfig::MetricMatchProperties>& include,
                                    const std::optional<filterconfig::MetricMatchProperties>& exclude) {
  // The gate chooses between two ways to the same kind of expression: through the bridge, or
  // through the attribute matchers below.
  if (filtermatcher::MetricBridgeGate().IsEnabled()) {
    filterconfig::MatchConfig mc;
    // Metric names and expressions are left out on purpose: NewMetricsProcessor passes the whole
    // rules to filtermetric::NewSkipExpr, which covers the metric level.
    auto resources_only = [](const filterconfig::MetricMatchProperties& r) {
      filterconfig::MatchProperties p;
      p.config = {.match_type = r.match_type, .regexp = r.regexp};
      p.resources = r.resource_attributes;
      return p;
    };
    // A side that is not configured stays unset in mc rather than becoming an empty rule.
    if (include) mc.include = resources_only(*include);
    if (exclude) mc.exclude = resources_only(*exclude);
    return filtertsl::NewResourceSkipExprBridge(mc);
  }
  Result<ResourceExpr> inc = NewResExpr(include);
  if (!inc.ok()) return inc.error();
  Result<ResourceExpr> exc = NewResExpr(exclude);
  if (!exc.ok()) return exc.error();
  // Include goes first and exclude second. Both have the same type, so swapping them would still
  // compile.
  return filter::expr::SkipOf<tsl::tslresource::TransformContext>(std::move(inc).value(), std::move(exc).value());
}

Plain Texts(const std::vector<std::string>& v) {
  Plain::List out(v.begin(), v.end());
  return Plain(std::move(out));
}

Plain Attributes(const std::vector<filterconfig::Attribute>& attrs) {
  Plain::List out;
  // Each attribute becomes a map of two entries, so key "host" with value "a" is logged as {key:
  // host, value: a}. A list keeps the configured order and any repeated keys.
  for (const auto& a : attrs) out.emplace_back(Plain::Map{{"key", a.key}, {"value", a.value}});
  return Plain(std::move(out));
}

void LogMetricFilter(const Logger& logger, const MetricFilters& m) {
  // Stands in for a missing side, so the same fields are logged whatever is configured. Being
  // const, it lets inc and exc bind by reference without a copy, and it must outlive both.
  const filterconfig::MetricMatchProperties none;
  const auto& inc = m.include ? *m.include : none;
  const auto& exc = m.exclude ? *m.exclude : none;
  logger.Info("Metric filter configured",
              {{"include match_type", inc.match_type},
               {"include expressions", Texts(inc.expressions)},
               {"include metric names", Texts(inc.metric_names)},
               {"include metrics with resource attributes", Attributes(inc.resource_attributes)},
               {"exclude match_type", exc.match_type},
               {"exclude expressions", Texts(exc.expressions)},
               {"exclude metric names", Texts(exc.metric_names)},
               {"exclude metrics with resource attributes", Attributes(exc.resource_attributes)}});
}

}  // namespace

Result<std::shared_ptr<const MetricsProcessor>> NewMetricsProcessor(const Config& c,
                                                                    const component::CreateSettings& set) {
  // The counter is made before any condition is parsed, so a telemetry error is reported ahead of
  // a condition error.
  Result<FilterTelemetry> tel = NewFilterTelemetry(set, "metrics");
  if (!tel.ok()) return Errorf("error creating filter processor telemetry: {}", tel.error());
  const FunctionTables& t = TablesOf(c);
  std::vector<condition::MetricsConsumer> consumers;
  // The sources are not merged. With both metric_conditions and metrics.metric set, only
  // metric_conditions takes effect here.
  if (NonEmpty(c.metric_conditions)) {
    auto parsed = ParseGroups<condition::MetricParserCollection, condition::MetricsConsumer>(
        NewMetricParserCollection(c, set.telemetry), *c.metric_conditions);
    if (!parsed.ok()) return parsed.error();
    consumers = std::move(parsed).value();
  } else if (c.metrics.resource || c.metrics.metric || c.metrics.datapoint) {
    // Only the presence of a list is tested: one that is set but empty also leads here, and the
    // include/exclude rules are then not read.
    condition::MetricsConsumer k;
    // A list that is not set leaves its expression null. The three lists share one consumer, and
    // the first that fails ends the creation.
    if (Error err = BuildList(filter::expr::NewBoolExprForResourceWithOptions, c.metrics.resource, t.resource,
                              ModeOf(c), set.telemetry, &k.resource_expr)) {
      return err;
    }
    if (Error err = BuildList(filter::expr::NewBoolExprForMetricWithOptions, c.metrics.metric, t.metric, ModeOf(c),
                              set.telemetry, &k.metric_expr)) {
      return err;
    }
    if (Error err = BuildList(filter::expr::NewBoolExprForDataPointWithOptions, c.metrics.datapoint, t.data_point,
                              ModeOf(c), set.telemetry, &k.data_point_expr)) {
      return err;
    }
    consumers.push_back(std::move(k));
  } else {
    Result<ResourceExpr> res = NewSkipResExpr(c.metrics.include, c.metrics.exclude);
    if (!res.ok()) return res.error();
    auto skip = filtermetric::NewSkipExpr(c.metrics.include, c.metrics.exclude);
    if (!skip.ok()) return skip.error();
    // With neither expression there is no consumer, and Process then returns each batch unchanged.
    // The rules are logged in that case too.
    if (*res || *skip) {
      consumers.push_back(
          condition::MetricsConsumer{.resource_expr = std::move(res).value(), .metric_expr = std::move(skip).value()});
    }
    LogMetricFilter(set.telemetry.logger, c.metrics);
  }
  return std::make_shared<const MetricsProcessor>(std::move(consumers), std::move(tel).value(), set.telemetry.logger,
                                                  "failed processing metrics");
}

}  // namespace quarnel::filterprocessor::internal
