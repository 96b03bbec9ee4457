// Helpers of the host scrapers' tests: find a metric of a batch and read a
// point's attribute.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "scraper/scrapererror/scrapererror.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::hostmetricsreceiver::scrapertest {

inline int MetricCount(const tmetric::Metrics& md) {
  if (md.ResourceMetrics().Len() == 0) return 0;
  return md.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().Len();
}

inline std::vector<std::string> MetricNames(const tmetric::Metrics& md) {
  std::vector<std::string> names;
  for (int i = 0; i < MetricCount(md); ++i) {
    names.emplace_back(md.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(i).Name());
  }
  return names;
}

// The points of the named metric; an empty slice view when absent.
inline tmetric::NumberDataPointSlice Points(const tmetric::Metrics& md, std::string_view name) {
  for (int i = 0; i < MetricCount(md); ++i) {
    tmetric::Metric m = md.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(i);
    if (m.Name() != name) continue;
    return m.Type() == tmetric::MetricTypeSum ? m.Sum().DataPoints() : m.Gauge().DataPoints();
  }
  ADD_FAILURE() << "no metric " << name;
  return tmetric::NumberDataPointSlice();
}

inline std::string Attr(const tmetric::NumberDataPoint& dp, std::string_view key) {
  auto [v, ok] = dp.Attributes().Get(key);
  return ok ? v.AsString() : "<none>";
}

inline int64_t Failed(const Error& err) {
  const auto* p = As<scrapererror::PartialScrapeError>(err);
  return p == nullptr ? -1 : p->Failed();
}

}  // namespace quarnel::hostmetricsreceiver::scrapertest
