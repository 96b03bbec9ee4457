#include "tsl/contexts/internal/ctxmetric/record.h"

#include "tsl/contexts/internal/logging/logging.h"
#include "tsl/contexts/internal/logging/metrics.h"

namespace quarnel::tsl::ctxmetric {

void MetricRecord::SetItems(tmetric::ResourceMetrics rm, tmetric::ScopeMetrics sm, tmetric::Metric metric,
                            std::initializer_list<ctxcommon::CacheOption> opts) {
  resource_metrics_ = rm;
  scope_metrics_ = sm;
  metric_ = metric;
  scope_schema_url_item_ = ctxcommon::SchemaURLItem::Of(sm);
  resource_schema_url_item_ = ctxcommon::SchemaURLItem::Of(rm);
  for (const auto& o : opts) cache_.Apply(o);
}

void MetricRecord::ResetItems() {
  resource_metrics_ = tmetric::ResourceMetrics();
  scope_metrics_ = tmetric::ScopeMetrics();
  metric_ = tmetric::Metric();
  cache_.Reset();
  scope_schema_url_item_ = ctxcommon::SchemaURLItem();
  resource_schema_url_item_ = ctxcommon::SchemaURLItem();
}

void MetricRecord::RenderItems(logging::ObjectEncoder& enc, std::vector<Error>& errs) const {
  errs.push_back(enc.AddObject("resource", logging::Resource(GetResource())));
  errs.push_back(enc.AddObject("scope", logging::InstrumentationScope(GetInstrumentationScope())));
  errs.push_back(enc.AddObject("metric", logging::Metric(metric_)));
}

void MetricRecord::RenderDataPoint(logging::ObjectEncoder& enc, std::vector<Error>& errs,
                                   const ctxdatapoint::DataPoint& point) {
  logging::DataPoint::Point p;
  point.Visit([&](auto v) { p = v; });
  errs.push_back(enc.AddObject("datapoint", logging::DataPoint(p)));
}

void MetricRecord::RenderCache(logging::ObjectEncoder& enc, std::vector<Error>& errs) const {
  errs.push_back(enc.AddObject("cache", logging::Map(GetCache())));
}

}  // namespace quarnel::tsl::ctxmetric
