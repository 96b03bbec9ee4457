// Test help: a metrics batch as one entry per resource, each with its
// resource attributes and its number points keyed "name" or
// "name{k=v,...}" (attribute keys sorted, values as text), for tests that
// pin what a receiver emits:
//
//   std::vector<tmetric::testing::FlatEntry> got = tmetric::testing::Flatten(mb.Emit());
//   EXPECT_EQ(got[0].points.at("redis.db.keys{db=0}"), 2);
//
// Two points under one key in one entry are a test failure.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tdata/tmetric/metrics.h"

namespace quarnel::tmetric::testing {

struct FlatEntry {
  std::map<std::string, std::string> resource;
  std::map<std::string, double> points;
  std::vector<std::string> metric_order;  // the metrics' names, in the batch's order
  std::set<uint64_t> start_times;         // of every point
  std::string schema_url;
  std::string scope_name;  // of the first scope
  std::string scope_version;
};

inline std::string PointKey(std::string_view metric, const tcommon::Map& attributes) {
  std::map<std::string, std::string> attrs;
  attributes.Range([&](std::string_view k, const tcommon::Value& v) {
    attrs[std::string(k)] = v.AsString();
    return true;
  });
  std::string key(metric);
  if (attrs.empty()) return key;
  key += "{";
  for (const auto& [k, v] : attrs) key += (key.back() == '{' ? "" : ",") + k + "=" + v;
  return key + "}";
}

inline std::vector<FlatEntry> Flatten(const Metrics& md) {
  std::vector<FlatEntry> out;
  for (int i = 0; i < md.ResourceMetrics().Len(); ++i) {
    ResourceMetrics rm = md.ResourceMetrics().At(i);
    FlatEntry e;
    e.schema_url = std::string(rm.SchemaUrl());
    rm.Resource().Attributes().Range([&](std::string_view k, const tcommon::Value& v) {
      e.resource[std::string(k)] = v.AsString();
      return true;
    });
    if (rm.ScopeMetrics().Len() > 0) {
      e.scope_name = std::string(rm.ScopeMetrics().At(0).Scope().Name());
      e.scope_version = std::string(rm.ScopeMetrics().At(0).Scope().Version());
    }
    for (int s = 0; s < rm.ScopeMetrics().Len(); ++s) {
      MetricSlice ms = rm.ScopeMetrics().At(s).Metrics();
      for (int j = 0; j < ms.Len(); ++j) {
        Metric m = ms.At(j);
        e.metric_order.emplace_back(m.Name());
        NumberDataPointSlice dps;
        if (m.Type() == MetricTypeSum) {
          dps = m.Sum().DataPoints();
        } else if (m.Type() == MetricTypeGauge) {
          dps = m.Gauge().DataPoints();
        } else {
          continue;
        }
        for (int k = 0; k < dps.Len(); ++k) {
          NumberDataPoint dp = dps.At(k);
          const std::string key = PointKey(m.Name(), dp.Attributes());
          EXPECT_EQ(e.points.count(key), 0u) << "two points under " << key;
          e.points[key] = dp.ValueType() == NumberDataPointValueTypeDouble ? dp.DoubleValue()
                                                                           : static_cast<double>(dp.IntValue());
          e.start_times.insert(static_cast<uint64_t>(dp.StartTimestamp()));
        }
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace quarnel::tmetric::testing
