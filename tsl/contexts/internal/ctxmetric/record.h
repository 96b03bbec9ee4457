// What the metric, data point and exemplar records share: the resource
// entry, the scope entry and the metric, their schema-URL items and the
// cache. Each context's record derives from it and adds its own items.
#pragma once

#include <initializer_list>
#include <vector>

#include "tdata/tmetric/metrics.h"
#include "tsl/contexts/internal/ctxcommon/record.h"
#include "tsl/contexts/internal/ctxdatapoint/datapoint.h"
#include "tsl/contexts/internal/logging/encoder.h"

namespace quarnel::tsl::ctxmetric {

class MetricRecord {
 public:
  tmetric::Metric GetMetric() const { return metric_; }
  // The metrics of the scope entry, beside which functions may add metrics.
  tmetric::MetricSlice GetMetrics() const { return scope_metrics_.Metrics(); }
  tcommon::InstrumentationScope GetInstrumentationScope() const { return scope_metrics_.Scope(); }
  tcommon::Resource GetResource() const { return resource_metrics_.Resource(); }
  const ctxcommon::SchemaURLItem& GetScopeSchemaURLItem() const { return scope_schema_url_item_; }
  const ctxcommon::SchemaURLItem& GetResourceSchemaURLItem() const { return resource_schema_url_item_; }
  tcommon::Map GetCache() const { return cache_.Cache(); }

 protected:
  void SetItems(tmetric::ResourceMetrics rm, tmetric::ScopeMetrics sm, tmetric::Metric metric,
                std::initializer_list<ctxcommon::CacheOption> opts);
  void ResetItems();
  // Adds "resource", "scope" and "metric".
  void RenderItems(logging::ObjectEncoder& enc, std::vector<Error>& errs) const;
  // Adds "datapoint": the point by its kind's renderer, an object with no
  // fields for no point of a supported kind.
  static void RenderDataPoint(logging::ObjectEncoder& enc, std::vector<Error>& errs,
                              const ctxdatapoint::DataPoint& point);
  // Adds "cache".
  void RenderCache(logging::ObjectEncoder& enc, std::vector<Error>& errs) const;

 private:
  tmetric::ResourceMetrics resource_metrics_;
  tmetric::ScopeMetrics scope_metrics_;
  tmetric::Metric metric_;
  ctxcommon::RecordCache cache_;
  ctxcommon::SchemaURLItem scope_schema_url_item_;
  ctxcommon::SchemaURLItem resource_schema_url_item_;
};

}  // namespace quarnel::tsl::ctxmetric
