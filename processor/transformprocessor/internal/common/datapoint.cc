/*
 * Runs statement groups on the data points of a metrics batch. WithDataPointParser returns an
 * option that, applied to a parser collection, adds the data point context; the factory it passes
 * along wraps a parsed group in a consumer. For a batch, that consumer builds one transform
 * context per point and runs the group on it.
 */
#include "processor/transformprocessor/internal/common/convert.h"
#include "tsl/contexts/tsldatapoint/tsldatapoint.h"

namespace quarnel::transformprocessor::common {

namespace {

class DataPointStatements final : public MetricsConsumer {
 public:
  explicit DataPointStatements(std::shared_ptr<const internal::Group<DataPointK>> group) : group_(std::move(group)) {}

  Error ConsumeMetrics(const quarnel::Context& ctx, tmetric::Metrics md, tcommon::Map* cache) const override {
    const internal::Group<DataPointK>& g = *group_;
    // The true flag takes in summary points as well, which the exemplar walk leaves out with
    // false.
    return internal::WalkDataPoints<true>(md, g.note, [&](const auto& rm, const auto& sm, const auto& m, auto p) {
      auto tc = tsl::tsldatapoint::NewTransformContext(rm, sm, m, tsl::ctxdatapoint::DataPoint(p),
                                                       {tsl::tsldatapoint::WithCache(cache)});
      return g.Run(ctx, tc.get());
    });
  }
  ContextID Context() const override { return {std::string(kDataPoint)}; }

 private:
  std::shared_ptr<const internal::Group<DataPointK>> group_;
};

const tsl::FactoryMap<DataPointK>& DataPointConditionFunctions() {
  // Built at the first call and then shared, since StandardDataPointFuncs returns its map by
  // value.
  static const tsl::FactoryMap<DataPointK> m = StandardDataPointFuncs();
  return m;
}

}  // namespace

CollectionOption<MetricsConsumerPtr> WithDataPointParser(tsl::FactoryMap<DataPointK> functions) {
  // Static, so the traits outlive this call and still exist when the returned option is applied.
  static const internal::ContextTraits<DataPointK> traits{
      std::string(kDataPoint), &tsl::tsldatapoint::NewParser, &tsl::tsldatapoint::EnablePathContextNames,
      &filter::expr::NewBoolExprForDataPointWithOptions, &DataPointConditionFunctions};
  return internal::WithContextParser<DataPointK, MetricsConsumerPtr>(traits, std::move(functions), [](auto group) {
    return std::make_shared<const DataPointStatements>(std::move(group));
  });
}

}  // namespace quarnel::transformprocessor::common
