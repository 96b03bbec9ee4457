#include "processor/transformprocessor/internal/common/convert.h"
#include "tsl/contexts/tsldatapoint/tsldatapoint.h"

namespace quarnel::transformprocessor::common {

namespace {

class DataPointStatements final : public MetricsConsumer {
 public:
  explicit DataPointStatements(std::shared_ptr<const internal::Group<DataPointK>> group) : group_(std::move(group)) {}

  Error ConsumeMetrics(const quarnel::Context& ctx, tmetric::Metrics md, tcommon::Map* cache) const override {
    const internal::Group<DataPointK>& g = *group_;
    return internal::Walk(md.ResourceMetrics(), g.note, [&](tmetric::ResourceMetrics rm) {
      return internal::Walk(rm.ScopeMetrics(), g.note, [&](tmetric::ScopeMetrics sm) {
        return internal::Walk(sm.Metrics(), g.note, [&](tmetric::Metric m) {
          auto points = [&](auto list) {
            return internal::Walk(list, g.note, [&](auto p) {
              auto tc = tsl::tsldatapoint::NewTransformContext(rm, sm, m, tsl::ctxdatapoint::DataPoint(p),
                                                               {tsl::tsldatapoint::WithCache(cache)});
              return g.Run(ctx, tc.get());
            });
          };
          switch (m.Type()) {
            case tmetric::MetricTypeGauge: return points(m.Gauge().DataPoints());
            case tmetric::MetricTypeSum: return points(m.Sum().DataPoints());
            case tmetric::MetricTypeHistogram: return points(m.Histogram().DataPoints());
            case tmetric::MetricTypeExponentialHistogram: return points(m.ExponentialHistogram().DataPoints());
            case tmetric::MetricTypeSummary: return points(m.Summary().DataPoints());
            default: return Error();
          }
        });
      });
    });
  }
  ContextID Context() const override { return {std::string(kDataPoint)}; }

 private:
  std::shared_ptr<const internal::Group<DataPointK>> group_;
};

const tsl::FactoryMap<DataPointK>& DataPointConditionFunctions() {
  static const tsl::FactoryMap<DataPointK> m = StandardDataPointFuncs();
  return m;
}

}  // namespace

MetricParserCollection::Option WithDataPointParser(tsl::FactoryMap<DataPointK> functions) {
  static const internal::ContextTraits<DataPointK> traits{
      std::string(kDataPoint), &tsl::tsldatapoint::NewParser, &tsl::tsldatapoint::EnablePathContextNames,
      &filter::expr::NewBoolExprForDataPointWithOptions, &DataPointConditionFunctions};
  return internal::WithContextParser<DataPointK, MetricsConsumerPtr>(traits, std::move(functions), [](auto group) {
    return std::make_shared<const DataPointStatements>(std::move(group));
  });
}

}  // namespace quarnel::transformprocessor::common
