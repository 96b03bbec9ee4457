// What the metric, data point and exemplar records share: the resource and
// scope entries with the cache (EntryRecord) and the metric. Each context's
// record derives from it and adds its own items.
#pragma once

#include <initializer_list>
#include <vector>

#include "tdata/tmetric/metrics.h"
#include "tsl/contexts/internal/ctxcommon/entry_record.h"
#include "tsl/contexts/internal/ctxdatapoint/datapoint.h"
#include "tsl/contexts/internal/logging/metrics.h"

namespace quarnel::tsl::ctxmetric {

class MetricRecord : public ctxcommon::EntryRecord<tmetric::ResourceMetrics, tmetric::ScopeMetrics> {
 public:
  tmetric::Metric GetMetric() const { return metric_; }
  // The metrics of the scope entry, beside which functions may add metrics.
  tmetric::MetricSlice GetMetrics() const { return GetScopeEntry().Metrics(); }

 protected:
  void SetItems(tmetric::ResourceMetrics rm, tmetric::ScopeMetrics sm, tmetric::Metric metric,
                std::initializer_list<ctxcommon::CacheOption> opts) {
    SetEntries(rm, sm, opts);
    metric_ = metric;
  }
  void ResetItems() {
    ResetEntries();
    metric_ = tmetric::Metric();
  }
  // "resource", "scope", "metric", what `items` adds, then "cache".
  template <class Items>
  Error MarshalMetric(logging::ObjectEncoder& enc, Items&& items) const {
    return MarshalEntries(enc, [&](std::vector<Error>& errs) {
      errs.push_back(enc.AddObject("metric", logging::Metric(metric_)));
      items(errs);
    });
  }
  // "datapoint": the point by its kind's renderer, an object with no fields
  // for no point of a supported kind.
  static Error RenderDataPoint(logging::ObjectEncoder& enc, const ctxdatapoint::DataPoint& point);

 private:
  tmetric::Metric metric_;
};

}  // namespace quarnel::tsl::ctxmetric
