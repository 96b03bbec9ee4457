/*
 * Runs statement groups on the exemplars attached to metric data points. WithExemplarParser
 * supplies the option that adds this context to a parser collection and wraps each parsed group in
 * a consumer. The consumer goes through the data points and, inside each, through its exemplars,
 * so statements see the exemplar together with its point, metric, scope and resource.
 */
#include "processor/transformprocessor/internal/common/convert.h"
#include "tsl/contexts/tslexemplar/tslexemplar.h"

namespace quarnel::transformprocessor::common {

namespace {

class ExemplarStatements final : public MetricsConsumer {
 public:
  explicit ExemplarStatements(std::shared_ptr<const internal::Group<ExemplarK>> group) : group_(std::move(group)) {}

  Error ConsumeMetrics(const quarnel::Context& ctx, tmetric::Metrics md, tcommon::Map* cache) const override {
    const internal::Group<ExemplarK>& g = *group_;
    // Summaries carry no exemplars.
    return internal::WalkDataPoints<false>(md, g.note, [&](const auto& rm, const auto& sm, const auto& m, auto p) {
      // A point without exemplars runs nothing. With two exemplars, one appended while visiting
      // the first raises the limit to three and is visited; one appended while visiting that third
      // is not, and g.note logs it.
      return internal::Walk(p.Exemplars(), g.note, [&](tmetric::Exemplar e) {
        auto tc = tsl::tslexemplar::NewTransformContext(rm, sm, m, tsl::ctxdatapoint::DataPoint(p), e,
                                                        {tsl::tslexemplar::WithCache(cache)});
        return g.Run(ctx, tc.get());
      });
    });
  }
  ContextID Context() const override { return {std::string(kExemplar)}; }

 private:
  std::shared_ptr<const internal::Group<ExemplarK>> group_;
};

const tsl::FactoryMap<ExemplarK>& ExemplarConditionFunctions() {
  static const tsl::FactoryMap<ExemplarK> m = StandardExemplarFuncs();
  return m;
}

}  // namespace

CollectionOption<MetricsConsumerPtr> WithExemplarParser(tsl::FactoryMap<ExemplarK> functions) {
  static const internal::ContextTraits<ExemplarK> traits{
      std::string(kExemplar), &tsl::tslexemplar::NewParser, &tsl::tslexemplar::EnablePathContextNames,
      &filter::expr::NewBoolExprForExemplarWithOptions, &ExemplarConditionFunctions};
  return internal::WithContextParser<ExemplarK, MetricsConsumerPtr>(traits, std::move(functions), [](auto group) {
    return std::make_shared<const ExemplarStatements>(std::move(group));
  });
}

}  // namespace quarnel::transformprocessor::common
