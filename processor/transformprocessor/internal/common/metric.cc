/*
 * Runs statement groups on whole metrics, as opposed to their data points. WithMetricParser
 * provides the option that adds the metric context to a parser collection, and the resulting
 * consumer descends from resource to scope to metric. The metric list may grow under the
 * statements, so the innermost level tracks which statement appended what.
 */
#include "processor/transformprocessor/internal/common/convert.h"
#include "tsl/contexts/tslmetric/tslmetric.h"

namespace quarnel::transformprocessor::common {

namespace {

class MetricStatements final : public MetricsConsumer {
 public:
  explicit MetricStatements(std::shared_ptr<const internal::Group<MetricK>> group) : group_(std::move(group)) {}

  Error ConsumeMetrics(const quarnel::Context& ctx, tmetric::Metrics md, tcommon::Map* cache) const override {
    const internal::Group<MetricK>& g = *group_;
    return internal::Walk(md.ResourceMetrics(), g.note, [&](tmetric::ResourceMetrics rm) {
      return internal::Walk(rm.ScopeMetrics(), g.note, [&](tmetric::ScopeMetrics sm) {
        // The statement count marks where an appended metric has nothing left to run: with three
        // statements, a metric appended by the last one (index 2) gets start 3 and is skipped.
        return internal::WalkItems(
            sm.Metrics(), g.statements.Size(), [&](tmetric::Metric m, size_t first, auto& after) {
              auto tc = tsl::tslmetric::NewTransformContext(rm, sm, m, {tsl::tslmetric::WithCache(cache)});
              // RunFrom must be given after, as WalkItems learns from it which statement changed
              // the list's length.
              return g.RunFrom(ctx, tc.get(), first, after);
            });
      });
    });
  }
  ContextID Context() const override { return {std::string(kMetric)}; }

 private:
  std::shared_ptr<const internal::Group<MetricK>> group_;
};

const tsl::FactoryMap<MetricK>& MetricConditionFunctions() {
  static const tsl::FactoryMap<MetricK> m = StandardMetricFuncs();
  return m;
}

}  // namespace

CollectionOption<MetricsConsumerPtr> WithMetricParser(tsl::FactoryMap<MetricK> functions) {
  static const internal::ContextTraits<MetricK> traits{
      std::string(kMetric), &tsl::tslmetric::NewParser, &tsl::tslmetric::EnablePathContextNames,
      &filter::expr::NewBoolExprForMetricWithOptions, &MetricConditionFunctions};
  return internal::WithContextParser<MetricK, MetricsConsumerPtr>(traits, std::move(functions), [](auto group) {
    return std::make_shared<const MetricStatements>(std::move(group));
  });
}

}  // namespace quarnel::transformprocessor::common
