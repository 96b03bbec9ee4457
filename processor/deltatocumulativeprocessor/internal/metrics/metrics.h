// Views over one metrics batch for the delta-to-cumulative walk: a metric
// with the resource and scope it belongs to, one typed view per metric kind,
// and filters over a batch and over the points of one metric.
//
// Views own nothing and are valid as long as the batch is. A typed view is
// made only for a metric of its kind.
#pragma once

#include <cstdint>
#include <variant>

#include "internal/exp/metrics/identity/identity.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::deltatocumulative::metrics {

// A metric of a batch together with its resource and scope; every operation
// of tmetric::Metric is one of this view.
class Metric : public tmetric::Metric {
 public:
  Metric() = default;
  Metric(tcommon::Resource res, tcommon::InstrumentationScope scope, tmetric::Metric m)
      : tmetric::Metric(m), res_(res), scope_(scope) {}

  const tcommon::Resource& Resource() const { return res_; }
  const tcommon::InstrumentationScope& Scope() const { return scope_; }

  // Of a sum, histogram or exponential histogram; Unspecified otherwise.
  tmetric::AggregationTemporality AggregationTemporality() const;

  // The metric's identity (two attribute-map hashes).
  identity::Metric Ident() const { return identity::OfResourceMetric(res_, scope_, *this); }

  // Removes every point for which keep(identity::Stream, point) is false;
  // keep is called with the point view of the metric's kind and may change
  // the point. The metric identity is computed once.
  template <class F>
  void Filter(F&& keep) const;

 private:
  tcommon::Resource res_;
  tcommon::InstrumentationScope scope_;
};

inline Metric From(tcommon::Resource res, tcommon::InstrumentationScope scope, tmetric::Metric m) {
  return Metric(res, scope, m);
}

// The typed views: Len counts the points of the metric's own kind;
// SetAggregationTemporality writes into the batch for sums and histograms and
// does nothing for gauges and summaries.
class Sum : public Metric {
 public:
  explicit Sum(const Metric& m) : Metric(m) {}
  int Len() const { return tmetric::Metric::Sum().DataPoints().Len(); }
  void SetAggregationTemporality(tmetric::AggregationTemporality t) const {
    tmetric::Metric::Sum().SetAggregationTemporality(t);
  }
};

class Gauge : public Metric {
 public:
  explicit Gauge(const Metric& m) : Metric(m) {}
  int Len() const { return tmetric::Metric::Gauge().DataPoints().Len(); }
  void SetAggregationTemporality(tmetric::AggregationTemporality) const {}
};

class Histogram : public Metric {
 public:
  explicit Histogram(const Metric& m) : Metric(m) {}
  int Len() const { return tmetric::Metric::Histogram().DataPoints().Len(); }
  void SetAggregationTemporality(tmetric::AggregationTemporality t) const {
    tmetric::Metric::Histogram().SetAggregationTemporality(t);
  }
};

class ExpHistogram : public Metric {
 public:
  explicit ExpHistogram(const Metric& m) : Metric(m) {}
  int Len() const { return tmetric::Metric::ExponentialHistogram().DataPoints().Len(); }
  void SetAggregationTemporality(tmetric::AggregationTemporality t) const {
    tmetric::Metric::ExponentialHistogram().SetAggregationTemporality(t);
  }
};

class Summary : public Metric {
 public:
  explicit Summary(const Metric& m) : Metric(m) {}
  int Len() const { return tmetric::Metric::Summary().DataPoints().Len(); }
  void SetAggregationTemporality(tmetric::AggregationTemporality) const {}
};

// The typed view of a metric, whichever its kind.
class Any {
 public:
  using View = std::variant<Sum, Gauge, Histogram, ExpHistogram, Summary>;
  explicit Any(View v) : v_(std::move(v)) {}

  identity::Metric Ident() const {
    return std::visit([](const auto& m) { return m.Ident(); }, v_);
  }
  int Len() const {
    return std::visit([](const auto& m) { return m.Len(); }, v_);
  }
  void SetAggregationTemporality(tmetric::AggregationTemporality t) const {
    std::visit([t](const auto& m) { m.SetAggregationTemporality(t); }, v_);
  }
  const View& Get() const { return v_; }

 private:
  View v_;
};

// The typed view of m's kind; aborts with "unreachable" for an empty metric.
Any Typed(const Metric& m);

// Removes every metric for which keep(Metric) is false (keep may change the
// metric first), then every scope entry left with no metrics and every
// resource entry left with no scope entries, empty ones from before included.
template <class F>
void Filter(const tmetric::Metrics& md, F&& keep) {
  md.ResourceMetrics().RemoveIf([&](const tmetric::ResourceMetrics& rm) {
    rm.ScopeMetrics().RemoveIf([&](const tmetric::ScopeMetrics& sm) {
      sm.Metrics().RemoveIf([&](const tmetric::Metric& m) { return !keep(From(rm.Resource(), sm.Scope(), m)); });
      return sm.Metrics().Len() == 0;
    });
    return rm.ScopeMetrics().Len() == 0;
  });
}

template <class F>
void Metric::Filter(F&& keep) const {
  auto each = [&](const auto& points) {
    if (points.Len() == 0) return;
    identity::Metric id = Ident();
    points.RemoveIf([&](const auto& p) { return !keep(identity::OfStream(id, p), p); });
  };
  switch (Type()) {
    case tmetric::MetricTypeSum: each(tmetric::Metric::Sum().DataPoints()); break;
    case tmetric::MetricTypeGauge: each(tmetric::Metric::Gauge().DataPoints()); break;
    case tmetric::MetricTypeHistogram: each(tmetric::Metric::Histogram().DataPoints()); break;
    case tmetric::MetricTypeExponentialHistogram: each(tmetric::Metric::ExponentialHistogram().DataPoints()); break;
    case tmetric::MetricTypeSummary: each(tmetric::Metric::Summary().DataPoints()); break;
    default: break;
  }
}

}  // namespace quarnel::deltatocumulative::metrics
