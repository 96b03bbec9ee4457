/*
 * Filters metric batches in place on four levels: resource, scope, metric and data point. The
 * collection parses a group into four lists, ToConsumer makes an expression of each list that is
 * not empty, and ConsumeMetrics applies them from the outside in, so a metric that goes whole
 * never has its points evaluated. Points are removed through a helper shared by the five metric
 * types, and a metric left without points goes too.
 */
#include "tdata/tmetric/metrics.h"
#include "processor/filterprocessor/internal/condition/levels.h"
#include "tsl/contexts/tsldatapoint/tsldatapoint.h"
#include "tsl/contexts/tslmetric/tslmetric.h"

namespace quarnel::filterprocessor::condition {

// A struct of this namespace rather than an alias of Levels, so that the unqualified ToConsumer
// call in the collection's template finds its overload through the argument's type.
struct ParsedMetricConditions
    : internal::Levels<ResourceK, ScopeK, tsl::tslmetric::TransformContext, tsl::tsldatapoint::TransformContext> {};

using ParsedMetrics = ParsedMetricConditions;

// Found by the collection's ParseContextConditions.
MetricsConsumer ToConsumer(ParsedMetrics r) {
  MetricsConsumer c;
  // Each call moves one list out of r and still reads its settings and error mode. A group with
  // one metric and two data point conditions gives lists of 0, 0, 1 and 2, so the resource and
  // scope expressions are null and those levels are not tested.
  c.resource_expr = internal::Sequence(std::move(std::get<0>(r.lists)), r);
  c.scope_expr = internal::Sequence(std::move(std::get<1>(r.lists)), r);
  c.metric_expr = internal::Sequence(std::move(std::get<2>(r.lists)), r);
  c.data_point_expr = internal::Sequence(std::move(std::get<3>(r.lists)), r);
  return c;
}

template class SignalParserCollection<ParsedMetrics, MetricsConsumer>;

Result<MetricParserCollection> NewMetricParserCollection(const component::TelemetrySettings& settings,
                                                         const MetricCollectionOptions& opts) {
  // The options run in this order and the first failure ends the build with its error.
  return internal::NewCollection<ParsedMetrics, MetricsConsumer>(
      settings,
      {internal::WithLevelParser<ParsedMetrics, 2, tsl::tslmetric::TransformContext>(
           "metric", &tsl::tslmetric::NewParser, opts.metric_functions, tsl::tslmetric::EnablePathContextNames()),
       internal::WithLevelParser<ParsedMetrics, 3, tsl::tsldatapoint::TransformContext>(
           "datapoint", &tsl::tsldatapoint::NewParser, opts.data_point_functions,
           tsl::tsldatapoint::EnablePathContextNames()),
       internal::WithErrorMode<ParsedMetrics>(opts.error_mode),
       internal::WithCommonParsers<ParsedMetrics>(opts.resource_functions)});
}

namespace {

// Removes the points the expression selects; their errors go to a list of
// the metric's own, returned joined.
template <class Points>
Error HandleDataPoints(const Context& ctx, const ExprPtr<tsl::tsldatapoint::TransformContext>& e,
                       tmetric::ResourceMetrics rm, tmetric::ScopeMetrics sm, tmetric::Metric m, Points points) {
  std::vector<Error> errs;
  internal::RemoveDecided(points, [&](auto p) {
    return internal::Drops(e, ctx, tsl::tsldatapoint::NewTransformContext(rm, sm, m, p), errs);
  });
  return Join(errs, "; ");
}

}  // namespace

Error MetricsConsumer::ConsumeMetrics(const Context& ctx, tmetric::Metrics& metrics) const {
  std::vector<Error> errs;
  // Either expression is enough to make the walk enter the scopes.
  internal::WalkEntries(
      ctx, metrics.ResourceMetrics(), resource_expr, scope_expr, metric_expr || data_point_expr,
      [](tmetric::ResourceMetrics rm) { return rm.ScopeMetrics(); },
      [&](tmetric::ResourceMetrics rm, tmetric::ScopeMetrics sm) {
        sm.Metrics().RemoveIf([&](tmetric::Metric m) {
          if (metric_expr) {
            Result<bool> r = metric_expr->Eval(ctx, tsl::tslmetric::NewTransformContext(rm, sm, m).get());
            if (!r.ok()) {
              errs.push_back(r.error());
              return false;
            }
            if (*r) return true;
          }
          // Without a data point expression the points are not looked at, so even a metric with no
          // points stays.
          if (!data_point_expr) return false;
          Error err;
          int left = 0;
          switch (m.Type()) {
            case tmetric::MetricTypeGauge:
              err = HandleDataPoints(ctx, data_point_expr, rm, sm, m, m.Gauge().DataPoints());
              // Read after the removal, so it counts the points that remain.
              left = m.Gauge().DataPoints().Len();
              break;
            case tmetric::MetricTypeSum:
              err = HandleDataPoints(ctx, data_point_expr, rm, sm, m, m.Sum().DataPoints());
              left = m.Sum().DataPoints().Len();
              break;
            case tmetric::MetricTypeHistogram:
              err = HandleDataPoints(ctx, data_point_expr, rm, sm, m, m.Histogram().DataPoints());
              left = m.Histogram().DataPoints().Len();
              break;
            case tmetric::MetricTypeExponentialHistogram:
              err = HandleDataPoints(ctx, data_point_expr, rm, sm, m, m.ExponentialHistogram().DataPoints());
              left = m.ExponentialHistogram().DataPoints().Len();
              break;
            case tmetric::MetricTypeSummary:
              err = HandleDataPoints(ctx, data_point_expr, rm, sm, m, m.Summary().DataPoints());
              left = m.Summary().DataPoints().Len();
              break;
            default: return false;  // a metric of no type stays
          }
          // Matching points are already gone here: of 4 points with 2 matches and 1 failure, 2
          // remain, the metric stays and one joined error is recorded.
          if (err) {
            errs.push_back(std::move(err));
            return false;
          }
          // Also drops a metric that arrived with no points.
          return left == 0;
        });
        return sm.Metrics().Len() == 0;
      },
      errs);
  return internal::ConsumeResult(metrics.ResourceMetrics().Len(), errs);
}

}  // namespace quarnel::filterprocessor::condition
