/*
 * Switches on a metric's kind, once to read its temporality and once to wrap it in the matching
 * typed view.
 */
#include "processor/deltatocumulativeprocessor/internal/metrics/metrics.h"

#include "internal/base/misuse.h"

namespace quarnel::deltatocumulative::metrics {

tmetric::AggregationTemporality Metric::AggregationTemporality() const {
  switch (Type()) {
    case tmetric::MetricTypeSum: return tmetric::Metric::Sum().AggregationTemporality();
    case tmetric::MetricTypeHistogram: return tmetric::Metric::Histogram().AggregationTemporality();
    case tmetric::MetricTypeExponentialHistogram:
      return tmetric::Metric::ExponentialHistogram().AggregationTemporality();
    // Gauges, summaries and empty metrics have no temporality to read, so they end here.
    default: return tmetric::AggregationTemporalityUnspecified;
  }
}

Any Typed(const Metric& m) {
  switch (m.Type()) {
    case tmetric::MetricTypeSum: return Any(Sum(m));
    case tmetric::MetricTypeGauge: return Any(Gauge(m));
    case tmetric::MetricTypeHistogram: return Any(Histogram(m));
    case tmetric::MetricTypeExponentialHistogram: return Any(ExpHistogram(m));
    case tmetric::MetricTypeSummary: return Any(Summary(m));
    // An empty metric matches no case; Misuse must not return, since there is no view to give
    // back.
    default: Misuse("unreachable");
  }
}

}  // namespace quarnel::deltatocumulative::metrics
